#include "pexil/net/startup.hpp"

#include "pexil/account/account.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::net {

void install_account_hooks(app::AppHandle* handle) {
  auto& h = account::hooks();
  h.stop_all_cores = [](AppState& app) { return hostcore::stop_all_cores(app); };
  h.stop_all_forwarders = [](AppState& app) { return forward::stop_all_forwarders(app); };
  h.resume_after_login = [handle](AppState& app) { return resume_routes(app, handle); };
}

}  // namespace pexil::net
