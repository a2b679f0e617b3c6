// The host proxy's commands: switching on and off, the user's choices, the latency test and
// the status. Each answers with the status object.
#include <fmt/format.h>

#include "pexil/api/service.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/platform/tun.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/control.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/status.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/net.hpp"
#include "pexil/app/state.hpp"

// Gives hp_rules' list parameter its argument type. It has to stand before bind, where that method
// is registered.
template <>
struct pexil::cmd::ArgTypeOf<std::vector<pexil::hostproxy::UserRule>> : ArgTypeIs<ArgType::UserRules> {};

namespace pexil::hostproxy {

using namespace std::chrono_literals;

// The names in braces stand in the order of the method's parameters: "introDone" is fourth because
// intro_done is hp_set's fourth. A change to one order has to be made in the other.
void HostProxy::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("hp_check", &HostProxy::hp_check);
  b.def("hp_retake", &HostProxy::hp_retake);
  b.def("hp_rules", &HostProxy::hp_rules, {"rules", "noBuiltin"});
  b.def("hp_enable", &HostProxy::hp_enable, {"on"});
  b.def("hp_set", &HostProxy::hp_set, {"mode", "pick", "cli", "introDone", "take"});
  b.def("hp_status", &HostProxy::hp_status, {"refresh"});
  b.def("hp_test", &HostProxy::hp_test);
}

// Takes a fresh snapshot, so the commands call it last, once their changes are made and their
// guards on hp.running have gone out of scope.
rt::Task<Result<json::Value>> HostProxy::answer() {
  auto snap = status_snapshot(hp_);
  HpStatus st = co_await std::move(snap);
  co_return status_json(st);
}

// Switching on needs a session first, and an error from either step ends the command before the
// change event. Switching off sends the event on success and on failure alike.
rt::Task<Result<json::Value>> HostProxy::hp_enable(bool on) {
  if (on) {
    PEXIL_CO_AWAIT(auto session, api_.current_session());
    auto enabling = enable(std::move(session));
    PEXIL_CO_AWAIT(std::ignore, std::move(enabling));
  } else {
    auto stopping = stop(true);
    Status off = co_await std::move(stopping);
    if (!off) {
      emit_changed();  // stopped all the same
      co_return std::unexpected(std::move(off).error());
    }
  }
  emit_changed();
  auto a = answer();
  co_return co_await std::move(a);
}

