#pragma once
// What the application's start-up calls of the host execution bridge.
#include <filesystem>
#include <string>
#include <string_view>

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::hostx {
// The subsystem's start at setup (main thread): the last run's leftovers go, vms.txt is
// written, the host launchers are installed once, and every machine with the bridge
// enabled gets its session.
void start(app::AppHandle& app, AppState& state);
// Rewrites vms.txt (one line per machine with a bridge session) through vms.tmp; never fails.
void write_vm_list();
// The text of vms.txt for the current sessions.
std::string vm_list_text();
// Starts the machine's bridge session unless one runs.
void ensure_session(std::string_view id);
}  // namespace pexil::hostx

namespace pexil::hostx {
// The host bridge's folder: "hostx" in the data directory.
std::filesystem::path hostx_dir();
// One-time set-up of the host command launchers; later calls do nothing.
void init_once();
}  // namespace pexil::hostx
