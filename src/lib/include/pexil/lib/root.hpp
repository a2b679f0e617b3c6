#pragma once
// The composition root. lib::Root builds the whole application once, in the order the needs
// require: the machine store (state.json read once), the shared state, each subsystem's
// object with what it needs handed to its constructor (the store, the API service, the
// platform, and what it needs of the subsystems above it), and the one command registry
// every subsystem binds its commands into, checked against the page's table. It owns them
// all for the life of the application; the shells hold it and hand it their events.
// A subsystem joins with its folder and one member in src/lib/src/root.cpp.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/lib/lib.hpp"

namespace pexil::images {
class Images;
}
namespace pexil::diag {
class Diagnostics;
}
namespace pexil::hostproxy {
class HostProxy;
}
namespace pexil::net {
class Net;
class MonitorSinks;
class HostProxyHooks;
}  // namespace pexil::net
namespace pexil::hostx {
class HostX;
}
namespace pexil::dispatch {
struct CommandCall;
}

namespace pexil::lib {

class Core;

class Root {
 public:
  // Builds everything (reads state.json); the route resumption after a login reports to
  // `handle`. `settings` are the service client's (the build's own in the client). Refuses
  // (std::logic_error) a command table that does not match the page's.
  explicit Root(app::AppHandle& handle, api::Settings settings = api::build_settings());
  ~Root();
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;

  app::Store& store();
  api::Service& api();
  app::AppState& state();
  const cmd::Registry& registry() const;
  Core& core();
  // What the composition handed the downloads: the one release-signature check, and the
  // system images (the VirtualBox installer's sources). The wiring test looks at them.
  const api::ReleaseCheck& releases() const;
  images::Images& images();
  // The machine routes, and what the composition handed them of the checks and the host
  // proxy. The wiring test looks at them.
  net::Net& net();
  net::MonitorSinks& monitor_reports();
  net::HostProxyHooks& host_proxy_hooks();
  diag::Diagnostics& diag();
  hostproxy::HostProxy& host_proxy();
  // The host bridge, whose sessions the machine list reads.
  hostx::HostX& hostx();

  // The page's command calls: dispatched, or refused with "Command {name} not found".
  void invoke(dispatch::CommandCall call);

  // The setup step: runs once on the main thread before the event loop delivers events;
  // never fails. Starts every subsystem's background work in order.
  void setup(const SetupHooks& hooks);
  // The event loop is ending: the subsystems setup started stop in the reverse order (the
  // bridge, the routes' cores, the desktop integration, the system proxy back), then
  // "客户端退出".
  void on_exit();

 private:
  struct Graph;
  std::unique_ptr<Graph> graph_;
};

}  // namespace pexil::lib
