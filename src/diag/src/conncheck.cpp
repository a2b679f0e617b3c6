// Report queries over the machine's routes (route code, last route test, forwarder paths),
// failure localisation and the net check task that completes a failure report's event.
#include <chrono>
#include <functional>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "diag_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/net.hpp"

namespace pexil::diag {

using namespace std::chrono_literals;

std::string error_code(std::string_view text) { return net::failure_code(text); }

// The order decides: a stopped machine comes first, then "up", which overrides an old error. The
// two named codes beat the plain VPN state, so "down" with "exit_unreachable" gives
// "exit_unreachable" and not "failed". Any other state gives an empty code.
std::string exit_code(bool running, std::string_view vpn, std::string_view last_error) {
  if (!running) return "vm_off";
  const auto v = text::trim_unicode(vpn);
  if (v == "up") return "up";
  const auto code = error_code(last_error);
  if (code == "exit_unreachable" || code == "gateway_unreachable") return code;
  if (v == "down" || v == "failed") return "failed";
  if (v == "connecting") return "connecting";
  return {};
}

// Takes the first entry that parses, which need not be the first in the list. The SNI comes from
// the machine, not from the entry.
std::optional<FirstUpstream> first_upstream(const app::VmEntry& vm) {
  for (const auto& entry : vm.fwd_upstreams)
    if (auto u = app::parse_upstream_entry(entry)) return FirstUpstream{u->host, vm.gw_sni, u->port};
  return std::nullopt;
}

// Without a core the answer depends on the forwarder alone. An error is tested before the route,
// so a failed core never reports the route it was set to. A route other than the three named ones
// counts as "core_reality".
std::string route_code_of(const std::optional<net::CoreStatus>& core, bool fwd_ready) {
  if (!core) return fwd_ready ? "e2e" : "";
  if (core->error) return "core_failed";
  if (core->route == net::kAirport) return "core_airport";
  if (core->route == net::kExitRelay) return "core_relay";
  if (core->route == net::kRealityAlt) return "core_alt";
  return "core_reality";
}

// No core, a core with an error and a core not yet tested all return the default state with
// `tested` unset, so callers can tell them from a failed test. The delay is capped at INT32_MAX
// before the cast to int.
RouteState route_state_of(const std::optional<net::CoreStatus>& core) {
  RouteState r;
  if (!core || core->error || !core->ok) return r;
  r.tested = true;
  r.passed = *core->ok;
  if (r.passed && core->delay_ms) r.delay_ms = static_cast<int>(std::min<std::uint32_t>(*core->delay_ms, INT32_MAX));
  return r;
}

// The stored state is consulted only when there is no core, as route_code_of ignores `fwd_ready`
// otherwise.
rt::Task<std::string> Diagnostics::route_code(std::string vm_id) {
  auto iq = net_.cores().info(vm_id);
  auto info = co_await std::move(iq);
  bool fwd_ready = false;
  if (!info) {
    const app::State st = store_.state();
    const auto* vm = app::find_vm(st.vms, vm_id);
    fwd_ready = vm && vm->fwd_ready;
  }
  co_return route_code_of(info, fwd_ready);
}

rt::Task<RouteState> Diagnostics::route_state(std::string vm_id) {
  auto iq = net_.cores().info(std::move(vm_id));
  auto info = co_await std::move(iq);
  co_return route_state_of(info);
}

// `ev` is held by reference across several suspensions, so the caller must keep it alive and await
// this task. Facts that cannot be read become zero or empty. `vm_id` is moved only in the last
// call, after the others have used it.
rt::Task<void> Diagnostics::forwarder_facts(std::string vm_id, Event& ev) {
  auto bq = net_.adapter().index();
  auto bound = co_await std::move(bq);
  ev.bypass = bound.has_value();
  auto sq = net_.forwarders().path_summary(vm_id);
  auto summary = co_await std::move(sq);
  ev.fwd_failed = summary ? summary->failed : 0;
  auto eq = net_.forwarders().failure_stats(vm_id);
  auto errors = co_await std::move(eq);
  ev.fwd_errors = errors.value_or(std::map<std::string, std::uint64_t>{});
  auto pq = route_paths(std::move(vm_id));
  ev.fwd_path = co_await std::move(pq);
}

// Keeps the machine's own path counts and adds one total for each of its "#alt" and "#relay"
// forwarders. Counts of 2 and 3 under "#alt" become alt=5; a total of zero adds no key.
rt::Task<std::map<std::string, std::uint64_t>> Diagnostics::route_paths(std::string vm_id) {
  auto oq = net_.forwarders().path_counts(vm_id);
  auto own = co_await std::move(oq);
  std::map<std::string, std::uint64_t> out = own.value_or(std::map<std::string, std::uint64_t>{});
  for (auto [suffix, key] : {std::pair{"#alt", "alt"}, std::pair{"#relay", "relay"}}) {
    auto mq = net_.forwarders().path_counts(vm_id + suffix);
    auto m = co_await std::move(mq);
    std::uint64_t sum = 0;
    if (m)
      for (const auto& [k, v] : *m) sum += v;
    if (sum > 0) out[key] = sum;
  }
  co_return out;
}

// The map is sorted by key, so equal counts always give the same text, such as "alt=5 relay=1".
std::string route_summary_text(const std::map<std::string, std::uint64_t>& paths) {
  if (paths.empty()) return "-";
  std::string out;
  for (const auto& [k, v] : paths) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", k, v);
  }
  return out;
}


