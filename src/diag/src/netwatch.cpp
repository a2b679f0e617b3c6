// The network watcher: drop times per machine and reason, the unstable notice, and the
// localisation that fills the notice's segment and proxy once the probes have run.
#include "pexil/diag/netwatch.hpp"

#include <fmt/format.h>

#include "diag_internal.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/tun.hpp"

namespace pexil::diag {

namespace {

using namespace std::chrono_literals;

// Drops the fraction, so 899.9 s counts as 899.
std::int64_t whole_secs(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Made, not dismissed, and at most 899 whole seconds old (a notice from the future is not).
bool is_current(const NetWatchEntry& e, Instant now) {
  return e.notice && !e.dismissed && e.notice->first <= now && whole_secs(now - e.notice->first) <= kShown.count();
}

}  // namespace

// Where the connection breaks, then the proxy situation, into the event and (while it is
// still current) the notice; the event is queued and uploaded.
rt::Task<void> locate_drop_in(Background bg, app::AppHandle* handle, std::string id, Event event,
                              std::optional<ProbeTarget> gateway) {
  // Runs as a spawned task after record_drop has returned, so it works on its own copies of id,
  // event and gateway. Each step needs the one before: the segment and route are found first, then
  // the environment is probed, and only then is the notice filled in.
  try {
    auto op = probe_segment_in(bg, id);
    event.seg = co_await std::move(op);
    if (!event.seg.empty()) log::info("net", fmt::format("补测断在哪一段：{}", failure_segment(event.seg)));
    // The route query blocks, so it runs away from the event loop.
    auto tq = rt::blocking([] { return platform::tun::default_routes(); });
    const auto tun_name = co_await std::move(tq);
    event.tun = tun_name ? sanitize_name(*tun_name) : std::string();
    const app::State st = bg.store->state();
    auto probe = probe_network_env(bg.sources, "up", std::move(gateway), tun_name, url_host_of(st.server_url));
    const auto env = co_await std::move(probe);
    log::info("netcheck", net_summary(env));
    net_event(event, env);
    // Must come after net_event, which receives the event together with the probe results. A named
    // proxy program wins over the tunnel's name.
    const std::string proxy = !event.proxy_app.empty() ? event.proxy_app : event.tun;

    bool announce = false;
    {
      auto& t = *bg.watch;
      // Held only for this block, which has no co_await, so the lock is never kept while the task
      // is suspended.
      std::lock_guard<std::mutex> l(t.mu);
      auto it = t.entries.find(id);
      // The notice is checked again because the probes take time, and it may have been dismissed
      // or have expired meanwhile. The event is queued either way.
      if (it != t.entries.end() && is_current(it->second, clock().now())) {
        it->second.notice->second.seg = event.seg;
        it->second.notice->second.proxy = proxy;
        announce = true;
      }
    }
    // Second signal for the same id, now that segment and proxy are filled in. It carries only the
    // id; the details are read through current_notice.
    if (announce && handle) handle->emit("net-unstable", json::Value(id));
    // Queued before the upload is tried, so the event is already in the queue if there is no
    // session.
    push_to(*bg.files, std::move(event));
    auto up = upload_in(bg);
    co_await std::move(up);
  } catch (...) {
    // The localisation only adds to a notice already shown.
  }
}

// The views point to string literals, so the result stays valid for the whole run. An unknown code
// gets the general text for a lost VPN.
std::string_view reason_text(std::string_view code) {
  static const std::map<std::string_view, std::string_view> texts{
      {"relay", "出口直连中转连不上"},
      {"gw_dns", "网关域名解析失败"},
      {"gw_reset", "到网关的连接被重置"},
      {"gw_proxy", "借道本机代理也连不上"},
      {"gw_other", "连不上网关"},
      {"gw_denied", "连接被本机安全软件拦截"},
      {"gw_timeout", "连网关超时"},
      {"gw_refused", "网关拒绝连接"},
      {"gw_unreachable", "本机网络不通"},
      {"route_reality", "主线路探测不通"},
      {"route_alt", "备用协议探测不通"},
      {"route_relay", "出口直连探测不通"},
      {"route_airport", "机场探测不通"},
      {"gateway_unreachable", "虚拟机连不上网关"},
      {"exit_unreachable", "虚拟机连不上出口"},
      {"singbox_failed", "虚拟机里的 VPN 程序出错"},
      {"config_incomplete", "VPN 配置不完整"},
  };
  auto it = texts.find(code);
  return it == texts.end() ? std::string_view("VPN 断开") : it->second;
}

// Counts the drop under its machine and reason, and makes a notice on the third within kWindow
// unless an earlier one is less than kQuiet old. Drops for different reasons are counted apart,
// but the quiet time covers the whole machine.
rt::Task<void> Diagnostics::record_drop(app::AppHandle* handle, std::string id, std::string reason) {
  try {
    std::string name = id;
    {
      const app::State s = store_.state();
      if (const auto* vm = app::find_vm(s.vms, id)) name = vm->name;
    }
    const auto text = reason_text(reason);
    log::info("net", fmt::format("「{}」中断一次：{}（{}）", name, text, reason));

    const auto now = clock().now();
    std::optional<UnstableNotice> made;
    {
      auto& t = *watch_;
      std::lock_guard<std::mutex> l(t.mu);
      auto& entry = t.entries[id];
      auto& times = entry.drops[reason];
      // Times later than now are kept, since now - at would be negative for them.
      std::erase_if(times, [&](Instant at) { return at <= now && now - at >= kWindow; });
      // Read before this drop is added: two earlier ones plus this one make three.
      const bool third = times.size() >= 2;
      times.push_back(now);
      // The times are not cleared after a notice, so later drops still pass the count and only
      // this check holds back a repeat.
      const bool quiet = !entry.notice || (entry.notice->first <= now && now - entry.notice->first >= kQuiet);
      if (third && quiet) {
        const auto oldest = times.front();
        const std::int64_t age = oldest <= now ? whole_secs(now - oldest) : -1;
        UnstableNotice n;
        n.reason = reason;
        n.count = static_cast<std::uint32_t>(times.size());
        // Rounds up to whole minutes, with at least 1: 61 s gives (61 + 59) / 60 = 2, and 0 s
        // gives 1. An oldest time in the future also gives 1.
        n.mins = age < 0 ? 1 : std::max<std::uint32_t>(1, static_cast<std::uint32_t>((age + 59) / 60));
        entry.notice = std::pair{now, n};
        // A new notice must show even if the previous one was dismissed.
        entry.dismissed = false;
        made = n;
      }
    }
    if (!made) co_return;
    // "已提示用户" once the page has been told.
    if (handle) handle->emit("net-unstable", json::Value(id));
    log::warn("net", fmt::format("「{}」{} 分钟内因为同一原因中断了 {} 次：{}（{}），已提示用户", name, made->mins,
                                    made->count, text, reason));
    // With diagnostics off the user still gets the notice; only the event and the probes are left
    // out.
    if (!diag_enabled()) co_return;

    auto ev = new_event("net_unstable", "NET_UNSTABLE");
    ev.agent_err = reason;
    ev.secs = std::uint64_t{made->mins} * 60;
    ev.timing = {{"drops", static_cast<std::int64_t>(made->count)}};
    auto facts = forwarder_facts(id, ev);
    // Finishes before ev is moved into the task below, as the call was given ev itself.
    co_await std::move(facts);
    // Stays empty when the machine is gone or has no upstream, and the localisation then runs
    // without a gateway.
    std::optional<ProbeTarget> gateway;
    {
      const app::State s = store_.state();
      if (const auto* vm = app::find_vm(s.vms, id))
        if (auto first = first_upstream(*vm)) gateway = ProbeTarget{first->host, first->sni, first->port};
    }
    // Spawned and not awaited, so the caller does not wait for the probes.
    rt::spawn(locate_drop_in(background(), handle, id, std::move(ev), std::move(gateway)));
  } catch (...) {
    // A drop report never fails the monitor.
  }
}

// Returns a copy made under the lock, with the notice's age in whole seconds, or nullopt once it
// is dismissed or too old.
std::optional<CurrentNotice> Diagnostics::current_notice(std::string_view id) {
  auto& t = *watch_;
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.entries.find(std::string(id));
  const auto now = clock().now();
  if (it == t.entries.end() || !is_current(it->second, now)) return std::nullopt;
  return CurrentNotice{it->second.notice->second, whole_secs(now - it->second.notice->first)};
}

// Only hides the notice. Its time and the drop times stay, so the quiet period still runs from the
// dismissed notice.
void Diagnostics::dismiss_unstable(std::string id) {
  auto& t = *watch_;
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.entries.find(id);
  if (it != t.entries.end()) it->second.dismissed = true;
}

Diagnostics::Diagnostics(app::Store& store, api::Service& api, net::Net& net, const virtualbox::Hypervisor& vbox)
    : Diagnostics(store, api, net, vbox, host_sources(api.settings(), net.adapter())) {}
Diagnostics::Diagnostics(app::Store& store, api::Service& api, net::Net& net, const virtualbox::Hypervisor& vbox,
                         Sources sources)
    : store_(store), api_(api), net_(net), vbox_(vbox), sources_(std::move(sources)),
      files_(std::make_shared<FilesState>()), watch_(std::make_shared<WatchTable>()) {}
Diagnostics::~Diagnostics() = default;

// Without a current session it returns at once and leaves the queue as it is.
rt::Task<void> upload_in(Background bg) {
  auto sq = bg.api->current_session();
  auto got = co_await std::move(sq);
  if (!got) co_return;
  auto up = upload_queue(bg.files, *got);
  co_await std::move(up);
}

// The queue state and watch table are shared, so a spawned task can use them after this object is
// gone. The store, service and network are plain pointers and must outlive every such task.
Background Diagnostics::background() const { return Background{files_, watch_, sources_, &store_, &api_, &net_}; }

}  // namespace pexil::diag
