// The route monitor: one task for the life of the process. Every 15 seconds it looks at
// the machines that have entry forwarders; it notices a change of the host's own network
// (then every forwarder starts again from its first upstream and every core re-tests its
// routes), counts drops (a forwarder that lost every entry, a core whose route stopped
// answering, a machine VPN that left "up") for the network watcher, adds up connected time
// for the daily statistics, and brings back a route core whose supervisor gave up, with a
// growing pause between attempts and one log line per change of outcome.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "aio.hpp"
#include "monitor.hpp"
#include "pexil/api/calls.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::net {

bool ReviveBackoff::attempted(std::chrono::steady_clock::time_point now) {
  ++attempts;
  last_attempt = now;
  next_try = now + wait();
  return attempts == 1;
}

std::chrono::seconds ReviveBackoff::wait() const {
  if (attempts == 0) return std::chrono::seconds(0);
  auto w = kFirst;
  for (std::uint32_t i = 1; i < attempts && w < kCap; ++i) w *= 2;
  return w < kCap ? w : kCap;
}

bool ReviveBackoff::log_once(const std::string& line) {
  if (line == last_logged) return false;
  last_logged = line;
  return true;
}

void ReviveBackoff::settle(std::chrono::steady_clock::time_point now) {
  if (attempts > 0 && now - last_attempt >= kCap) *this = ReviveBackoff{};
}

std::optional<ReviveBackoff> Net::revive_state(std::string_view id) const {
  auto& ms = *monitor_;
  std::lock_guard<std::mutex> l(ms.mu);
  auto it = ms.revive.find(std::string(id));
  if (it == ms.revive.end()) return std::nullopt;
  return it->second;
}

namespace {

// The host's address for outbound traffic: a UDP socket "connected" to a public resolver
// sends nothing, yet the system picks the local address it would use.
std::string local_address() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, std::string(kPublicDns1).c_str(), &to.sin_addr);
  std::string out;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    char buf[INET_ADDRSTRLEN] = {};
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len) == 0 &&
        ::inet_ntop(AF_INET, &me.sin_addr, buf, sizeof buf))
      out = buf;
  }
  return out;
}

template <class T>
std::string opt_text(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

rt::Task<Net::Monitor::Snapshot> Net::Monitor::take_snapshot(Adapter adapter) {
  Snapshot s;
  s.local = co_await rt::blocking([] { return local_address(); });
  auto a = adapter.index();
  s.adapter = co_await std::move(a);
  auto p = system_proxy_address();
  s.proxy_port = co_await std::move(p);
  co_return s;
}

rt::Task<void> Net::Monitor::network_check(Net& net) {
  auto& ms = *net.monitor_;
  const Snapshot now = co_await take_snapshot(net.adapter());
  std::optional<Snapshot> before;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    before = ms.previous;
    ms.previous = now;
  }
  if (!before || *before == now) co_return;
  std::vector<std::string> changes;
  if (before->local != now.local)
    changes.push_back(
        fmt::format("本机地址 {} → {}", mask_local_address(before->local), mask_local_address(now.local)));
  if (before->adapter != now.adapter)
    changes.push_back(fmt::format("物理网卡 {} → {}", opt_text(before->adapter), opt_text(now.adapter)));
  if (before->proxy_port != now.proxy_port)
    changes.push_back(fmt::format("系统代理端口 {} → {}", opt_text(before->proxy_port), opt_text(now.proxy_port)));
  std::string joined;
  for (const auto& c : changes) joined += (joined.empty() ? "" : "，") + c;
  co_await net.forwarders_.reset_paths();
  // Logged once the entries start again from their first path, before the routes' new tests
  // it announces, whose lines follow it.
  log::warn("net", fmt::format("本机网络变了（{}）：马上重测线路，入口从头试直连", joined));
  co_await net.cores_.wake_all();
}

