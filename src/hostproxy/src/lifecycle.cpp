// Switching the host proxy on and off: the checks, the start in the system-proxy take with
// its snapshot and system settings, the stop, and what happens when the core dies.
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <utility>

#include "pexil/api/service.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/control.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "pexil/platform/tun.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/netif.hpp"
#include "pexil/app/state.hpp"

namespace pexil::hostproxy {

using namespace std::chrono_literals;

Result<std::uint16_t> free_local_port() { return platform::bind_loopback_port(0); }

void HostProxy::emit_changed() { app_.emit("hp-changed", json::Value(nullptr)); }

namespace {

// The program the TUN helper runs as: this process's own executable (none when unreadable).
std::filesystem::path own_executable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe;
}

// A port is usable when it can be bound now (and is closed again at once).
bool port_free(std::uint16_t port) { return platform::bind_loopback_port(port).has_value(); }

rt::Task<void> restore_on_pool() {
  try {
    co_await rt::blocking([] { restore_system_proxy(); });
  } catch (...) {
    // The system proxy stays as it is; nothing else depends on it.
  }
}

// Watches one run's core; when it ends by itself while still the running one, how it ended
// is noted in the run for the watcher, which starts the proxy again.
rt::Task<void> watch_core(HostProxyRuntime& hp, const net::OwnCores& own, std::uint64_t run_id, int pid,
                          std::shared_ptr<std::atomic<bool>> dropped) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) co_return;
  bool ended = false;
  {
    asio::posix::stream_descriptor pfd(co_await asio::this_coro::executor, fd);
    // Only a pidfd that reads ready means the process ended: a wait that completes without
    // it (a readiness of an earlier descriptor under the same number) is waited again, and a
    // failed wait says nothing.
    for (;;) {
      auto [ec] = co_await pfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                          asio::experimental::as_tuple(asio::use_awaitable));
      pollfd p{pfd.native_handle(), POLLIN, 0};
      ended = ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
      if (ended || ec) break;
    }
  }
  // Ended by a stop, a restart or the client's exit, not by itself.
  if (!ended || dropped->load() || own.ending()) co_return;
  auto running = co_await hp.running.lock();
  if (!*running || (*running)->run_id != run_id || !(*running)->core) co_return;  // stopped or replaced meanwhile
  std::string why = co_await (*running)->core->wait_exit();
  const std::string said = fmt::format("代理服务的内核退出了（{}），重新启动", why);
  *(*running)->core_end.lock() = std::move(why);
  // Logged once noted: whoever acts on this line finds the end there.
  log::warn("proxy", said);
}

}  // namespace

// The TUN take: the core runs under the elevated helper. A helper that is still alive is
// kept and only gets the new document; otherwise a new one is launched. A failure leaves the
// proxy off and says why in the status.
rt::Task<Status> HostProxy::start_tun(std::unique_ptr<RunningProxy>& running, std::filesystem::path core_path,
                                      HostProxyState state, HostProxySettings s) {
  HostProxyRuntime& hp = hp_;
  std::unique_ptr<TunHelper> helper;
  if (running && running->take == RunningProxy::Take::Tun && running->helper &&
      helper_alive(running->helper->shared()))
    helper = std::move(running->helper);
  if (running) {
    running.reset();
    if (!helper) co_await sleep_for(200ms);
  }
  auto failed = [&hp](Error e) -> Status {
    set_error(hp, e.chain());
    return fail(std::move(e));
  };
  // The mixed listener stays beside the device: hp_retake points the system proxy at it.
  std::uint16_t port = effective_port(s);
  if (!port_free(port)) {
    auto free = free_local_port();
    if (!free) co_return failed(free.error());
    port = *free;
  }
  auto ctl_port = free_local_port();
  if (!ctl_port) co_return failed(ctl_port.error());
  const net::CoreController ctl{*ctl_port, net::random_secret()};
  auto iface = co_await net_.adapter().name();
  // The machines' gateways are resolved by the public DNS server, never through the proxy.
  const std::vector<std::string> local_hosts = local_host_names(store_.state());
  auto document = [&](bool ipv6) {
    Json doc = build_proxy_config(state.nodes, state.block_domains, port, ctl, iface, s);
    build_tun_config(doc, own_process_names(), local_hosts, s, ipv6);
    return doc;
  };
  if (!helper) {
    auto launch = launch_and_accept(helper_exe_, core_path);
    auto launched = co_await std::move(launch);
    if (!launched) co_return failed(launched.error());
    helper = std::move(*launched);
  }
  auto ready = wait_core_ready(*helper, document(true), ctl);
  Status up = co_await std::move(ready);
  if (!up && up.error().code() == kTunAddressRefused) {
    log::info("proxy", "这台电脑不支持给 TUN 配 IPv6 地址，只用 IPv4");
    auto again = wait_core_ready(*helper, document(false), ctl);
    up = co_await std::move(again);
  }
  if (!up) co_return failed(up.error());  // dropping the helper stops it
  // The port in use is the one the settings name: a retake and its restore go by it.
  if (auto saved = update_settings([&](HostProxySettings& x) { x.port = port; }); !saved)
    co_return failed(saved.error().context("保存代理服务设置失败"));

  auto select = select_proxy(hp, ctl.port, ctl.secret, s.pick);
  co_await std::move(select);
  auto run = std::make_unique<RunningProxy>();
  run->take = RunningProxy::Take::Tun;
  run->run_id = ++run_seq_;
  run->helper = std::move(helper);
  for (const auto& n : state.nodes) run->node_ids.push_back(n.id);
  run->ctl_port = ctl.port;
  run->secret = ctl.secret;
  run->port = port;
  running = std::move(run);
  {
    auto m = hp.members.lock();
    m->err.clear();
    m->latency.clear();
  }
  co_return Status{};
}

