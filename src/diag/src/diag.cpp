// PLACEHOLDER: replaced by the diagnostics branch; only lets the boot phases link meanwhile.
#include "pexil/diag/diag.hpp"

namespace pexil::diag {
bool record_daily_stats(DailyCounter) { return false; }
rt::Task<void> upload_diagnostics(app::AppHandle*) { co_return; }
bool diag_enabled() { return false; }
}  // namespace pexil::diag

namespace pexil::conncheck {
std::string route_code(std::string_view) { return {}; }
RouteState route_state(std::string_view) { return {}; }
}  // namespace pexil::conncheck

namespace pexil::commands {
std::string route_summary(std::string_view) { return {}; }
}  // namespace pexil::commands
