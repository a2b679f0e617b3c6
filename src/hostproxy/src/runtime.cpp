#include "pexil/hostproxy/runtime.hpp"

#include <utility>

#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/hostproxy/settings.hpp"

namespace pexil::hostproxy {

void set_error(HostProxyRuntime& rt, std::string text) { rt.members.lock()->err = std::move(text); }

namespace {
// Starting the host proxy's core and taking the system proxy belong to the host proxy
// service, which this build does not have yet.
Status enable_host_proxy() { return fail_coded("NOT_BUILT", "hostproxy::enable_host_proxy"); }
}  // namespace

void restore_system_proxy() {
  auto s = load_settings();
  // Nothing was changed: no snapshot to put back and no variables to clear. Taking and
  // restoring a snapshot belongs to the host proxy service, which this build does not run,
  // so a snapshot found here is left in the file for it.
  if (!s.has_saved && !s.env_set) return;
}

rt::Task<void> watch_task(app::AppHandle*) {
  // No host proxy is ever started in this build, so there is nothing to supervise.
  co_return;
}

rt::Task<void> stop_host_proxy(HostProxyRuntime& hp, bool save_off) {
  std::shared_ptr<RunningProxy> was;
  {
    auto running = co_await hp.running.lock();
    was = std::exchange(*running, nullptr);
  }
  if (was) {
    was.reset();
    logbuf::info("proxy", "代理服务已关闭");
  }
  try {
    co_await rt::blocking([] { restore_system_proxy(); });
  } catch (...) {
    // The system proxy stays as it is; the stop itself has happened.
  }
  if (save_off) {
    auto s = load_settings();
    s.on = false;
    save_settings(s);
  }
}

void start(app::AppHandle& app, AppState&) { rt::spawn(watch_task(&app)); }

}  // namespace pexil::hostproxy

namespace pexil::commands {

rt::Task<void> tun_resume_task(app::AppHandle* app, AppState& state) {
  auto got = co_await api::current_session(state);
  if (got) {
    auto s = hostproxy::load_settings();
    if (s.take == "tun") {
      s.on = false;
      hostproxy::save_settings(s);
      hostproxy::set_error(state.slot<hostproxy::HostProxyRuntime>(), "HP_TUN_RESUME");
    } else if (auto on = hostproxy::enable_host_proxy(); !on) {
      logbuf::warn("proxy", "恢复代理服务失败：" + on.error().chain());
    }
  }
  if (app) app->emit("hp-changed", json::Value(nullptr));
}

}  // namespace pexil::commands