namespace {

// The machine's core as the revival sees it: alive, given up (with what to start it again
// with), or no entry; and which entry it is (0: none).
struct CoreLook {
  bool alive = false;
  std::optional<DeadCore> dead;
  std::uint64_t serial = 0;
};

rt::Task<CoreLook> look_at_core(Cores& cores, std::string id) {
  auto got = cores.record(std::move(id));
  const auto rec = co_await std::move(got);
  CoreLook look;
  if (!rec) co_return look;
  look.serial = rec->serial;
  const auto st = rec->status->copy();
  if (rec->alive())
    look.alive = true;
  else
    look.dead = DeadCore{rec->params, st.pin};
  co_return look;
}

}  // namespace

rt::Task<void> Net::Monitor::revive_core(Net& net, std::string id, app::VmEntry vm) {
  auto& ms = *net.monitor_;
  app::AppState& app = net.state_;
  // A long operation (start, reset, ...) or a command (airport_switch) may replace the core
  // at any moment: the revival is judged again after each wait, and last under the
  // machine's gate together with the start itself.
  auto no_operation = [&app] { return !app.op_lock.is_locked(); };
  if (!no_operation()) co_return;
  auto lq = look_at_core(net.cores_, id);
  const auto look = co_await std::move(lq);
  const auto now = clock().now();
  DeadCore target;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    auto& b = ms.revive[id];
    if (look.alive) {
      b.pending.reset();
      b.settle(now);
      co_return;
    }
    // A failed start leaves no entry behind: the parameters seen last are tried again.
    if (look.dead) b.pending = *look.dead;
    if (!b.pending || !b.due(now)) co_return;
    target = *b.pending;
  }

  auto find = net.core_program_.find(app::resource_dir());
  auto core_path = co_await std::move(find);
  auto again_q = look_at_core(net.cores_, id);
  const auto again = co_await std::move(again_q);
  if (!no_operation() || again.serial != look.serial) co_return;  // someone else acted meanwhile
  Status outcome;
  if (!core_path) {
    outcome = fail(std::string(no_core_error().message()));  // logged, not shown
  } else {
    auto start = net.cores_.revive(id, std::move(*core_path), target.params, target.pin, look.serial, no_operation);
    auto started = co_await std::move(start);
    if (started && !*started) co_return;  // stood down: the entry changed or an operation began
    if (!started) {
      outcome = fail(started.error());
    } else {
      // The machine may have stopped meanwhile (its forwarder is gone): no core for it.
      auto still = net.forwarders_.info(id);
      if (!co_await std::move(still)) {
        auto stop = net.cores_.stop_if(id, (*started)->serial);
        co_await std::move(stop);
        co_return;
      }
    }
  }
  std::string line;
  bool log_it = false;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    auto& b = ms.revive[id];
    b.attempted(now);
    if (outcome) b.pending.reset();
    line = outcome ? fmt::format("「{}」的内核停了，已重新启动", vm.name)
                   : fmt::format("「{}」的内核停了，重新启动没有成功（{} 秒后再试）：{}", vm.name, b.wait().count(),
                                 outcome.error().chain());
    // The pause in the text grows with every attempt; a repeat is judged without it.
    log_it = b.log_once(outcome ? line : outcome.error().chain());
  }
  if (!log_it) co_return;
  if (outcome)
    log::info("core", line);
  else
    log::warn("core", line);
}

namespace {

std::string_view route_reason(std::string_view route) {
  if (route == kAirport) return "route_airport";
  if (route == kExitRelay) return "route_relay";
  if (route == kRealityAlt) return "route_alt";
  return "route_reality";
}

}  // namespace

