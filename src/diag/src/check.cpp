// The connection check: the road of one machine's traffic from the inside out, as items with
// levels and hint codes, beside the host's network environment and the connection path.
#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "diag_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/api/service.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/tun.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::diag {

using namespace std::chrono_literals;
using json::Value;

namespace {

// The gateway budget is handed to net::probe_upstream together with the whole upstream list. The
// netinfo limit bounds the /api/netinfo request. The spacing is the least time between two
// net_check events, whichever machine was checked.
constexpr auto kGatewayBudget = 6000ms;
constexpr auto kNetinfoLimit = 5s;
constexpr auto kEventSpacing = 600s;

// Filters instead of rejecting: unwanted bytes are skipped and do not count towards `max`, which
// limits the kept characters. With A to Z allowed and max 2, "U.S.A" gives "US".
template <class Keep>
std::string keep_chars(std::string_view s, std::size_t max, Keep keep) {
  std::string out;
  for (char c : s) {
    if (out.size() == max) break;
    if (keep(c)) out.push_back(c);
  }
  return out;
}

Value item(std::string_view id, std::string_view level, std::string_view hint, Value data = Value::object()) {
  Value o = Value::object();
  o["id"] = id;
  o["level"] = level;
  o["hint"] = hint;
  o["data"] = std::move(data);
  return o;
}

std::string text_member(const Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Tests and claims the slot under one lock, so two checks running at once cannot both get it.
// After a grant at 0 s, a call at 599 s is refused and one at 600 s is granted. A refusal leaves
// the stored time alone, so repeated checks do not push the next event back.
bool Diagnostics::take_event_slot() {
  std::lock_guard<std::mutex> l(spacing_mu_);
  const auto now = clock().now();
  // A stored time later than `now` does not block: the slot is granted and the time is
  // overwritten.
  if (last_net_check_event_ && *last_net_check_event_ <= now && now - *last_net_check_event_ < kEventSpacing)
    return false;
  last_net_check_event_ = now;
  return true;
}

// No session, a request that fails or runs out of time, and a reply that is not an object all end
// as nullopt. The check then shows empty host fields instead of failing.
rt::Task<std::optional<Value>> Diagnostics::netinfo() {
  auto sq = api_.current_session();
  auto got = co_await std::move(sq);
  if (!got) co_return std::nullopt;
  auto request = api::send(*got, "GET", "/api/netinfo");
  auto rq = detached_within(std::move(request), kNetinfoLimit);
  auto reply = co_await std::move(rq);
  if (!reply || !*reply || !(*reply)->is_object()) co_return std::nullopt;
  co_return std::move(**reply);
}

std::string url_host_of(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto colon = url.rfind(':'); colon != std::string_view::npos) {
    auto port = url.substr(colon + 1);
    if (port.starts_with('+')) port.remove_prefix(1);
    // The five-digit cap is tested before std::stoul runs, so the conversion cannot throw. "70000"
    // passes this test but exceeds 65535, and the text then keeps its tail.
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits && std::stoul(std::string(port)) <= 65535) url = url.substr(0, colon);
  }
  return std::string(url);
}

