#pragma once
// What the host proxy's own files share.
namespace pexil::app {
class AppHandle;
}

namespace pexil::hostproxy {
// Sends "hp-changed" to the page through `app`, or the shell the subsystem was started with.
void emit_changed(app::AppHandle* app);
// The shell events go to when a task has none of its own.
void remember_app(app::AppHandle* app);
}  // namespace pexil::hostproxy