// A forwarder (whose accept task still runs) that wrote a new outage warning since the last
// cycle lost every entry.
rt::Task<void> Net::Monitor::forwarder_drops(Net& net, app::AppHandle* handle, std::vector<std::string> keys) {
  auto& ms = *net.monitor_;
  for (const auto& key : keys) {
    auto q = net.forwarders_.running_state(key);
    const auto st = co_await std::move(q);
    if (!st) continue;
    const std::uint64_t outages = st->outages.load();
    bool dropped = false;
    {
      std::lock_guard<std::mutex> l(ms.mu);
      auto [it, fresh] = ms.outages.try_emplace(key, outages);
      if (!fresh) {
        dropped = it->second < outages;
        it->second = outages;
      }
    }
    if (!dropped) continue;
    const std::string id = key.substr(0, key.find('#'));
    const std::string reason = key.ends_with("#relay") ? std::string("relay") : "gw_" + st->last_failure.copy();
    auto op = net.sinks_.drop(handle, id, reason);
    co_await std::move(op);
  }
}

// The route core's last test: true turning to false is a drop of that route.
rt::Task<void> Net::Monitor::route_drop(Net& net, app::AppHandle* handle, std::string id) {
  auto& ms = *net.monitor_;
  auto q = net.cores_.info(id);
  const auto st = co_await std::move(q);
  std::optional<std::string> reason;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    if (!st || st->error || !st->ok) {
      ms.route_ok.erase(id);
    } else {
      auto it = ms.route_ok.find(id);
      if (it != ms.route_ok.end() && it->second && !*st->ok) reason = std::string(route_reason(st->route));
      ms.route_ok[id] = *st->ok;
    }
  }
  if (!reason) co_return;
  auto op = net.sinks_.drop(handle, id, *reason);
  co_await std::move(op);
}

// The machine's VPN state; returns whether it is "up". A state read while a long operation
// runs (start, stop, reset, update) is forgotten rather than counted.
rt::Task<bool> Net::Monitor::vpn_drop(Net& net, app::AppHandle* handle, std::string id, std::string machine, bool busy) {
  auto& ms = *net.monitor_;
  std::string vpn_key = "/pexil/status/vpn";
  auto q = net.vbox_.guest_property(machine, std::move(vpn_key));
  const auto got = co_await std::move(q);
  const std::string vpn = got.value_or(std::string());
  bool dropped = false;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    if (busy || vpn.empty()) {
      ms.vpn.erase(id);
    } else {
      auto it = ms.vpn.find(id);
      dropped = it != ms.vpn.end() && it->second == "up" && vpn != "up";
      ms.vpn[id] = vpn;
    }
  }
  if (dropped) {
    auto counted = net.sinks_.daily(DailyCount::VpnDropped);
    (void)co_await std::move(counted);
    std::string error_key = "/pexil/status/last_error";
    auto eq = net.vbox_.guest_property(machine, std::move(error_key));
    const auto last_error = co_await std::move(eq);
    std::string reason = failure_code(last_error.value_or(std::string()));
    if (reason.empty()) reason = "vpn_down";
    auto op = net.sinks_.drop(handle, id, reason);
    co_await std::move(op);
  }
  co_return vpn == "up";
}

// Every twentieth cycle: is the airport node each machine's core uses still offered?
rt::Task<void> Net::Monitor::airport_check(Net& net, app::AppHandle* handle) {
  auto got = co_await net.api_.current_session();
  if (!got) co_return;
  api::SessionPtr session = *got;
  const app::State s = net.store_.state();
  auto kq = net.forwarders_.keys();
  const auto keys = co_await std::move(kq);
  for (const auto& id : keys) {
    if (id.find('#') != std::string::npos) continue;
    auto q = net.cores_.info(id);
    const auto st = co_await std::move(q);
    const app::VmEntry* vm = app::find_vm(s.vms, id);
    const bool on_airport = st && !st->error && st->route == kAirport && st->air_index;
    if (!on_airport || !vm) {
      net.airport_gone_.lock()->erase(id);
      continue;
    }
    auto fetch = api::device_airport(session, vm->device_id);
    auto nodes = co_await std::move(fetch);
    if (!nodes) continue;
    bool listed = nodes->empty();
    for (const auto& n : *nodes) listed = listed || n.id == *st->air_index;
    if (listed) {
      net.airport_gone_.lock()->erase(id);
      continue;
    }
    const bool fresh = net.airport_gone_.lock()->insert(id).second;
    if (!fresh) continue;
    // "已提示用户" once the page has been told.
    if (handle) handle->emit("net-unstable", json::Value(id));
    log::warn("core", fmt::format("「{}」正在用的机场节点已经不在订阅里了（后台现在有 {} 个节点）：已提示用户换到新节点",
                                     vm->name, nodes->size()));
  }
}