// An argument that is absent leaves its setting alone. Those present are handled in the order
// take, mode, pick, cli, intro_done, and a failure ends the command with the earlier ones still in
// effect: when the core refuses a new mode, that mode is already saved and a pick given with it is
// not looked at.
rt::Task<Result<json::Value>> HostProxy::hp_set(std::optional<std::string> mode, std::optional<std::string> pick,
                                                std::optional<bool> cli, std::optional<bool> intro_done,
                                                std::optional<std::string> take) {
  auto& hp = hp_;
  // Anything but exactly "tun" is stored as "sys". A running proxy is stopped and not started
  // again here, so the new take applies from the next start.
  if (take) {
    // Each step's choice is on disk before it acts, or the command ends with the failed write.
    PEXIL_CO_TRY(
        require_saved(update_settings([&](HostProxySettings& s) { s.take = *take == "tun" ? "tun" : "sys"; })));
    auto running = is_running(hp);
    if (co_await std::move(running)) {
      auto stopping = stop(false);
      co_await std::move(stopping);
    }
    emit_changed();
  }
  if (mode) {
    PEXIL_CO_TRY(require_saved(update_settings([&](HostProxySettings& s) { s.mode = *mode; })));
    // The guard lasts to the end of the block, so the port and secret remain those of the running
    // core until the request is over. With no core running, the saved mode is all that changes.
    auto running = co_await hp.running.lock();
    if (*running) {
      json::Value body{{"mode", clash_mode_name(mode_name(*mode))}};
      auto patch = net::controller_request(net::CoreController{(*running)->ctl_port, (*running)->secret}, "PATCH",
                                           "/configs", json::dump(body), 12000ms);
      PEXIL_CO_AWAIT(auto r, std::move(patch));
      // Any 2xx passes, such as 204. A 400 gives the error "400 Bad Request", or just "400" when
      // the reply has no reason text.
      if (r.status < 200 || r.status > 299)
        co_return fail(r.reason.empty() ? std::to_string(r.status) : fmt::format("{} {}", r.status, r.reason));
    }
  }
  if (pick) {
    PEXIL_CO_TRY(require_saved(update_settings([&](HostProxySettings& s) { s.pick = *pick; })));
    auto running = co_await hp.running.lock();
    if (*running) {
      // current_pick is handed the port and secret because hp.running stays locked here until the
      // core has been told; waiting for that lock again inside would not end.
      const std::uint16_t ctl_port = (*running)->ctl_port;
      const std::string secret = (*running)->secret;
      auto resolve = current_pick(hp, *pick, ctl_port, secret);
      std::string member = co_await std::move(resolve);
      // The core is sent the member name that current_pick found, not the user's pick, which may
      // be "auto".
      auto send = controller_send(json::Value{{"name", member}}, "/proxies/proxy", ctl_port, secret);
      PEXIL_CO_AWAIT(std::ignore, std::move(send));
    }
  }
  // The variables are touched only while the proxy runs and only when `env_set` shows a change is
  // due. With the proxy off, cli = true just records the wish in `cli_env`.
  if (cli) {
    auto running_now = is_running(hp);
    const bool running = co_await std::move(running_now);
    const HostProxySettings before = load_settings();
    const std::uint16_t port = effective_port(before);
    // Empty means the variables were not touched, and the saved `env_set` is then left as it is.
    std::optional<bool> env_set;
    if (running && *cli && !before.env_set) {
      try {
        env_set = co_await rt::blocking([port] { return set_user_proxy_env(port); });
      } catch (...) {
        env_set = false;
      }
    } else if (running && !*cli && before.env_set) {
      try {
        co_await rt::blocking([port] { (void)clear_user_proxy_env(port); });
      } catch (...) {
        // Cleared in the settings all the same.
      }
      env_set = false;
    }
    // Both fields go into one write, made on the settings as read again there and not on `before`,
    // so whatever changed during the waits above is kept.
    auto saved = require_saved(update_settings([&](HostProxySettings& s) {
      s.cli_env = *cli;
      if (env_set) s.env_set = *env_set;
    }));
    // Undoes only what this call changed. If `env_set` was false and the variables were just
    // written, they are cleared again; if writing them failed, both values are false and there is
    // nothing to undo.
    if (!saved && env_set && *env_set != before.env_set) {
      // The file still says what the variables were: they go back to that.
      const bool was = before.env_set;
      try {
        co_await rt::blocking([port, was] { (void)(was ? set_user_proxy_env(port) : clear_user_proxy_env(port)); });
      } catch (...) {
        // The error below is the answer all the same.
      }
    }
    PEXIL_CO_TRY(saved);
  }
  if (intro_done)
    PEXIL_CO_TRY(require_saved(update_settings([&](HostProxySettings& s) { s.intro_done = *intro_done; })));
  auto a = answer();
  co_return co_await std::move(a);
}

