#pragma once
// What the application's start-up calls of the machine network routes.
#include <string_view>

#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}

namespace pexil::commands {
// Re-creates the entry forwarders and route cores of machines still running.
rt::Task<void> resume_forwarders_after_login(app::AppHandle* handle, AppState& app);
// Watches the routes of running machines for the life of the process.
rt::Task<void> net_route_monitor(app::AppHandle* app, AppState& state);
}  // namespace pexil::commands

namespace pexil::lantunnel {
// (Re)starts the machine's LAN-service tunnels when it has an enabled LAN service.
void start_lan_tunnel(std::string_view id);
}  // namespace pexil::lantunnel

namespace pexil::net {
class MonitorSinks;

// What the start-up recovery and the resumption after login need of the host proxy.
class HostProxyHooks {
 public:
  virtual ~HostProxyHooks() = default;
  // Puts the user's system proxy back when the client had changed it. Blocking.
  virtual void restore_system_proxy() = 0;
  // After a login: brings the host proxy back (in the background) when the user left it on.
  virtual void resume_after_login(app::AppHandle* handle, AppState& state) = 0;
};
// The hooks handed over at registration; a use before it throws.
HostProxyHooks& host_proxy_hooks();

// Registers the route commands (set_net_route, airport_switch) and the LAN service
// commands with the dispatcher, and keeps the sinks the route monitor reports to and the
// host proxy's hooks.
void register_commands(MonitorSinks& sinks, HostProxyHooks& host_proxy);
// The subsystem's start at setup (main thread): the start-up recovery (the system proxy
// back to the user's settings, then the routes of machines still running resumed), the
// route monitor, and the LAN tunnels of every machine with an enabled LAN service.
void start(app::AppHandle& app, AppState& state);
}  // namespace pexil::net