// Only the part before the first colon counts: " exit_unreachable: dial timeout" gives
// "exit_unreachable". Without a colon, find returns npos and the whole text is used.
std::string agent_code(std::string_view last_error) {
  auto t = text::trim_unicode(last_error);
  t = text::trim_unicode(t.substr(0, t.find(':')));
  return keep_chars(t, 32, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string report_stage(std::string_view stage) {
  return keep_chars(stage, 24, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// Only narrows the characters and the length of text taken from the netinfo reply; it does not
// prove that the result is an address.
std::string host_ip_of(std::string_view ip) {
  return keep_chars(ip, 45, [](char c) { return text::is_hex_digit(c) || c == ':' || c == '.'; });
}

// Lower-case letters are dropped, not raised: "US" stays as it is while "us" gives an empty
// string.
std::string host_country_of(std::string_view country) {
  return keep_chars(country, 2, [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Works on the gathered facts alone, without any I/O. A stopped machine yields the single "vm"
// item, because check_connection reads the other facts only while the machine runs.
json::Value check_items(const CheckFacts& f) {
  Value items = Value::array();
  if (!f.running) {
    items.push_back(item("vm", "fail", "start_vm"));
    return items;
  }
  items.push_back(item("vm", "ok", ""));

  if (!f.forwarder) {
    items.push_back(item("forwarder", "fail", "reconnect"));
  } else {
    const auto& w = *f.forwarder;
    Value data{{"port", w.port}, {"active", w.active}, {"accepted", w.accepted}, {"failed", w.failed},
               {"rejected", w.rejected}};
    // Warns only when nothing is active and the failures have caught up with the accepted
    // connections. Accepted 4 and failed 4 with none active warns; failed 3, or one active
    // connection, stays ok, and so does a forwarder that has accepted nothing yet.
    const bool failing = w.failed > 0 && w.accepted > 0 && w.active == 0 && w.failed >= w.accepted;
    items.push_back(item("forwarder", failing ? "warn" : "ok", failing ? "fwd_failures" : "", std::move(data)));
  }

  // Without a probe there is no gateway item at all, which differs from a probe that got no time
  // and fails. 499 ms is ok and 500 ms is already slow.
  if (f.gateway_probed) {
    if (!f.gateway_ms) items.push_back(item("gateway", "fail", "gateway_down"));
    else if (*f.gateway_ms < 500) items.push_back(item("gateway", "ok", "", Value{{"ms", *f.gateway_ms}}));
    else items.push_back(item("gateway", "warn", "gateway_slow", Value{{"ms", *f.gateway_ms}}));
  }

  // Any other state, including the empty text guest_status gives for a failed read, falls through
  // to "agent_silent".
  const std::string vpn(text::trim_unicode(f.vpn));
  Value vpn_data{{"state", vpn}};
  if (vpn == "up") items.push_back(item("vpn", "ok", "", std::move(vpn_data)));
  else if (vpn == "down" || vpn == "failed") items.push_back(item("vpn", "fail", "reconnect", std::move(vpn_data)));
  else if (vpn == "connecting") items.push_back(item("vpn", "warn", "wait_vpn", std::move(vpn_data)));
  else items.push_back(item("vpn", "warn", "agent_silent", std::move(vpn_data)));

  // A reported address is enough for ok whatever the VPN state says. Without one, a VPN that is up
  // only warns, since the address may still follow; in other states the item fails.
  const std::string exit_ip(text::trim_unicode(f.exit_ip));
  if (!exit_ip.empty()) items.push_back(item("exit", "ok", "", Value{{"ip", exit_ip}, {"country", f.country}}));
  else if (vpn == "up") items.push_back(item("exit", "warn", "exit_pending", Value{{"country", f.country}}));
  else items.push_back(item("exit", "fail", "reconnect", Value{{"country", f.country}}));

  const auto code = agent_code(f.last_error);
  const auto stage = report_stage(f.stage);
  if (code.empty()) {
    items.push_back(item("agent", "ok", "", Value{{"stage", stage}}));
  } else {
    std::string_view hint = "export_diag";
    if (code == "singbox_failed" || code == "config_incomplete") hint = "reconnect";
    else if (code == "exit_unreachable") hint = "exit_down";
    else if (code == "gateway_unreachable") hint = "gateway_down";
    items.push_back(item("agent", "fail", hint, Value{{"code", code}, {"stage", stage}}));
  }
  return items;
}

// A fail decides at once, but a warn is only remembered because a later item may still fail. An
// empty array counts as ok.
std::string overall_of(const json::Value& items) {
  bool warn = false;
  for (const auto& i : items) {
    if (i["level"] == "fail") return "fail";
    warn = warn || i["level"] == "warn";
  }
  return warn ? "warn" : "ok";
}

// A failed read becomes an empty string, so one missing property never ends the check.
rt::Task<std::string> Diagnostics::guest_status(std::string machine, std::string key) {
  auto read = vbox_.guest_property(std::move(machine), "/pexil/status/" + key);
  auto v = co_await std::move(read);
  co_return v.value_or("");
}

// Gathers the facts, rates them with check_items, probes the host's network and then builds the
// connection path. Only an unknown machine or a missing VirtualBox is returned as an error; a
// failed fact read shows up as an item's level or an empty field.
rt::Task<Result<json::Value>> Diagnostics::check_connection(std::string id) {
  using namespace asio::experimental::awaitable_operators;
  const app::State st = store_.state();
  const auto* found = app::find_vm(st.vms, id);
  if (!found) co_return fail("找不到这台虚拟机");
  const app::VmEntry vm = *found;
  if (!vbox_.installed()) co_return fail_coded("NEED_VIRTUALBOX", "未检测到 VirtualBox");

  CheckFacts f;
  f.country = vm.exit_country;
  {
    auto list = vbox_.running();
    auto running = co_await std::move(list);
    // If the list of running machines cannot be read, the machine counts as stopped and the guest
    // and forwarder reads below are skipped.
    f.running = running && std::find(running->begin(), running->end(), vm.machine) != running->end();
  }
  const auto first = first_upstream(vm);

  if (f.running) {
    auto fq = net_.forwarders().info(id);
    f.forwarder = co_await std::move(fq);
    std::vector<net::Upstream> ups;
    // Entries that do not parse are left out. When none remain, gateway_probed stays false and the
    // report has no gateway item.
    for (const auto& e : vm.fwd_upstreams)
      if (auto u = app::parse_upstream_entry(e)) ups.push_back(net::from_entry(*u));
    if (!ups.empty()) {
      f.gateway_probed = true;
      auto probe = net::probe_upstream(net_.adapter(), kGatewayBudget, std::move(ups),
                                       f.forwarder ? f.forwarder->port : 0);
      auto took = co_await std::move(probe);
      if (took) {
        const auto ms = took->count();
        // Clamps the signed count into 32 bits, so a negative time becomes 0 and a huge one cannot
        // wrap round to a small value.
        f.gateway_ms = ms < 0 ? 0u : ms > static_cast<std::int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<std::uint32_t>(ms);
      }
    }
    for (auto [key, out] : {std::pair{"vpn", &f.vpn}, std::pair{"exit_ip", &f.exit_ip},
                            std::pair{"last_error", &f.last_error}, std::pair{"stage", &f.stage}}) {
      auto read = guest_status(vm.machine, key);
      *out = co_await std::move(read);
    }
  }
  Value items = check_items(f);
  const auto overall = overall_of(items);

  std::optional<std::string> tun;
  if (first) {
    // The TUN lookup is an extra: if it throws, `tun` stays empty and the check goes on. It is
    // skipped when there is no upstream to probe.
    auto job = [] { return platform::tun::default_routes(); };
    try {
      tun = co_await rt::blocking(std::move(job));
    } catch (...) {
      tun.reset();
    }
  }
  const auto service_host = url_host_of(st.server_url);
  const auto exit_state = exit_code(f.running, f.vpn, f.last_error);

  std::optional<ProbeTarget> target;
  if (first) target = ProbeTarget{first->host, first->sni, first->port};
  auto env_probe = probe_network_env(sources_, exit_state, target, tun, service_host);
  auto host_lookup = netinfo();
  // Both run at once, so the wait is about the longer of the two and not their sum. If one throws,
  // asio cancels the other.
  auto both = std::move(env_probe) && std::move(host_lookup);
  auto [env, info] = co_await std::move(both);

  Value chain = Value::object();
  chain["vm_name"] = vm.name;
  chain["host_ip"] = info ? host_ip_of(text_member(*info, "ip")) : std::string();
  chain["host_country"] = info ? host_country_of(text_member(*info, "country")) : std::string();
  chain["gw_region"] = vm.gw_region;
  const std::string reported_exit(text::trim_unicode(f.exit_ip));
  // The address reported by the guest wins over the stored one, which is also what a stopped
  // machine shows.
  chain["exit_ip"] = reported_exit.empty() ? vm.exit_ip : reported_exit;
  chain["exit_country"] = vm.exit_country;
  std::optional<net::CoreStatus> core;
  std::string route;
  bool via_proxy = false;
  if (f.running) {
    auto cq = net_.cores().info(id);
    auto info_core = co_await std::move(cq);
    // The route code must be taken before `info_core` is moved from. A core with an error still
    // yields "core_failed" here, but is not kept in `core`, so the route list stays empty and the
    // test fields null.
    route = route_code_of(info_core, vm.fwd_ready);
    if (info_core && !info_core->error) core = std::move(info_core);
    auto pq = net_.forwarders().using_local_proxy(id);
    auto proxied = co_await std::move(pq);
    via_proxy = proxied.value_or(false);
  }
  chain["route"] = route;
  chain["via_proxy"] = via_proxy;
  chain["routes"] = core ? Value(core->routes) : Value::array();
  const auto pin = net::parse_route_kind(vm.route_pref);
  chain["route_pin"] = pin ? std::string(*pin) : std::string();
  // Three states: null means not tested, otherwise the test's verdict. The delay is given only for
  // a passed test.
  chain["route_ok"] = core && core->ok ? Value(*core->ok) : Value(nullptr);
  chain["route_ms"] = core && core->ok && *core->ok && core->delay_ms ? Value(*core->delay_ms) : Value(nullptr);

  log::info("netcheck", net_summary(env));

  // take_event_slot stands last because it uses up the slot; a check with no stuck hop, or with
  // diagnostics off, must not claim it.
  if (!env.stuck.empty() && diag_enabled() && take_event_slot()) {
    auto ev = new_event("net_check", "NET_CHECK");
    // The facts are written into `ev` by reference, so this has to finish before `ev` is moved
    // into the queue.
    auto facts = forwarder_facts(id, ev);
    co_await std::move(facts);
    net_event(ev, env);
    push_event(std::move(ev));
    // Sent in the background: the verdict does not wait on the service, which a stuck network
    // may hold until the upload's time limit.
    rt::spawn(upload_in(background()));
  }

  log::info("check", fmt::format("检测连接「{}」：{}", vm.name, overall));
  Value report = Value::object();
  report["items"] = std::move(items);
  report["overall"] = overall;
  report["net"] = to_json(env);
  report["chain"] = std::move(chain);
  co_return report;
}

}  // namespace pexil::diag
