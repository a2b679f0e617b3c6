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

#include "pexil/api/calls.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/state_async.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/net/routes.hpp"
#include "pexil/net/startup.hpp"
#include "pexil/virtualbox/install.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

#include "aio.hpp"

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

namespace {

struct Snapshot {
  std::string local;
  std::optional<std::uint32_t> adapter;
  std::optional<std::uint16_t> proxy_port;
  bool operator==(const Snapshot&) const = default;
};

struct MonitorState {
  std::mutex mu;
  std::uint64_t cycles = 0;
  std::optional<Snapshot> previous;
  std::map<std::string, ReviveBackoff> revive;
  // Last seen values: outage count per forwarder key, VPN state and route test per machine.
  std::map<std::string, std::uint64_t> outages;
  std::map<std::string, std::string> vpn;
  std::map<std::string, bool> route_ok;
};

}  // namespace

std::optional<ReviveBackoff> revive_state(AppState& app, std::string_view id) {
  auto& ms = app.slot<MonitorState>();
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
  ::inet_pton(AF_INET, std::string(hostcore::kPublicDns1).c_str(), &to.sin_addr);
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

rt::Task<Snapshot> take_snapshot() {
  Snapshot s;
  s.local = co_await rt::blocking([] { return local_address(); });
  auto a = forward::physical_ifindex();
  s.adapter = co_await std::move(a);
  auto p = localproxy::system_proxy_address();
  s.proxy_port = co_await std::move(p);
  co_return s;
}

rt::Task<void> network_check(AppState& app, MonitorState& ms) {
  const Snapshot now = co_await take_snapshot();
  std::optional<Snapshot> before;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    before = ms.previous;
    ms.previous = now;
  }
  if (!before || *before == now) co_return;
  std::vector<std::string> changes;
  if (before->local != now.local)
    changes.push_back(fmt::format("本机地址 {} → {}", commands::mask_local_address(before->local),
                                  commands::mask_local_address(now.local)));
  if (before->adapter != now.adapter)
    changes.push_back(fmt::format("物理网卡 {} → {}", opt_text(before->adapter), opt_text(now.adapter)));
  if (before->proxy_port != now.proxy_port)
    changes.push_back(fmt::format("系统代理端口 {} → {}", opt_text(before->proxy_port), opt_text(now.proxy_port)));
  std::string joined;
  for (const auto& c : changes) joined += (joined.empty() ? "" : "，") + c;
  logbuf::warn("net", fmt::format("本机网络变了（{}）：马上重测线路，入口从头试直连", joined));
  co_await forward::reset_paths(app);
  auto table = co_await routes(app).cores.lock();
  for (auto& [id, rec] : *table)
    if (rec && rec->wake) rec->wake->give();
}

// The machine's core as the revival sees it: alive, given up (with what to start it again
// with), or no entry; and which entry it is (0: none).
struct CoreLook {
  bool alive = false;
  std::optional<DeadCore> dead;
  std::uint64_t serial = 0;
};

rt::Task<CoreLook> look_at_core(AppState& app, std::string id) {
  auto table = co_await routes(app).cores.lock();
  auto it = table->find(id);
  CoreLook look;
  if (it == table->end() || !it->second) co_return look;
  const auto& rec = *it->second;
  look.serial = rec.serial;
  const auto st = rec.status->copy();
  if (!rec.task->finished() && !st.error) look.alive = true;
  else look.dead = DeadCore{rec.params, st.pin};
  co_return look;
}

