// The composition root: every subsystem built once, with what it needs, in dependency order.
#include "pexil/lib/root.hpp"

#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/desktop/desktop.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/images/images.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/look/look.hpp"
#include "pexil/net/net.hpp"
#include "pexil/dispatch/dispatch.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/virtualbox.hpp"
#include "pexil/vm/vm.hpp"
#include "wiring.hpp"

namespace pexil::lib {

// The members are built in this order and destroyed in the reverse one: a constructor uses
// only members above it. The exceptions, the two wiring objects handed a member below them,
// only store that reference, and nothing calls through them before the graph is built (see
// the routes below).
struct Root::Graph {
  Graph(app::AppHandle& h, api::Settings settings)
      : handle(h), store(app::state_path()), api(store, std::move(settings)) {}

  app::AppHandle& handle;
  app::Store store;
  api::Service api;
  app::AppState state;
  // VirtualBox, which every subsystem that drives or reads machines goes through.
  virtualbox::Hypervisor vbox;

  // The host bridge (the machine list reads its sessions; the chat and the LAN tunnels connect
  // through its connector) and the desktop integration.
  hostx::HostX hostx{store, vbox};
  desktop::Desktop desktop{store, vbox};

  // The machine routes, with the checks' and the host proxy's part above them. The checks
  // and the host proxy read the routes, so they come after them: these two parts are handed
  // them before they are built and are called only once the whole graph is (by the route
  // monitor and the start-up steps).
  MonitorReports monitor_reports{diag};
  HostProxyOfRoutes host_proxy_of_routes{hostproxy};
  net::Net net{store, api, state, monitor_reports, host_proxy_of_routes, hostx.connector(), vbox};
  diag::Diagnostics diag{store, api, net, vbox};
  hostproxy::HostProxy hostproxy{handle, store, api, net};

  // What the subsystems need of the ones above them.
  AccountLinks account_links{net, hostproxy};
  ChatTray chat_tray;

  // The subsystems, each with what it needs.
  update::SignatureCheck releases{api};
  look::Look look{api};
  account::Account account{store, api, account_links};
  images::Images images{store, api, vbox, releases};
  virtualbox::VirtualBox virtualbox{store, api, vbox, images, releases};
  vm::Machines machines{store,
                        api,
                        vbox,
                        images,
                        virtualbox,
                        net,
                        diag,
                        hostx,
                        vm::real_probes(net.adapter(), net.local_proxy()),
                        vm::ssh_port_free};
  update::Updater updater{store, api, releases, state, vbox};
  chat::Chat chat{store, api, chat_tray, hostx, vbox, machines.fusion_clients()};
  Core core{handle, updater};

  cmd::Registry registry;
  dispatch::Dispatcher dispatcher{registry, state, handle};
};

Root::Root(app::AppHandle& handle, api::Settings settings)
    : graph_(std::make_unique<Graph>(handle, std::move(settings))) {
  auto& g = *graph_;
  g.core.bind(g.registry);
  g.look.bind(g.registry);
  g.account.bind(g.registry);
  g.images.bind(g.registry);
  g.virtualbox.bind(g.registry);
  g.net.bind(g.registry);
  g.machines.bind(g.registry);
  g.updater.bind(g.registry);
  g.chat.bind(g.registry);
  g.diag.bind(g.registry);
  g.hostproxy.bind(g.registry);
  g.hostx.bind(g.registry);
  dispatch::check_bodies(g.registry);
}

Root::~Root() = default;

app::Store& Root::store() { return graph_->store; }
api::Service& Root::api() { return graph_->api; }
app::AppState& Root::state() { return graph_->state; }
const cmd::Registry& Root::registry() const { return graph_->registry; }
Core& Root::core() { return graph_->core; }
const api::ReleaseCheck& Root::releases() const { return graph_->releases; }
images::Images& Root::images() { return graph_->images; }
net::Net& Root::net() { return graph_->net; }
net::MonitorSinks& Root::monitor_reports() { return graph_->monitor_reports; }
net::HostProxyHooks& Root::host_proxy_hooks() { return graph_->host_proxy_of_routes; }
diag::Diagnostics& Root::diag() { return graph_->diag; }
hostproxy::HostProxy& Root::host_proxy() { return graph_->hostproxy; }
hostx::HostX& Root::hostx() { return graph_->hostx; }

void Root::invoke(dispatch::CommandCall call) { graph_->dispatcher.invoke(std::move(call)); }

void Root::setup(const SetupHooks& hooks) {
  auto& g = *graph_;
  app::AppHandle& app = g.handle;
  // 1. Every log entry from here on also reaches the page.
  log::set_sink(app::log_events(app));
  // The data folder holds accounts and route secrets: this user's only.
  (void)fs::make_private_dir(app::data_dir());
  // 2, 3.
  rotate_log_at_start();
  log::info("app", fmt::format("{} {} 已启动", kProductName, kVersion));
  // 4. Main window.
  if (app.has_main_window()) {
    app.window_set_title(kProductName);
    if (hooks.fit_main_window) hooks.fit_main_window();
    if (std::ranges::find(hooks.args, "--after-update") != hooks.args.end()) app.window_minimize();
  }
  // 5. Tray (the shell logs a failure to create the icon).
  app.tray_set_menu(build_tray_menu({}));
  app.tray_set_tooltip(tray_tooltip(0));
  // 6, 7. Each subsystem's start in order, the self-update's bookkeeping first; the
  // background work they begin is not awaited. on_exit stops them in the reverse order.
  rt::start();
  g.updater.start(app);
  g.virtualbox.start();
  g.hostproxy.start();
  g.desktop.start();
  g.net.start(app);
  g.hostx.start();
  rt::spawn(poll_tick_task(&app));
}

void Root::on_exit() {
  auto& g = *graph_;
  // The reverse of setup's starts (the self-update has nothing to stop).
  g.hostx.stop();
  g.net.stop();
  g.desktop.stop();
  g.hostproxy.stop_at_exit();
  log::info("app", "客户端退出");
}

}  // namespace pexil::lib
