#pragma once
// Checks and diagnostics: what the machine start-up uses of them (daily connection
// statistics, the diagnostics queue and its upload, route codes for reports).
#include <optional>
#include <string>
#include <string_view>

#include "pexil/base/runtime.hpp"

namespace pexil::app {
class AppHandle;
}

namespace pexil::diag {

enum class DailyCounter { Success = 0, Failure = 1, Drop = 2 };

// Counts one event of today; true when a finished earlier day was queued as an event.
bool record_daily_stats(DailyCounter which);
// Sends the queued events; its failures are its own.
rt::Task<void> upload_diagnostics(app::AppHandle* app);
// False when the user switched diagnostics off.
bool diag_enabled();

}  // namespace pexil::diag

namespace pexil::conncheck {

// The route code of the machine's current connection, for reports.
std::string route_code(std::string_view vm_id);

struct RouteState {
  bool tested = false;  // the route core has tested its route at least once
  bool passed = false;
  std::optional<int> delay_ms;
};
// The last route test through the machine's route core.
RouteState route_state(std::string_view vm_id);

}  // namespace pexil::conncheck

namespace pexil::commands {

// A one-line summary of the machine's routes and its entry forwarder's path.
std::string route_summary(std::string_view vm_id);

}  // namespace pexil::commands
