#include "pexil/net/startup.hpp"

#include "pexil/app/state.hpp"

namespace pexil::net {

namespace {
rt::Task<void> startup_recovery(app::AppHandle* handle, AppState& state) {
  try {
    co_await rt::blocking([] { host_proxy_hooks().restore_system_proxy(); });
  } catch (...) {
    // Its outcome, a failure of the job included, is not looked at.
  }
  co_await commands::resume_forwarders_after_login(handle, state);
}
}  // namespace

void start(app::AppHandle& app, AppState& state) {
  rt::spawn(startup_recovery(&app, state));
  rt::spawn(commands::net_route_monitor(&app, state));
  for (const auto& vm : commands::load_state().vms) lantunnel::start_lan_tunnel(vm.id);
}

}  // namespace pexil::net
