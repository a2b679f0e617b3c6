#pragma once
// The two shells around the one application: the desktop window and the headless host.
#include <string>
#include <vector>

namespace pexil::shell {

// `pexil` in desktop mode: single instance, window, tray, event loop. Returns the exit code.
int run_desktop(const std::vector<std::string>& args);

// `pexil-headless [--port N]`: the same application served on 127.0.0.1 (see headless.cpp).
int run_headless(const std::vector<std::string>& args);

}  // namespace pexil::shell
