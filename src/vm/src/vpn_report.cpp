// PLACEHOLDER: replaced by the diagnostics branch; only lets the boot phases link meanwhile.
#include "boot_run.hpp"

namespace pexil::vm {
rt::Task<void> report_vpn_failure(const BootRun&, std::string_view, std::chrono::steady_clock::time_point) {
  co_return;
}
}  // namespace pexil::vm
