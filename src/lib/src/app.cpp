// The composition root: every subsystem built once, with what it needs, in dependency order.
#include "pexil/lib/app.hpp"

#include <fmt/format.h>

#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/transitional.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/chat/feishu.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/cmd/transitional.hpp"
#include "pexil/desktop/clipbridge.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netwatch.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/images/commands.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/look/look.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/ui/dispatch.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/commands.hpp"
#include "pexil/vm/commands.hpp"
#include "wiring.hpp"

namespace pexil::lib {

// The members are built in this order and destroyed in the reverse one: a member may take
// any member above it in its constructor, and nothing else.
struct App::Graph {
  explicit Graph(app::AppHandle& h) : handle(h), store(commands::state_path()) {}

  app::AppHandle& handle;
  app::Store store;
  // TRANSITIONAL: the subsystems not converted yet reach the store through free functions.
  app::StoreInstalled store_installed{store};
  AppState state;

  // What the subsystems need of the ones above them.
  MachineFactsOfNeighbours machine_facts;
  AccountLinks account_links{handle};
  ChatTray chat_tray;

  // The subsystems.
  Core core{handle};

  cmd::Registry registry;
  ui::Dispatcher dispatcher{registry, state, handle};
};

App::App(app::AppHandle& handle) : graph_(std::make_unique<Graph>(handle)) {
  auto& g = *graph_;
  g.core.bind(g.registry);
  // TRANSITIONAL: the subsystems not converted yet define their commands without a registry;
  // they are copied into this one.
  cmd::clear_legacy();
  look::register_commands();
  account::register_commands(g.account_links);
  virtualbox::register_commands(g.machine_facts, images::installer_sources(), autoupdate::signature_check());
  images::register_commands(autoupdate::signature_check());
  vm::register_commands();
  diag::register_commands();
  autoupdate::register_commands();
  hostproxy::register_commands();
  net::register_commands(netwatch::monitor_reports(), hostproxy::route_hooks());
  hostx::register_commands();
  chat::register_commands(g.chat_tray);
  chat::feishu::register_commands();
  cmd::adopt_legacy(g.registry);
  ui::check_bodies(g.registry);
}

App::~App() = default;

app::Store& App::store() { return graph_->store; }
AppState& App::state() { return graph_->state; }
const cmd::Registry& App::registry() const { return graph_->registry; }
Core& App::core() { return graph_->core; }

void App::invoke(ui::CommandCall call) { graph_->dispatcher.invoke(std::move(call)); }

void App::setup(const SetupHooks& hooks) {
  auto& g = *graph_;
  app::AppHandle& app = g.handle;
  // 1. Every log entry from here on also reaches the page.
  logbuf::set_app_handle(&app);
  // The data folder holds accounts and route secrets: this user's only.
  (void)fs::make_private_dir(commands::data_dir());
  // 2, 3.
  rotate_log_at_start();
  logbuf::info("app", fmt::format("{} {} 已启动", kProductName, kVersion));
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
  // background work they begin is not awaited.
  rt::start();
  autoupdate::start(app, g.state);
  hostproxy::start(app, g.state);
  clipbridge::start(app, g.state);
  net::start(app, g.state);
  hostx::start(app, g.state);
  rt::spawn(poll_tick_task(&app));
}

void App::on_exit() {
  hostx::stop();
  clipbridge::stop();
  hostproxy::restore_system_proxy();
  autoupdate::kill_core();
  logbuf::info("app", "客户端退出");
}

}  // namespace pexil::lib