rt::Task<std::string> Diagnostics::probe_segment(std::string vm_id) {
  return probe_segment_in(background(), std::move(vm_id));
}

// Narrows the break down step by step: the whole route first, then the entry, then the service's
// samples for the part behind it. An empty result means there is no working core to test. Once the
// entry has answered, every missing piece of information falls back to "after_entry", so "exit" is
// reported only on evidence.
rt::Task<std::string> probe_segment_in(Background bg, std::string vm_id) {
  auto cq = bg.net->cores().info(vm_id);
  auto core = co_await std::move(cq);
  if (!core || core->error) co_return "";
  auto rq = probe_current_route(bg.net->cores(), vm_id, bg.api->settings().connectivity_url);
  auto through = co_await std::move(rq);
  if (through) co_return "recovered";
  auto eq = entry_latency_in(*bg.store, *bg.api, *bg.net, vm_id);
  auto entry = co_await std::move(eq);
  if (!entry) co_return "host";
  // On these two routes the answer ends here; the device samples are not asked for.
  if (core->route == net::kAirport || core->route == net::kExitRelay) co_return "after_entry";
  const app::State st = bg.store->state();
  const auto* vm = app::find_vm(st.vms, vm_id);
  if (!vm || vm->device_id.empty()) co_return "after_entry";
  auto sq = bg.api->current_session();
  auto got = co_await std::move(sq);
  if (!got) co_return "after_entry";
  auto request = device_latency(*got, vm->device_id);
  auto within = detached_within(std::move(request), 5s);
  auto reply = co_await std::move(within);
  if (!reply || !*reply) co_return "after_entry";
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock().wall().time_since_epoch()).count();
  co_return segment_from_samples(**reply, now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms));
}

// Gives "exit" only for a fresh latest sample whose gateway_exit_ms is present and null. A missing
// key, a number or an unsupported device gives "after_entry".
std::string segment_from_samples(const json::Value& r, std::uint64_t now_ms) {
  if (!r.is_object() || !r.contains("supported") || r["supported"] != json::Value(true) || !r.contains("samples") ||
      !r["samples"].is_array())
    return "after_entry";
  auto latest = latest_sample(r["samples"]);
  if (!latest) return "after_entry";
  const auto t = (*latest)["t"].get<std::uint64_t>();
  // A sample stamped ahead of this computer's clock gets age 0 instead of wrapping round to a huge
  // unsigned value. At the limit, 600000 ms still counts as fresh and 600001 ms does not.
  const std::uint64_t age = t > now_ms ? 0 : now_ms - t;
  if (age <= 600'000 && latest->contains("gateway_exit_ms") && (*latest)["gateway_exit_ms"].is_null()) return "exit";
  return "after_entry";
}

std::string failure_segment(std::string_view seg) {
  if (seg == "recovered") return "补测时已恢复（短暂中断）";
  if (seg == "host") return "本机到入口不通";
  if (seg == "after_entry") return "入口之后不通";
  if (seg == "exit") return "网关到出口不通";
  return "未知";
}

rt::Task<void> Diagnostics::net_check(std::shared_ptr<api::ApiSession> session, Event event, NetCheckInput input) {
  return net_check_in(background(), std::move(session), std::move(event), std::move(input));
}

// Locates the break, probes the environment, then queues the finished event before looking for a
// session. Everything it needs comes in by value through `bg` and the other parameters, not
// through the diagnostics object.
rt::Task<void> net_check_in(Background bg, std::shared_ptr<api::ApiSession> session, Event event, NetCheckInput input) {
  {
    auto op = probe_segment_in(bg, input.vm_id);
    event.seg = co_await std::move(op);
    if (!event.seg.empty()) log::info("net", fmt::format("补测断在哪一段：{}", failure_segment(event.seg)));
  }
  std::optional<ProbeTarget> target;
  if (input.target) target = ProbeTarget{input.target->host, input.target->sni, input.target->port};
  auto probe = probe_network_env(bg.sources, std::move(input.exit_state), std::move(target), std::move(input.tun),
                                 std::move(input.service_host));
  const auto env = co_await std::move(probe);
  log::info("netcheck", net_summary(env));
  net_event(event, env);
  // push_to reads the switch again under the lock, so an event finished after a switch-off is
  // dropped.
  push_to(*bg.files, std::move(event));
  // A session passed in is used as it is; otherwise the current one is asked for. With neither,
  // the task ends without an upload and the event stays in the queue file.
  if (!session) {
    auto sq = bg.api->current_session();
    auto s = co_await std::move(sq);
    if (s) session = std::move(*s);
  }
  if (!session) co_return;
  auto up = upload_queue(bg.files, std::move(session));
  co_await std::move(up);
}

}  // namespace pexil::diag
