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
#include "pexil/app/app_state.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/route_state.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::conncheck {

using namespace std::chrono_literals;

std::string error_code(std::string_view text) { return commands::failure_code(text); }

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

std::optional<FirstUpstream> first_upstream(const VmEntry& vm) {
  for (const auto& entry : vm.fwd_upstreams)
    if (auto u = parse_upstream_entry(entry)) return FirstUpstream{u->host, vm.gw_sni, u->port};
  return std::nullopt;
}

std::string route_code_of(const std::optional<hostcore::CoreStatus>& core, bool fwd_ready) {
  if (!core) return fwd_ready ? "e2e" : "";
  if (core->error) return "core_failed";
  if (core->route == hostcore::kAirport) return "core_airport";
  if (core->route == hostcore::kExitRelay) return "core_relay";
  if (core->route == hostcore::kRealityAlt) return "core_alt";
  return "core_reality";
}

RouteState route_state_of(const std::optional<hostcore::CoreStatus>& core) {
  RouteState r;
  if (!core || core->error || !core->ok) return r;
  r.tested = true;
  r.passed = *core->ok;
  if (r.passed && core->delay_ms) r.delay_ms = static_cast<int>(std::min<std::uint32_t>(*core->delay_ms, INT32_MAX));
  return r;
}

rt::Task<std::string> route_code(AppState& state, std::string vm_id) {
  auto info = co_await hostcore::core_info(state, vm_id);
  bool fwd_ready = false;
  if (!info) {
    const auto st = commands::load_state();
    const auto* vm = commands::find_vm(st.vms, vm_id);
    fwd_ready = vm && vm->fwd_ready;
  }
  co_return route_code_of(info, fwd_ready);
}

rt::Task<RouteState> route_state(AppState& state, std::string vm_id) {
  auto info = co_await hostcore::core_info(state, std::move(vm_id));
  co_return route_state_of(info);
}

}  // namespace pexil::conncheck

namespace pexil::commands {

using namespace std::chrono_literals;

rt::Task<std::map<std::string, std::uint64_t>> route_paths(AppState& state, std::string vm_id) {
  auto own = co_await forward::path_counts(state, vm_id);
  std::map<std::string, std::uint64_t> out = own.value_or(std::map<std::string, std::uint64_t>{});
  for (auto [suffix, key] : {std::pair{"#alt", "alt"}, std::pair{"#relay", "relay"}}) {
    auto m = co_await forward::path_counts(state, vm_id + suffix);
    std::uint64_t sum = 0;
    if (m)
      for (const auto& [k, v] : *m) sum += v;
    if (sum > 0) out[key] = sum;
  }
  co_return out;
}

std::string route_summary_text(const std::map<std::string, std::uint64_t>& paths) {
  if (paths.empty()) return "-";
  std::string out;
  for (const auto& [k, v] : paths) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", k, v);
  }
  return out;
}


namespace {

struct CoreProbe {
  std::string route;
  std::uint16_t port = 0;
  std::string secret;
};

rt::Task<std::optional<CoreProbe>> core_controller(AppState& state, std::string id) {
  auto table = co_await net::routes(state).cores.lock();
  auto it = table->find(id);
  if (it == table->end() || !it->second || !it->second->status) co_return std::nullopt;
  CoreProbe p{it->second->status->copy().route, it->second->controller_port, it->second->controller_secret};
  if (p.route.empty()) p.route = std::string(hostcore::kReality);
  co_return p;
}

// The entry of the machine's current route, measured from this computer (3 s in all).
rt::Task<bool> entry_answers(AppState& state, std::string id, std::string route) {
  const auto st = load_state();
  const auto* vm = find_vm(st.vms, id);
  if (!vm) co_return false;
  std::vector<std::string> entries = vm->fwd_upstreams;
  std::string key = id;
  if (route == hostcore::kExitRelay) {
    entries = {vm->relay_upstream};
    key += "#relay";
  }
  std::vector<forward::Upstream> list;
  for (const auto& e : entries)
    if (auto u = parse_upstream_entry(e)) list.push_back(forward::from_entry(*u));
  if (list.empty()) co_return false;
  auto info = co_await forward::forwarder_info(state, key);
  const std::uint16_t own = info ? info->port : 0;
  auto op = forward::probe_upstream(3s, std::move(list), own);
  auto took = co_await std::move(op);
  co_return took.has_value();
}

}  // namespace

rt::Task<std::string> probe_segment(AppState& state, std::string vm_id) {
  auto info = co_await hostcore::core_info(state, vm_id);
  if (!info || info->error) co_return "";
  auto ctl = co_await core_controller(state, vm_id);
  if (!ctl) co_return "";
  auto probe = hostcore::probe_delay(ctl->route, std::string(hostcore::CONNECTIVITY_TEST_URL), ctl->port, ctl->secret);
  auto delay = co_await std::move(probe);
  if (delay) co_return "recovered";
  auto entry = entry_answers(state, vm_id, ctl->route);
  const bool reached = co_await std::move(entry);
  if (!reached) co_return "host";
  // The service's own gateway-to-exit samples would tell "exit" apart; without them every
  // remaining case is a break after the entry.
  co_return "after_entry";
}

std::string failure_segment(std::string_view seg) {
  if (seg == "recovered") return "补测时已恢复（短暂中断）";
  if (seg == "host") return "本机到入口不通";
  if (seg == "after_entry") return "入口之后不通";
  if (seg == "exit") return "网关到出口不通";
  return "未知";
}

rt::Task<void> net_check(AppState* state, std::shared_ptr<api::ApiSession> session, diag::Event event,
                         NetCheckInput input) {
  if (state) {
    auto op = probe_segment(*state, input.vm_id);
    event.seg = co_await std::move(op);
    if (!event.seg.empty()) logbuf::info("net", fmt::format("补测断在哪一段：{}", failure_segment(event.seg)));
  }
  diag::push_event(std::move(event));
  if (!session && state) {
    auto s = co_await api::current_session(*state);
    if (s) session = std::move(*s);
  }
  if (!session) co_return;
  auto up = diag::upload_diagnostics(std::move(session));
  co_await std::move(up);
}

}  // namespace pexil::commands