RunningProxy::RunningProxy() = default;
RunningProxy::~RunningProxy() { dropped->store(true); }

rt::Task<bool> is_running(HostProxyRuntime& hp) {
  auto running = co_await hp.running.lock();
  co_return static_cast<bool>(*running);
}

// The end of a start that brought the proxy up: a start the user asked for is wanted from now
// on, saved before the line that says the proxy runs (a failed save stops it again and is the
// error). Whoever reads the line finds the run in place, its errors cleared and `on` saved.
rt::Task<Status> HostProxy::started(std::unique_ptr<RunningProxy>& running, StartBy by, std::string line) {
  if (by == StartBy::User) {
    auto on = require_saved(update_settings_if([](HostProxySettings& x) { return !std::exchange(x.on, true); }));
    if (!on) {
      // Running while the file says off would not come back after a restart.
      running.reset();
      co_await restore_on_pool();
      co_return on;
    }
  }
  log::info("proxy", line);
  co_return Status{};
}

rt::Task<Status> HostProxy::start_proxy(std::filesystem::path core_path, HostProxyState state, StartBy by) {
  HostProxyRuntime& hp = hp_;
  auto running = co_await hp.running.lock();
  const HostProxySettings s = load_settings();
  // Refusals that change nothing: the running proxy, if any, stays.
  if (auto rules = check_user_rules(s.rules); !rules) {
    set_error(hp, rules.error().text());
    co_return rules;
  }
  const std::size_t node_count = state.nodes.size();
  if (tun_take(s)) {
    const bool had = static_cast<bool>(*running);
    auto tun = start_tun(*running, std::move(core_path), std::move(state), s);
    Status up = co_await std::move(tun);
    // A sys-take run replaced by a failed TUN start: the user's own settings come back.
    if (!up && had) co_await restore_on_pool();
    if (!up) co_return up;
    auto done = started(*running, by,
                        fmt::format("代理服务已开启（全局模式）：127.0.0.1:{}，{} 个节点，模式 {}", (*running)->port,
                                    node_count, mode_name(s.mode)));
    co_return co_await std::move(done);
  }

  // From here on a failure leaves the proxy off with the user's own settings back in force.
  bool touched = static_cast<bool>(*running);
  if (*running) {
    running->reset();
    co_await sleep_for(200ms);
  }
  auto failed = [&](Error e, bool as_status) -> rt::Task<Status> {
    if (as_status) set_error(hp, e.chain());
    if (touched) co_await restore_on_pool();
    co_return fail(std::move(e));
  };

  const std::uint16_t old_port = effective_port(s);
  std::uint16_t port = old_port;
  net::CoreController ctl;
  bool no_port = false;  // no port could be picked: not the core's failure
  auto iface = co_await net_.adapter().name();
  auto pick = [&]() -> Result<net::CorePick> {
    port = old_port;
    if (!port_free(port)) {
      auto free = free_local_port();
      if (!free) {
        no_port = true;
        return fail(free.error());
      }
      port = *free;
    }
    auto ctl_port = free_local_port();
    if (!ctl_port) {
      no_port = true;
      return fail(ctl_port.error());
    }
    ctl = net::CoreController{*ctl_port, net::random_secret()};
    return net::CorePick{ctl, build_proxy_config(state.nodes, state.block_domains, port, ctl, iface, s)};
  };
  std::vector<std::int64_t> node_ids;
  for (const auto& n : state.nodes) node_ids.push_back(n.id);

  auto spawn = net::spawn_core_on_picked_ports(net_.own_cores(), core_path, pick);
  auto spawned = co_await std::move(spawn);
  if (!spawned) {
    auto f = failed(spawned.error(), !no_port);
    co_return co_await std::move(f);
  }
  std::unique_ptr<net::CoreProcess> core = std::move(*spawned);

  // The snapshot of the user's own settings: never of the client's own proxy (for the port of
  // this start or of the run just replaced), kept while the client's setting is in force.
  auto before = co_await rt::blocking([] { return read_system_proxy(); });
  const SystemProxyView view = view_of(before);
  const bool own_now = is_own_proxy(view, port) || is_own_proxy(view, old_port);
  // Another program's setting, found by a restart the user did not ask for, stays in force
  // and never becomes the user's snapshot.
  const bool leave_desktop = by == StartBy::Restart && !own_now;
  std::optional<Saved> snapshot = s.saved;
  if (!own_now && !leave_desktop) snapshot = snapshot_of(without_own(without_own(before, port), old_port));
  const bool want_env = s.cli_env && !s.env_set;

  // The snapshot, and the port the desktop is about to name, are on disk before anything
  // changes: a client killed in between still knows the setting for its own at the next start.
  auto persisted = update_settings([&](HostProxySettings& x) {
    x.saved = snapshot;
    x.env_set = x.env_set || want_env;
    x.port = port;
  });
  touched = true;
  if (!persisted) {
    auto f = failed(persisted.error().context("保存代理服务设置失败"), true);
    co_return co_await std::move(f);
  }

  // The system proxy and the variables change together or not at all.
  auto apply = [port, want_env, before, leave_desktop]() -> Status {
    if (!leave_desktop)
      if (auto st = set_system_proxy(port); !st) return st;
    if (want_env && !set_user_proxy_env(port)) {
      if (before && !leave_desktop) (void)platform::write_desktop_proxy(*before);
      return fail("改不了命令行代理变量（~/.config/environment.d）");
    }
    return {};
  };
  auto applied = co_await rt::blocking(std::move(apply));
  if (!applied) {
    log::warn("proxy", applied.error().chain());
    core.reset();
    auto f = failed(applied.error(), true);
    co_return co_await std::move(f);
  }

  auto select = select_proxy(hp, ctl.port, ctl.secret, s.pick);
  co_await std::move(select);
  auto run = std::make_unique<RunningProxy>();
  run->take = RunningProxy::Take::Sys;
  run->run_id = ++run_seq_;
  const int pid = core->pid();
  run->core = std::move(core);
  run->node_ids = std::move(node_ids);
  run->ctl_port = ctl.port;
  run->secret = ctl.secret;
  run->port = port;
  const auto run_id = run->run_id;
  auto dropped = run->dropped;
  *running = std::move(run);
  {
    auto m = hp.members.lock();
    m->err.clear();
    m->latency.clear();
  }
  rt::spawn(watch_core(hp, net_.own_cores(), run_id, pid, std::move(dropped)));
  auto done = started(*running, by,
                      fmt::format("代理服务已开启：127.0.0.1:{}，{} 个节点，模式 {}", port, node_count, mode_name(s.mode)));
  co_return co_await std::move(done);
}