// Measures the nodes through the running core, or through a temporary one when the proxy is off,
// and leaves the results in hp.members. A missing session matters only when the proxy is off and
// no node list is cached.
rt::Task<Result<json::Value>> HostProxy::hp_test() {
  auto& hp = hp_;
  auto got = api_.current_session();
  auto session = co_await std::move(got);
  const auto resources = app::resource_dir();
  bool tested = false;
  {
    // While the proxy runs, the test goes through its core and holds the lock throughout.
    auto running = co_await hp.running.lock();
    if (*running) {
      auto test = test_nodes((*running)->node_ids, (*running)->ctl_port, (*running)->secret);
      NodeTest result = co_await std::move(test);
      // The members lock is taken after the test has been awaited and is held for the two
      // assignments only, with no wait under it.
      auto m = hp.members.lock();
      m->latency = std::move(result.latency);
      m->prefer_pub = std::move(result.prefer_pub);
      tested = true;
    }
  }
  if (!tested) {
    // Off: a temporary core of its own, and no lock held during the test.
    std::optional<HostProxyState> cached = hp.members.lock()->nodes;
    if (!cached) {
      if (!session) co_return fail_coded("HP_NOT_ON", "还没取到节点");
      auto fetch = fetch_nodes(hp, *session);
      PEXIL_CO_AWAIT(auto fetched, std::move(fetch));
      cached = std::move(fetched);
    }
    // Permission, nodes, core program and user rules are all checked before a process is started,
    // for a cached list as for a fresh one.
    if (!cached->allowed) co_return fail(not_allowed_error(cached->reason));
    if (cached->nodes.empty()) co_return fail_coded("HP_NO_NODES", "还没有节点");
    auto find = net_.core_program().find(resources);
    auto core_path = co_await std::move(find);
    if (!core_path) co_return fail_coded("HP_NOCORE", "没有可用的内置内核");
    PEXIL_CO_TRY(check_user_rules(load_settings().rules));
    auto iface_q = net_.adapter().name();
    auto iface = co_await std::move(iface_q);
    net::CoreController ctl;
    // Each call picks both ports and the secret anew and stores the controller in the outer `ctl`,
    // so a repeated call does not reuse a port that was taken in between, and the test below
    // speaks to the ports picked last.
    auto pick = [&]() -> Result<net::CorePick> {
      auto listen = free_local_port();
      if (!listen) return fail(listen.error());
      auto ctl_port = free_local_port();
      if (!ctl_port) return fail(ctl_port.error());
      ctl = net::CoreController{*ctl_port, net::random_secret()};
      return net::CorePick{ctl, build_proxy_config(cached->nodes, cached->block_domains, *listen, ctl, iface, load_settings())};
    };
    auto spawn = net::spawn_core_on_picked_ports(net_.own_cores(), std::move(*core_path), pick);
    PEXIL_CO_AWAIT(auto core, std::move(spawn));
    std::vector<std::int64_t> ids;
    for (const auto& n : cached->nodes) ids.push_back(n.id);
    auto test = test_nodes(std::move(ids), ctl.port, ctl.secret);
    NodeTest result = co_await std::move(test);
    // The temporary core is let go before the results are stored. As no lock was held, the proxy
    // may have been switched on meanwhile; the results are then dropped so that they do not
    // replace those of the running core.
    core.reset();
    auto now = is_running(hp);
    if (!co_await std::move(now)) {
      auto m = hp.members.lock();
      m->latency = std::move(result.latency);
      m->prefer_pub = std::move(result.prefer_pub);
    }
  }
  auto a = answer();
  co_return co_await std::move(a);
}

// A refresh that fails is logged and the status is answered all the same; without a session the
// refresh is skipped.
rt::Task<Result<json::Value>> HostProxy::hp_status(bool refresh) {
  auto& hp = hp_;
  if (refresh) {
    auto got = api_.current_session();
    auto session = co_await std::move(got);
    if (session) {
      auto fetch = fetch_nodes(hp, *session);
      auto fetched = co_await std::move(fetch);
      if (!fetched) log::warn("proxy", "取代理服务状态失败：" + fetched.error().logged());
    }
  }
  auto a = answer();
  co_return co_await std::move(a);
}

