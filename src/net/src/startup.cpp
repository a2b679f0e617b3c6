#include "pexil/net/startup.hpp"

#include "pexil/account/account.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::commands {

// Resumption after login and the route monitor come with the second part of the routes;
// until then nothing is resumed or watched.
rt::Task<void> resume_forwarders_after_login(app::AppHandle*) { co_return; }

rt::Task<void> net_route_monitor(app::AppHandle*) { co_return; }

}  // namespace pexil::commands

namespace pexil::net {

void install_account_hooks() {
  auto& h = account::hooks();
  h.stop_all_cores = [](AppState& app) { return hostcore::stop_all_cores(app); };
  h.stop_all_forwarders = [](AppState& app) { return forward::stop_all_forwarders(app); };
}

}  // namespace pexil::net