rt::Task<Status> HostProxy::enable(api::SessionPtr session) {
  auto fetch = fetch_nodes(hp_, std::move(session));
  PEXIL_CO_AWAIT(auto fetched, std::move(fetch));
  if (!fetched.allowed) co_return fail(not_allowed_error(fetched.reason));
  if (tun_take(load_settings())) {
    // Another program's TUN device holding the default route would fight this one.
    std::optional<std::string> other;
    try {
      other = co_await rt::blocking([] { return platform::tun::default_routes(); });
    } catch (...) {
      // Not known: nothing stands in the way.
    }
    if (other && *other != kTunDevice) co_return fail_coded("HP_TUN_TAKEN", *other);
  }
  auto find = net_.core_program().find(app::resource_dir());
  auto core = co_await std::move(find);
  if (!core) co_return fail_coded("HP_NOCORE", "没有可用的内置内核");
  auto start = start_proxy(std::move(*core), std::move(fetched), StartBy::User);
  co_return co_await std::move(start);
}

rt::Task<Status> HostProxy::stop(bool persist, std::optional<std::string> why) {
  // Held until the user's settings are back: a status read in between would show the proxy
  // off while the desktop still names it.
  auto running = co_await hp_.running.lock();
  const bool was_running = static_cast<bool>(*running);
  running->reset();
  co_await restore_on_pool();
  const Status saved = persist ? require_saved(update_settings([](HostProxySettings& x) { x.on = false; })) : Status{};
  if (why) set_error(hp_, std::move(*why));
  // Logged once the desktop has the user's settings back, the choice is saved and the status
  // says why: whoever reads the line finds the proxy off everywhere.
  if (was_running) log::info("proxy", "代理服务已关闭");
  co_return saved;
}

HostProxy::HostProxy(app::AppHandle& app, app::Store& store, api::Service& api, net::Net& net,
                     std::optional<std::filesystem::path> helper_exe)
    : app_(app), store_(store), api_(api), net_(net),
      helper_exe_(helper_exe ? std::move(*helper_exe) : own_executable()) {}

HostProxy::~HostProxy() = default;

void HostProxy::resume_if_left_on() {
  if (load_settings().on) rt::spawn(resume_after_login());
}

void HostProxy::start() { rt::spawn(watch_task()); }

void HostProxy::stop_at_exit() { restore_system_proxy(); }

rt::Task<void> HostProxy::resume_after_login() {
  auto sq = api_.current_session();
  auto got = co_await std::move(sq);
  if (got) {
    if (tun_take(load_settings())) {
      (void)update_settings([](HostProxySettings& s) { s.on = false; });
      set_error(hp_, "HP_TUN_RESUME");
    } else {
      auto enabling = enable(*got);
      auto on = co_await std::move(enabling);
      if (!on) log::warn("proxy", "恢复代理服务失败：" + on.error().chain());
    }
  }
  emit_changed();
}

}  // namespace pexil::hostproxy
