// The LAN tunnel session of one machine: one SSH connection at a time with a remote forward
// per enabled LAN service, each forwarded channel relayed to its target on this computer.
#include "pexil/net/lantunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "aio.hpp"
#include "lantunnel_shared.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"

namespace pexil::net {

using asio::ip::tcp;
using asio::experimental::as_tuple;
using SteadyClock = std::chrono::steady_clock;
using Shared = LanTunnels::Shared;

// A service's reason while its machine's SSH is not there yet.
constexpr std::string_view kWaitingSsh = "等虚拟机启动、连上它的 ssh";

void Shared::set_status(std::string_view id, std::string_view svc, std::string_view status, std::string_view why,
                        std::string_view cause) {
  std::lock_guard lk(status_mu);
  statuses[fmt::format("{}/{}", id, svc)] = {std::string(status), std::string(why), std::string(cause)};
}

bool Shared::wanted(std::string_view id) const {
  const auto state = store.state();
  const auto* vm = app::find_vm(state.vms, id);
  return vm && std::any_of(vm->lan.begin(), vm->lan.end(), [](const app::LanService& s) { return s.enabled; });
}

std::optional<TunnelInfo> Shared::connection_info(std::string_view id) const {
  const auto state = store.state();
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return std::nullopt;
  TunnelInfo t;
  for (const auto& s : vm->lan)
    if (s.enabled) t.services.push_back(s);
  if (t.services.empty()) return std::nullopt;
  t.machine = vm->machine;
  t.password = hostx::vm_password(state, id);
  t.ssh_port = vm->ssh_port;
  return t;
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string pending_reason(bool machine_running, const app::LanService& svc) {
  if (!machine_running) return std::string(kWaitingSsh);
  return fmt::format("正在通过 ssh 请虚拟机在 127.0.0.1:{} 监听，再从这台电脑试连 {}", svc.vm_port,
                     format_host_port(svc.host, svc.port));
}

namespace {

std::string target_of(const app::LanService& s) { return format_host_port(s.host, s.port); }

std::string ok_reason(const app::LanService& s) { return fmt::format("虚拟机 127.0.0.1:{} → {}", s.vm_port, target_of(s)); }

std::string unreachable_reason(const app::LanService& s, std::string_view err) {
  return fmt::format("这台电脑连不上 {}（{}）", target_of(s), err);
}

// A failed connection to a target: the system's text, and the cause the page words in its
// own language ("refused"; empty for any other), since that text is English on either page.
struct TargetFail {
  std::string cause;
  std::string text;
};
using TargetConn = std::expected<tcp::socket, TargetFail>;

TargetFail target_fail(const std::error_code& ec) {
  namespace e = asio::error;
  std::string cause;
  if (ec == e::connection_refused) cause = "refused";
  else if (ec == e::timed_out) cause = "timeout";
  else if (ec == e::host_unreachable || ec == e::network_unreachable) cause = "no_route";
  else if (ec == e::host_not_found || ec == e::host_not_found_try_again || ec == e::no_data) cause = "no_host";
  else if (ec == e::connection_reset || ec == e::connection_aborted) cause = "reset";
  return {std::move(cause), ec.message()};
}

// The forwards one connection holds: vm_port → the service the machine accepted.
struct ForwardMap {
  std::mutex mu;
  std::map<std::uint16_t, app::LanService> m;
};

struct RetryState {
  std::string last_error;
  std::optional<SteadyClock::time_point> retry_at;
  std::uint32_t failures = 0;
};
using RetryTable = std::map<std::string, RetryState>;

rt::Task<TargetConn> connect_any(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), as_tuple(asio::use_awaitable));
  if (rec) co_return std::unexpected(target_fail(rec));
  std::error_code last = asio::error::host_not_found;
  for (const auto& r : results) {
    tcp::socket s(ex);
    auto [cec] = co_await s.async_connect(r.endpoint(), as_tuple(asio::use_awaitable));
    if (!cec) co_return std::move(s);
    last = cec;
  }
  co_return std::unexpected(target_fail(last));
}

// A TCP stream to the service's target within the time limit ("超时" when it passes).
rt::Task<TargetConn> connect_target(app::LanService svc, std::chrono::milliseconds limit) {
  auto op = connect_any(svc.host, svc.port);
  auto r = co_await aio::within(std::move(op), SteadyClock::duration(limit));
  if (!r) co_return std::unexpected(TargetFail{"timeout", "超时"});
  co_return std::move(*r);
}

rt::Task<void> probe_service(std::shared_ptr<Shared> sh, std::string id, app::LanService svc) {
  auto r = co_await connect_target(svc, sh->timing.target_limit);
  if (r)
    sh->set_status(id, svc.id, "ok", ok_reason(svc));
  else
    sh->set_status(id, svc.id, "unreachable", unreachable_reason(svc, r.error().text), r.error().cause);
}

rt::Task<void> probe_all(std::shared_ptr<Shared> sh, std::string id, std::vector<app::LanService> list) {
  for (auto& s : list) {
    auto one = probe_service(sh, id, std::move(s));
    co_await std::move(one);
  }
}

// Serves one forwarded channel as a task of its own: connects to the target, then hands the
// stream to the connection, which moves the bytes between it and the channel itself.
rt::Task<void> lan_forward_connection(std::shared_ptr<Shared> sh, std::string id, app::LanService svc,
                                      hostx::ForwardHandler::HandOver later) {
  // The channel is closed whatever ends this task early.
  struct Once {
    hostx::ForwardHandler::HandOver give;
    ~Once() {
      if (give) give(-1);
    }
  } once{std::move(later)};
  auto r = co_await connect_target(svc, sh->timing.target_limit);
  if (!r) {
    const auto& err = r.error().text;
    sh->set_status(id, svc.id, "unreachable", unreachable_reason(svc, err), r.error().cause);
    log::warn("lan", fmt::format("内网服务「{}」：这台电脑连不上 {}:{}（{}）", svc.name, svc.host, svc.port, err));
    co_return;
  }
  sh->set_status(id, svc.id, "ok", ok_reason(svc));
  tcp::socket target = std::move(*r);
  std::error_code ec;
  target.set_option(tcp::no_delay(true), ec);
  int fd = target.release(ec);
  if (ec) co_return;
  auto give = std::move(once.give);
  once.give = nullptr;
  give(fd);
}

// The connection's side of the forwards: a channel for a port the map holds gets its target
// from a task of its own; any other is closed.
class LanHandler final : public hostx::ForwardHandler {
 public:
  LanHandler(std::shared_ptr<Shared> sh, std::string id, std::shared_ptr<ForwardMap> map)
      : sh_(std::move(sh)), id_(std::move(id)), map_(std::move(map)) {}
  int open_later(std::uint16_t port, HandOver later) override {
    std::optional<app::LanService> svc;
    {
      std::lock_guard lk(map_->mu);
      if (auto it = map_->m.find(port); it != map_->m.end()) svc = it->second;
    }
    if (!svc) return -1;
    rt::spawn(lan_forward_connection(sh_, id_, std::move(*svc), std::move(later)));
    return kLater;
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::string id_;
  std::shared_ptr<ForwardMap> map_;
};

// Brings the connection's forwards in line with the desired services.
void reconcile(const std::shared_ptr<Shared>& sh, const std::string& id, hostx::VmConnection& conn, ForwardMap& map,
               RetryTable& retries, const std::vector<app::LanService>& desired) {
  std::erase_if(retries, [&](const auto& kv) {
    return std::none_of(desired.begin(), desired.end(), [&](const app::LanService& s) { return s.id == kv.first; });
  });
  std::vector<app::LanService> held;
  {
    std::lock_guard lk(map.mu);
    for (const auto& [port, s] : map.m) held.push_back(s);
  }
  for (const auto& s : held) {
    if (std::find(desired.begin(), desired.end(), s) != desired.end()) continue;
    {
      std::lock_guard lk(map.mu);
      map.m.erase(s.vm_port);
    }
    conn.cancel_listen(s.vm_port);
  }
  for (const auto& s : desired) {
    {
      std::lock_guard lk(map.mu);
      if (map.m.contains(s.vm_port)) continue;
    }
    if (auto it = retries.find(s.id); it != retries.end() && it->second.retry_at && *it->second.retry_at > SteadyClock::now())
      continue;
    auto granted = conn.listen(s.vm_port);
    if (granted) {
      retries.erase(s.id);
      {
        std::lock_guard lk(map.mu);
        map.m[s.vm_port] = s;
      }
      // Logged before the probe starts: a status of "ok" never shows ahead of its log line.
      log::info("lan", fmt::format("内网服务「{}」：虚拟机 127.0.0.1:{} → {}:{}", s.name, s.vm_port, s.host, s.port));
      rt::spawn(probe_service(sh, id, s));
      continue;
    }
    auto& st = retries[s.id];
    st.failures += 1;
    st.retry_at = SteadyClock::now() + retry_delay(sh->timing, st.failures);
    sh->set_status(
        id, s.id, "denied",
        fmt::format("虚拟机拒绝在 127.0.0.1:{} 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本",
                    s.vm_port));
    // Logged once the status says "denied".
    auto err = granted.error().chain();
    if (err != st.last_error) {
      log::warn("lan", fmt::format("内网服务「{}」：虚拟机端口 {} 转发失败：{}（之后按 3 秒起翻倍、最长 5 分钟重试，同样的错误不再记）",
                                      s.name, s.vm_port, err));
      st.last_error = err;
    }
  }
}

// One connection (blocking, on a thread of its own): nothing when it was ended on purpose,
// else the error that ended it.
Status one_connection(const std::shared_ptr<Shared>& sh, const std::string& id, const TunnelInfo& info,
                      RetryTable& retries) {
  auto map = std::make_shared<ForwardMap>();
  hostx::VmConnInfo ci;
  ci.machine = info.machine;
  ci.password = info.password;
  ci.ssh_port = info.ssh_port;
  static constexpr hostx::ConnectTexts kTexts{"连接超时", "ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）"};
  auto conn = PEXIL_TRY(sh->connector.connect(id, ci, std::make_unique<LanHandler>(sh, id, map), kTexts));
  log::info("lan", "内网服务：已连上虚拟机的 ssh");
  auto last_probe = SteadyClock::now() - sh->timing.probe_every;
  bool first_pass = true;
  for (;;) {
    auto cur = sh->connection_info(id);
    if (!cur) {
      conn->disconnect();
      return {};
    }
    if (!first_pass) {
      bool none;
      {
        std::lock_guard lk(map->mu);
        none = map->m.empty();
      }
      auto now = SteadyClock::now();
      bool due = std::any_of(retries.begin(), retries.end(),
                             [&](const auto& kv) { return kv.second.retry_at && *kv.second.retry_at <= now; });
      // No forward holds this connection: the retry goes over a fresh one.
      if (none && due) {
        conn->disconnect();
        return {};
      }
    } else {
      for (auto& [sid, st] : retries) st.retry_at.reset();
    }
    first_pass = false;
    reconcile(sh, id, *conn, *map, retries, cur->services);
    if (SteadyClock::now() - last_probe >= sh->timing.probe_every) {
      last_probe = SteadyClock::now();
      std::vector<app::LanService> list;
      {
        std::lock_guard lk(map->mu);
        for (const auto& [port, s] : map->m) list.push_back(s);
      }
      // Probes run beside the connection, so relayed data never waits for them.
      if (!list.empty()) rt::spawn(probe_all(sh, id, std::move(list)));
    }
    if (!conn->serve_for(sh->timing.tick)) return fail("ssh 连接断开");
  }
}

// The session of one machine: runs until the machine has no enabled LAN service.
rt::Task<void> lan_tunnel_session(std::shared_ptr<Shared> sh, std::string id) {
  std::string last_error;
  auto retries = std::make_shared<RetryTable>();  // lives across connections
  for (;;) {
    // Read before the round looks whether the machine runs: a start that ends after that
    // look cuts the round's pause short.
    const auto starts = sh->connector.starts_ended(id);
    // The credential store (which may wait on an unlock prompt) is read on the blocking pool.
    auto read = [sh, id] { return sh->connection_info(id); };
    auto info = co_await rt::blocking(std::move(read));
    if (!info) {
      std::lock_guard lk(sh->tunnels_mu);
      if (sh->wanted(id)) continue;  // a command enabled one meanwhile
      sh->tunnels.erase(id);
      std::lock_guard lk2(sh->status_mu);
      auto prefix = fmt::format("{}/", id);
      std::erase_if(sh->statuses, [&](const auto& kv) { return kv.first.starts_with(prefix); });
      co_return;
    }
    bool ready = false;
    if (info->ssh_port != 0 && !info->password.empty()) {
      auto machine = info->machine;
      ready = co_await sh->connector.vm_is_running(std::move(machine));
    }
    if (!ready) {
      for (const auto& s : info->services) sh->set_status(id, s.id, "waiting", "虚拟机没在运行");
      co_await sh->connector.pause(id, sh->timing.waiting_pause, starts, false);
      continue;
    }
    auto job = [sh, id, i = *info, retries] { return one_connection(sh, id, i, *retries); };
    auto r = co_await hostx::on_thread(sh->connector.threads(), std::move(job));
    if (!r && r.error().code() == hostx::kStartingCode) {
      // The boot has yet to hand the machine its password: the login waited for it.
      for (const auto& s : info->services) sh->set_status(id, s.id, "waiting", kWaitingSsh);
    } else if (!r) {
      auto text = r.error().chain();
      for (const auto& s : info->services)
        sh->set_status(id, s.id, "waiting", fmt::format("连不上虚拟机的 ssh：{}", text));
      if (text != last_error) {
        log::warn("lan", fmt::format("内网服务的 ssh 连接：{}", text));
        last_error = text;
      }
    } else {
      last_error.clear();
    }
    co_await sh->connector.pause(id, sh->timing.error_pause, starts, false);
  }
}

}  // namespace

std::chrono::milliseconds retry_delay(const LanTiming& timing, std::uint32_t failures) {
  auto shift = std::min<std::uint32_t>(failures == 0 ? 0 : failures - 1, 16);
  auto d = timing.retry_base * (std::int64_t{1} << shift);
  return std::min(d, timing.retry_base * 100);
}

LanTunnels::LanTunnels(app::Store& store, hostx::Connector& connector, LanTiming timing)
    : s_(std::make_shared<Shared>(store, connector, timing)) {}

std::optional<LanStatus> LanTunnels::stored_status(std::string_view key) const {
  std::lock_guard lk(s_->status_mu);
  auto it = s_->statuses.find(key);
  if (it == s_->statuses.end()) return std::nullopt;
  return it->second;
}

LanStatus LanTunnels::service_status(std::string_view id, const app::LanService& svc) const {
  if (!svc.enabled) return {"off", "", ""};
  if (auto s = stored_status(fmt::format("{}/{}", id, svc.id))) return *s;
  return {"waiting", pending_reason(false, svc), ""};
}

bool LanTunnels::session_running(std::string_view id) const {
  std::lock_guard lk(s_->tunnels_mu);
  return s_->tunnels.contains(id);
}

void LanTunnels::start(std::string_view id) {
  {
    std::lock_guard lk(s_->tunnels_mu);
    if (!s_->wanted(id) || !s_->tunnels.insert(std::string(id)).second) return;
  }
  rt::spawn(lan_tunnel_session(s_, std::string(id)));
}

}  // namespace pexil::net
