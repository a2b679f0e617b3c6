#include "pexil/net/startup.hpp"

namespace pexil::commands {

// Entry forwarders, route cores and LAN tunnels come with the machine network routes; in
// this build none is ever started, so there is nothing to resume, watch or restart.
rt::Task<void> resume_forwarders_after_login(app::AppHandle*) { co_return; }

rt::Task<void> net_route_monitor(app::AppHandle*) { co_return; }

}  // namespace pexil::commands

namespace pexil::lantunnel {

void start_lan_tunnel(std::string_view) {}

}  // namespace pexil::lantunnel
