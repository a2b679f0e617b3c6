#pragma once

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::clipbridge {
// Body of the "clipbridge" thread: the clipboard image bridge for the life of the process.
void run();
// The subsystem's start at setup: run() on a thread of its own; setup goes on without the
// bridge when the thread cannot be made.
void start(app::AppHandle& app, AppState& state);
}  // namespace pexil::clipbridge
