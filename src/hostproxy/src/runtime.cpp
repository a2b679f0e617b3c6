#include "pexil/hostproxy/runtime.hpp"

#include "pexil/hostproxy/settings.hpp"

namespace pexil::hostproxy {

void restore_system_proxy() {
  auto s = load_settings();
  // Nothing was changed: no snapshot to put back and no variables to clear. Taking and
  // restoring a snapshot belongs to the host proxy service, which this build does not run,
  // so a snapshot found here is left in the file for it.
  if (!s.has_saved && !s.env_set) return;
}

rt::Task<void> watch_task(app::AppHandle*) {
  // No host proxy is ever started in this build, so there is nothing to supervise.
  co_return;
}

}  // namespace pexil::hostproxy