// Looks for other proxy software that may compete with the client. The answer is an array of at
// most three items, of kinds "app", "sys" and "tun", and is empty when nothing was found. Each
// item carries the found program's name, which may be empty for the last two.
rt::Task<Result<json::Value>> HostProxy::hp_check() {
  const std::uint16_t port = effective_port(load_settings());
  auto list = diag::list_processes(diag::host_sources(api_.settings(), net_.adapter()));
  const std::string app = diag::find_proxy_app(co_await std::move(list));
  json::Value items = json::Value::array();
  auto item = [&](std::string_view kind, std::string detail) {
    items.push_back(json::Value{{"kind", kind}, {"app", app}, {"detail", std::move(detail)}});
  };
  if (!app.empty()) item("app", "");
  SystemProxyView view;
  try {
    view = co_await rt::blocking([] { return current_system_proxy(); });
  } catch (...) {
    // Read as not enabled.
  }
  if (view.enabled && !is_own_proxy(view, port)) item("sys", view.address);
  std::optional<std::string> other;
  try {
    other = co_await rt::blocking([] { return platform::tun::default_routes(); });
  } catch (...) {
    // No device known.
  }
  // The client's own TUN device is left out, or its own TUN take would be reported as a rival.
  if (other && *other != kTunDevice) item("tun", *other);
  co_return items;
}

// Points the desktop back at the running client after something else changed it. The user's values
// are saved before the desktop is set; in the other order the read would find the client's own
// proxy.
rt::Task<Result<json::Value>> HostProxy::hp_retake() {
  auto& hp = hp_;
  std::uint16_t port = 0;
  {
    auto running = co_await hp.running.lock();
    if (!*running) co_return fail_coded("HP_NOT_ON", "代理服务没有开");
    // The port comes from the running proxy and not from the settings, and is copied so that the
    // lock is not held while the desktop is read and written.
    port = (*running)->port;
  }
  std::optional<platform::DesktopProxy> now;
  try {
    now = co_await rt::blocking([] { return read_system_proxy(); });
  } catch (...) {
    // An empty snapshot, below.
  }
  // The client's own setting is never taken for the user's: the snapshot then stays. Only the
  // snapshot is written, into the settings as they are now: what changed while the desktop
  // was read stays. A snapshot that cannot be written is no retake: the desktop stays as it is.
  if (!is_own_proxy(view_of(now), port))
    PEXIL_CO_TRY(
        require_saved(update_settings([&](HostProxySettings& x) { x.saved = snapshot_of(without_own(now, port)); })));
  Status set = fail("内部错误");
  try {
    set = co_await rt::blocking([port] { return set_system_proxy(port); });
  } catch (...) {
    // Stays "内部错误".
  }
  PEXIL_CO_TRY(set);
  auto a = answer();
  co_return co_await std::move(a);
}

// Replaces the whole rule list, so an empty one removes the user's rules. A list that
// normalize_rules rejects ends the command before anything is written.
rt::Task<Result<json::Value>> HostProxy::hp_rules(std::vector<UserRule> rules, bool no_builtin) {
  auto& hp = hp_;
  auto normal = normalize_rules(rules);
  if (!normal) co_return fail(normal.error());
  PEXIL_CO_TRY(require_saved(update_settings([&](HostProxySettings& s) {
    s.rules = std::move(*normal);
    s.no_builtin = no_builtin;
  })));
  auto running_now = is_running(hp);
  if (co_await std::move(running_now)) {
    // The restart needs both a cached node list and a core program; without either, the new rules
    // are saved and the running core is left alone. If the restart fails, the command answers with
    // its error and the rules stay saved.
    std::optional<HostProxyState> reply = hp.members.lock()->nodes;
    auto find = net_.core_program().find(app::resource_dir());
    auto core = co_await std::move(find);
    if (reply && core) {
      auto start = start_proxy(std::move(*core), std::move(*reply), StartBy::Restart);
      PEXIL_CO_AWAIT(std::ignore, std::move(start));
    }
  }
  auto a = answer();
  co_return co_await std::move(a);
}

}  // namespace pexil::hostproxy
