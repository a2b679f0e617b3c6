#pragma once
// The subsystems the application is assembled from. Start-up registers every subsystem's
// commands, handing each what it needs of the subsystems above it, and then checks the
// bodies against the command table; the setup step runs each one's start in list order;
// the end of the event loop runs the stops in reverse order. A new subsystem adds one line
// to the list in src/lib/src/subsystems.cpp.
#include <span>
#include <string_view>

namespace pexil {
struct AppState;
namespace app {
class AppHandle;
}
}  // namespace pexil

namespace pexil::lib {

struct Wiring;  // src/lib's implementations of the interfaces that draw on several subsystems

struct Subsystem {
  std::string_view name;
  void (*register_commands)(Wiring&) = nullptr;         // its cmd::def lines and what it is handed
  void (*start)(app::AppHandle&, AppState&) = nullptr;  // background work; runs on the main thread, never fails
  void (*stop)() = nullptr;                              // at exit, blocking
};

std::span<const Subsystem> subsystems();

}  // namespace pexil::lib