rt::Task<void> Net::monitor_cycle(app::AppHandle* handle) {
  auto& ms = *monitor_;
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    n = ++ms.cycles;
  }
  if (n % 20 == 0) co_await Monitor::airport_check(*this, handle);
  auto kq = forwarders_.keys();
  const auto keys = co_await std::move(kq);
  if (keys.empty()) {
    std::lock_guard<std::mutex> l(ms.mu);
    ms.previous.reset();
    ms.revive.clear();
    ms.outages.clear();
    ms.vpn.clear();
    ms.route_ok.clear();
    co_return;
  }
  co_await Monitor::network_check(*this);

  std::vector<std::string> ids;
  for (const auto& k : keys)
    if (k.find('#') == std::string::npos) ids.push_back(k);
  auto listed = [](const std::vector<std::string>& in, const std::string& k) {
    return std::find(in.begin(), in.end(), k) != in.end();
  };
  {
    std::lock_guard<std::mutex> l(ms.mu);
    std::erase_if(ms.outages, [&](const auto& e) { return !listed(keys, e.first); });
  }
  co_await Monitor::forwarder_drops(*this, handle, keys);

  const bool busy = state_.op_lock.is_locked();
  const bool vbox = vbox_.installed();
  const app::State s = store_.state();
  bool any_up = false;
  for (const auto& id : ids) {
    co_await Monitor::route_drop(*this, handle, id);
    const app::VmEntry* vm = app::find_vm(s.vms, id);
    if (!vbox || !vm) continue;
    auto one = Monitor::vpn_drop(*this, handle, id, vm->machine, busy);
    if (co_await std::move(one)) any_up = true;
  }
  bool day_closed = false;
  if (any_up) {
    auto counted = sinks_.daily(DailyCount::VpnUpCycle);
    day_closed = co_await std::move(counted);
  }
  if (day_closed) {
    auto got = co_await api_.current_session();
    if (got) {
      auto up = sinks_.upload(*got);
      co_await std::move(up);
    }
  }
  {
    std::lock_guard<std::mutex> l(ms.mu);
    std::erase_if(ms.vpn, [&](const auto& e) { return !listed(ids, e.first); });
    std::erase_if(ms.route_ok, [&](const auto& e) { return !listed(ids, e.first); });
    std::erase_if(ms.revive, [&](const auto& e) { return !listed(ids, e.first); });
  }

  for (const auto& id : ids) {
    const app::VmEntry* vm = app::find_vm(s.vms, id);
    if (!vm || vm->core_port == 0) continue;
    auto one = Monitor::revive_core(*this, id, *vm);
    co_await std::move(one);
  }
}

std::string failure_code(std::string_view text) {
  const auto t = text::trim_unicode(text);
  auto code = text::to_lower_ascii(text::trim_unicode(t.substr(0, t.find(':'))));
  if (code.empty() || code.size() > 32) return {};
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || c == '_')) return {};
  return code;
}

std::string mask_local_address(std::string_view addr) {
  if (addr.empty()) return "无";
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = addr.find('.', start);
    parts.push_back(addr.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 4) return "IPv6";
  return fmt::format("{}.{}.x.x", parts[0], parts[1]);
}

rt::Task<void> Net::run_monitor(app::AppHandle* handle) {
  // A fixed schedule whose first tick is at once; ticks a long cycle missed follow at once.
  auto next = clock().now();
  for (;;) {
    co_await monitor_cycle(handle);
    next += kMonitorPeriod;
    const auto now = clock().now();
    if (next > now) co_await sleep_for(next - now);
  }
}

}  // namespace pexil::net
