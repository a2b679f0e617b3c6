// The list of subsystems. The entries of subsystems that keep their start and stop in the
// wiring say here what the setup step and the exit do for them.
#include "pexil/lib/subsystems.hpp"

#include <pthread.h>

#include <filesystem>
#include <thread>

#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/desktop/clipbridge.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/startup.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/images/commands.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/look/look.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/commands.hpp"
#include "pexil/vm/commands.hpp"

namespace pexil::lib {

namespace {

void start_update(app::AppHandle& app, AppState&) { rt::spawn(autoupdate::background_loop(&app)); }

void start_host_proxy(app::AppHandle& app, AppState& state) {
  rt::spawn(hostproxy::watch_task(&app));
  rt::spawn(startup_recovery_task(&app, state));
}

void start_desktop(app::AppHandle&, AppState&) {
  try {
    std::thread t([] {
      pthread_setname_np(pthread_self(), "clipbridge");
      clipbridge::run();
    });
    t.detach();
  } catch (...) {
    // Setup goes on without the clipboard bridge.
  }
}

void start_net(app::AppHandle& app, AppState& state) {
  // Logout stops the machines' route cores and forwarders; login resumes them.
  net::install_account_hooks(&app);
  rt::spawn(commands::net_route_monitor(&app, state));
  for (const auto& vm : commands::load_state().vms) lantunnel::start_lan_tunnel(vm.id);
}

void start_hostx(app::AppHandle&, AppState&) {
  // The host bridge's leftovers from the last run, in this user's own runtime folder (the
  // shared temporary folder may hold another user's, or a planted link).
  if (auto run = platform::runtime_dir()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(*run) / "pexil-hostx", ec);
  }
  hostx::write_vm_list();
  hostcli::init_once();
  for (const auto& vm : commands::load_state().vms)
    if (vm.hostx.enabled) hostx::ensure_session(vm.id);
}

constexpr Subsystem kSubsystems[] = {
    {"app", &lib::register_commands},
    {"look", &look::register_commands},
    {"account", &account::register_commands},
    {"virtualbox", &virtualbox::register_commands},
    {"images", &images::register_commands},
    {"vm", &vm::register_commands},
    {"diag", &diag::register_commands},
    {"update", &autoupdate::install_release_verifier, &start_update, &autoupdate::kill_core},
    {"hostproxy", nullptr, &start_host_proxy, &hostproxy::restore_system_proxy},
    {"desktop", nullptr, &start_desktop},
    {"net", &net::register_commands, &start_net},
    {"hostx", &hostx::register_commands, &start_hostx, &hostx::stop},
};

}  // namespace

std::span<const Subsystem> subsystems() { return kSubsystems; }

}  // namespace pexil::lib