rt::Task<void> revive(AppState& app, MonitorState& ms, const std::string& id, const VmEntry& vm) {
  // A long operation (start, reset, ...) or a command (airport_switch) may replace the core
  // at any moment: the revival is judged again after each wait, and last under the
  // machine's gate together with the start itself.
  auto no_operation = [&app] { return !app.op_lock.is_locked(); };
  if (!no_operation()) co_return;
  auto lq = look_at_core(app, id);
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

  auto find = hostcore::find_builtin_core(virtualbox::resource_dir());
  auto core_path = co_await std::move(find);
  auto again_q = look_at_core(app, id);
  const auto again = co_await std::move(again_q);
  if (!no_operation() || again.serial != look.serial) co_return;  // someone else acted meanwhile
  Status outcome;
  if (!core_path) {
    outcome = fail("没有可用的内置内核");
  } else {
    auto start = revive_vm_core(app, id, std::move(*core_path), target.params, target.pin, look.serial, no_operation);
    auto started = co_await std::move(start);
    if (started && !*started) co_return;  // stood down: the entry changed or an operation began
    if (!started) {
      outcome = fail(started.error());
    } else {
      // The machine may have stopped meanwhile (its forwarder is gone): no core for it.
      auto still = forward::forwarder_info(app, id);
      if (!co_await std::move(still)) {
        auto stop = stop_vm_core_if(app, id, (*started)->serial);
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
    logbuf::info("core", line);
  else
    logbuf::warn("core", line);
}

rt::Task<void> report_drop(app::AppHandle* handle, AppState& app, std::string id, std::string reason) {
  auto op = monitor_sinks().drop(handle, app, std::move(id), std::move(reason));
  co_await std::move(op);
}

// The outage count and last failure kind of a forwarder whose accept task still runs.
rt::Task<std::optional<std::pair<std::uint64_t, std::string>>> outage_of(AppState& app, std::string key) {
  std::shared_ptr<forward::ForwarderState> st;
  {
    auto table = co_await routes(app).forwarders.lock();
    auto it = table->find(key);
    if (it == table->end() || !it->second || !it->second->task || it->second->task->finished()) co_return std::nullopt;
    st = it->second->state;
  }
  if (!st) co_return std::nullopt;
  co_return std::pair{st->outages.load(), st->last_failure.copy()};
}

std::string_view route_reason(std::string_view route) {
  if (route == hostcore::kAirport) return "route_airport";
  if (route == hostcore::kExitRelay) return "route_relay";
  if (route == hostcore::kRealityAlt) return "route_alt";
  return "route_reality";
}

// A forwarder that wrote a new outage warning since the last cycle lost every entry.
rt::Task<void> forwarder_drops(AppState& app, app::AppHandle* handle, MonitorState& ms,
                               const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    auto q = outage_of(app, key);
    const auto seen = co_await std::move(q);
    if (!seen) continue;
    bool dropped = false;
    {
      std::lock_guard<std::mutex> l(ms.mu);
      auto [it, fresh] = ms.outages.try_emplace(key, seen->first);
      if (!fresh) {
        dropped = it->second < seen->first;
        it->second = seen->first;
      }
    }
    if (!dropped) continue;
    const std::string id = key.substr(0, key.find('#'));
    const std::string reason = key.ends_with("#relay") ? std::string("relay") : "gw_" + seen->second;
    auto op = report_drop(handle, app, id, reason);
    co_await std::move(op);
  }
}

// The route core's last test: true turning to false is a drop of that route.
rt::Task<void> route_drop(AppState& app, app::AppHandle* handle, MonitorState& ms, const std::string& id) {
  auto q = hostcore::core_info(app, id);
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
  auto op = report_drop(handle, app, id, *reason);
  co_await std::move(op);
}

// The machine's VPN state; returns whether it is "up". A state read while a long operation
// runs (start, stop, reset, update) is forgotten rather than counted.
rt::Task<bool> vpn_drop(AppState& app, app::AppHandle* handle, MonitorState& ms, const std::string& id,
                        const std::filesystem::path& vbox, std::string machine, bool busy) {
  auto q = virtualbox::get_guest_property(vbox, machine, "/pexil/status/vpn");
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
    auto counted = monitor_sinks().daily(DailyCount::VpnDropped);
    (void)co_await std::move(counted);
    auto eq = virtualbox::get_guest_property(vbox, machine, "/pexil/status/last_error");
    const auto last_error = co_await std::move(eq);
    std::string reason = commands::failure_code(last_error.value_or(std::string()));
    if (reason.empty()) reason = "vpn_down";
    auto op = report_drop(handle, app, id, reason);
    co_await std::move(op);
  }
  co_return vpn == "up";
}

// Every twentieth cycle: is the airport node each machine's core uses still offered?
rt::Task<void> airport_check(AppState& app, app::AppHandle* handle) {
  auto got = co_await api::current_session(app);
  if (!got) co_return;
  api::SessionPtr session = *got;
  const State s = co_await commands::load_state_async();
  auto kq = forward::forwarder_keys(app);
  const auto keys = co_await std::move(kq);
  for (const auto& id : keys) {
    if (id.find('#') != std::string::npos) continue;
    auto q = hostcore::core_info(app, id);
    const auto st = co_await std::move(q);
    const VmEntry* vm = commands::find_vm(s.vms, id);
    const bool on_airport = st && !st->error && st->route == hostcore::kAirport && st->air_index;
    if (!on_airport || !vm) {
      routes(app).airport_gone.lock()->erase(id);
      continue;
    }
    auto fetch = api::device_airport(session, vm->device_id);
    auto nodes = co_await std::move(fetch);
    if (!nodes) continue;
    bool listed = nodes->empty();
    for (const auto& n : *nodes) listed = listed || n.id == *st->air_index;
    if (listed) {
      routes(app).airport_gone.lock()->erase(id);
      continue;
    }
    const bool fresh = routes(app).airport_gone.lock()->insert(id).second;
    if (!fresh) continue;
    logbuf::warn("core", fmt::format("「{}」正在用的机场节点已经不在订阅里了（后台现在有 {} 个节点）：已提示用户换到新节点",
                                     vm->name, nodes->size()));
    if (handle) handle->emit("net-unstable", json::Value(id));
  }
}

}  // namespace

