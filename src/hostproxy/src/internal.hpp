#pragma once
// What the host proxy's own files share.
#include <cstddef>
#include <string>

#include "pexil/net/hostcore.hpp"

namespace pexil::app {
class AppHandle;
}

namespace pexil::hostproxy {
// Sends "hp-changed" to the page through `app`, or the shell the subsystem was started with.
void emit_changed(app::AppHandle* app);
// The shell events go to when a task has none of its own.
void remember_app(app::AppHandle* app);
}  // namespace pexil::hostproxy

namespace pexil::tun {
// Random bytes as lower-case hex.
std::string random_hex(std::size_t bytes);
// Compares without telling by its time how much of a proof was right.
bool same_text(const std::string& a, const std::string& b);
// The line's JSON object, or null when it is not one.
net::Json parse_object(const std::string& line);
}  // namespace pexil::tun
