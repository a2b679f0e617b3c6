#pragma once
// The subsystems the application is assembled from. Start-up registers every subsystem's
// commands and then checks them against the command table; the setup step starts each
// one's background work in list order; the end of the event loop stops them in reverse
// order. A new subsystem adds one line to the list in src/lib/src/subsystems.cpp.
#include <span>
#include <string_view>

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::lib {

struct Subsystem {
  std::string_view name;
  void (*register_commands)() = nullptr;                 // its cmd::def lines
  void (*start)(app::AppHandle&, AppState&) = nullptr;  // background work; runs on the main thread, never fails
  void (*stop)() = nullptr;                              // at exit, blocking
};

std::span<const Subsystem> subsystems();

}  // namespace pexil::lib