rt::Task<void> monitor_cycle(AppState& app, app::AppHandle* handle) {
  auto& ms = app.slot<MonitorState>();
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> l(ms.mu);
    n = ++ms.cycles;
  }
  if (n % 20 == 0) co_await airport_check(app, handle);
  auto kq = forward::forwarder_keys(app);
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
  co_await network_check(app, ms);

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
  co_await forwarder_drops(app, handle, ms, keys);

  const bool busy = app.op_lock.is_locked();
  const auto vbox = virtualbox::vboxmanage_path();
  const State s = co_await commands::load_state_async();
  bool any_up = false;
  for (const auto& id : ids) {
    co_await route_drop(app, handle, ms, id);
    const VmEntry* vm = commands::find_vm(s.vms, id);
    if (!vbox || !vm) continue;
    auto one = vpn_drop(app, handle, ms, id, *vbox, vm->machine, busy);
    if (co_await std::move(one)) any_up = true;
  }
  bool day_closed = false;
  if (any_up) {
    auto counted = monitor_sinks().daily(DailyCount::VpnUpCycle);
    day_closed = co_await std::move(counted);
  }
  if (day_closed) {
    auto got = co_await api::current_session(app);
    if (got) {
      auto up = monitor_sinks().upload(*got);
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
    const VmEntry* vm = commands::find_vm(s.vms, id);
    if (!vm || vm->core_port == 0) continue;
    const VmEntry copy = *vm;
    auto one = revive(app, ms, id, copy);
    co_await std::move(one);
  }
}

}  // namespace pexil::net

namespace pexil::commands {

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

rt::Task<void> net_route_monitor(app::AppHandle* handle, AppState& state) {
  AppState* app = &state;
  // A fixed schedule whose first tick is at once; ticks a long cycle missed follow at once.
  auto next = clock().now();
  for (;;) {
    co_await net::monitor_cycle(*app, handle);
    next += net::kMonitorPeriod;
    const auto now = clock().now();
    if (next > now) co_await sleep_for(next - now);
  }
}

}  // namespace pexil::commands
