#pragma once
// The machine network routes' object: the entry forwarders and route cores of the machines
// with what they look at on this computer (the physical adapter, the local proxy, the core
// program), the LAN tunnels, the route commands, the resumption of running machines' routes
// and the route monitor; with what they need: the machine store, the service client, the
// shared application state, and the monitor's sinks and the host proxy's hooks above it.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::net {

// What a test changes; the client takes the defaults.
struct NetOptions {
  Adapter::Queries adapter = Adapter::system();
  // The SHA-256 of the one core program accepted.
  std::string core_digest = std::string(builtin_core_digest());
  LanTiming lan;
  // False: relayed bytes move through buffers only, never through pipes.
  bool kernel_copy = true;
};

class Net {
 public:
  // The LAN tunnels connect to the machines through `connector` (the host bridge's); `vbox`
  // tells which machines run and what their agents report.
  Net(app::Store& store, api::Service& api, app::AppState& state, MonitorSinks& sinks, HostProxyHooks& host_proxy,
      hostx::Connector& connector, const virtualbox::Hypervisor& vbox, NetOptions options = {});
  ~Net();
  Net(const Net&) = delete;
  Net& operator=(const Net&) = delete;

  // set_net_route, airport_switch and the LAN service commands.
  void bind(cmd::Registry& registry);
  // The start at setup (main thread): the start-up recovery (the system proxy back to the
  // user's settings, then the routes of machines still running resumed), the route monitor,
  // and the LAN tunnels of every machine with an enabled LAN service. The route monitor runs
  // for the life of the process and holds this object.
  void start(app::AppHandle& app);
  // At exit (main thread): ends the cores this client started, the host proxy's too.
  void stop();

  const Adapter& adapter() const { return forwarders_.adapter(); }
  const LocalProxy& local_proxy() const { return forwarders_.local_proxy(); }
  CoreProgram& core_program() { return core_program_; }
  // The cores this client started (the host proxy's too) and their end at exit.
  OwnCores& own_cores() { return own_cores_; }
  Forwarders& forwarders() { return forwarders_; }
  Cores& cores() { return cores_; }
  LanTunnels& lan() { return lan_; }

  // ---- the route commands ----
  // Pins a route kind ("auto": automatic choice) for the machine and applies it to its core.
  rt::Task<Status> set_net_route(std::string id, std::string route);
  // Restarts the machine's core with the service's current airport node list.
  rt::Task<Status> airport_switch(std::string id);

  // ---- resumption ----
  // Resumes the forwarders and cores of every machine still running, and the host proxy when
  // the user had left it on; never fails. Concurrent calls run one after the other.
  rt::Task<void> resume_routes();
  // Logout: stops every route core, then every entry forwarder, never while a resumption runs
  // (one under way ends early, once it sees the session gone).
  rt::Task<void> stop_routes();
  // The machine's airport node is no longer offered by the service.
  bool airport_gone(std::string_view id) const;

  // ---- the route monitor ----
  // One cycle: every twentieth cycle the airport check (events go to `handle` when given);
  // then, while machines have forwarders, the host network check, the drops of forwarders,
  // route cores and machine VPNs (to the sinks), the connected time, and the revival of dead
  // cores of machines that still have their forwarder.
  rt::Task<void> monitor_cycle(app::AppHandle* handle = nullptr);
  // The monitor's record of the machine's core revival, none when it has none.
  std::optional<ReviveBackoff> revive_state(std::string_view id) const;

 private:
  struct Monitor;
  struct Resume;
  rt::Task<void> run_monitor(app::AppHandle* handle);
  rt::Task<void> startup_recovery();

  app::Store& store_;
  api::Service& api_;
  app::AppState& state_;
  MonitorSinks& sinks_;
  HostProxyHooks& host_proxy_;
  const virtualbox::Hypervisor& vbox_;
  CoreProgram core_program_;
  OwnCores own_cores_;
  Forwarders forwarders_;
  Cores cores_;
  LanTunnels lan_;
  // Machines whose route core uses an airport node the service no longer offers.
  mutable rt::Guarded<std::set<std::string>> airport_gone_;
  // Resumptions (start-up, logins) run one at a time.
  rt::AsyncMutex resume_lock_;
  std::unique_ptr<Monitor> monitor_;
};

}  // namespace pexil::net
