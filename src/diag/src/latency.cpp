// Latency of a running machine's connection: this computer to the entry, the whole route
// through the route core, and the service's own gateway-to-exit samples.
#include "diag_internal.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/service.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/url.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/diag/check.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/net.hpp"

namespace pexil::diag {

// The session is held by shared pointer because vm_gateway_exit_latency may stop waiting while
// this request still runs. Encoding the id keeps one that contains a slash within its single path
// segment.
rt::Task<Result<json::Value>> device_latency(std::shared_ptr<api::ApiSession> session, std::string device_id) {
  auto request = api::send(std::move(session), "GET", "/api/devices/" + api::encode_segment(device_id) + "/latency");
  co_return co_await std::move(request);
}

namespace {

struct Controller {
  std::uint16_t port = 0;
  std::string secret;
  std::string route;
};

// The controller of the machine's route core while its process runs and it records no
// failure (core_info counts an ended process as one); `airport` also asks for an airport part.
rt::Task<std::optional<Controller>> live_controller(net::Cores& cores, std::string id, bool airport) {
  auto cq = cores.info(id);
  auto core = co_await std::move(cq);
  // A core with a recorded error counts as no core, so its port and secret are not used.
  if (!core || core->error) co_return std::nullopt;
  auto rq = cores.record(id);
  const auto rec = co_await std::move(rq);
  if (!rec) co_return std::nullopt;
  if (airport && !rec->params.airport) co_return std::nullopt;
  // A core that names no route is taken to be on kReality, because the probe needs a route name.
  co_return Controller{rec->controller_port, rec->controller_secret,
                       core->route.empty() ? std::string(net::kReality) : core->route};
}

}  // namespace

// Returns the delay as measured; vm_full_latency applies the cap. None covers both a missing core
// and a failed probe.
rt::Task<std::optional<std::uint32_t>> probe_current_route(net::Cores& cores, std::string id, std::string url) {
  auto lq = live_controller(cores, std::move(id), false);
  auto ctl = co_await std::move(lq);
  if (!ctl) co_return std::nullopt;
  auto probe = net::probe_delay(ctl->route, std::move(url), ctl->port, ctl->secret);
  co_return co_await std::move(probe);
}

using namespace std::chrono_literals;
using json::Value;

namespace {

constexpr std::uint32_t kMaxMs = 9999;
constexpr auto kServiceLimit = 5s;

std::uint32_t capped(std::uint64_t ms) { return ms > kMaxMs ? kMaxMs : static_cast<std::uint32_t>(ms); }

// Only samples passing this test may have "t" read as a 64-bit unsigned number. Negative,
// fractional or missing times are passed over, not treated as errors.
bool unsigned_t(const Value& sample) {
  if (!sample.is_object()) return false;
  auto it = sample.find("t");
  return it != sample.end() && it->is_number_unsigned();
}

Value unsupported() { return Value{{"supported", false}}; }

}  // namespace

rt::Task<std::optional<std::uint32_t>> Diagnostics::entry_latency(std::string id) {
  return entry_latency_in(store_, api_, net_, std::move(id));
}

// Takes its parts by reference instead of using the Diagnostics object, so it can also run in
// background work that must not hold that object. On the airport route the core measures the delay
// through its "air" part; on the others this computer probes the entry itself. With no live core
// the route is empty and the machine's ordinary upstreams are probed.
rt::Task<std::optional<std::uint32_t>> entry_latency_in(app::Store& store, api::Service& api, net::Net& net,
                                                        std::string id) {
  const app::State st = store.state();
  // vm points into st, so the snapshot has to stay alive across the waits below.
  const auto* vm = app::find_vm(st.vms, id);
  if (!vm) co_return std::nullopt;
  auto cq = net.cores().info(id);
  auto core = co_await std::move(cq);
  const std::string route = core && !core->error ? core->route : std::string();

  if (route == net::kAirport) {
    auto lq = live_controller(net.cores(), id, true);
    auto ctl = co_await std::move(lq);
    if (!ctl) co_return std::nullopt;
    auto probe = net::probe_delay("air", api.settings().connectivity_url, ctl->port, ctl->secret);
    auto ms = co_await std::move(probe);
    if (!ms) co_return std::nullopt;
    co_return capped(*ms);
  }

  std::vector<std::string> entries = vm->fwd_upstreams;
  // The key must name the forwarder of the chosen route: machine "a" uses "a" by default,
  // "a#relay" on the exit relay and "a#alt" on the alternative route. Entries and key have to
  // change together.
  std::string key = id;
  if (route == net::kExitRelay) {
    entries = {vm->relay_upstream};
    key += "#relay";
  } else if (route == net::kRealityAlt) {
    entries = vm->alt_upstreams;
    key += "#alt";
  }
  std::vector<net::Upstream> list;
  for (const auto& e : entries)
    if (auto u = app::parse_upstream_entry(e)) list.push_back(net::from_entry(*u));
  // Entries that do not parse were skipped, so this also covers a machine whose upstreams are all
  // unusable.
  if (list.empty()) co_return std::nullopt;
  auto fq = net.forwarders().info(key);
  auto info = co_await std::move(fq);
  auto op = net::probe_upstream(net.adapter(), 3s, std::move(list), info ? info->port : 0);
  auto took = co_await std::move(op);
  if (!took) co_return std::nullopt;
  // A negative count becomes 0 before the cast; cast directly, -1 would turn into a huge number
  // and be shown as 9999.
  co_return capped(took->count() < 0 ? 0 : static_cast<std::uint64_t>(took->count()));
}

std::optional<Value> latest_sample(const Value& samples) {
  if (!samples.is_array()) return std::nullopt;
  const Value* best = nullptr;
  for (const auto& s : samples) {
    if (!unsigned_t(s)) continue;
    // The samples need not be sorted. With >= the later of two equal times wins: for t = 5, 9, 9
    // the third is returned.
    if (!best || s["t"].get<std::uint64_t>() >= (*best)["t"].get<std::uint64_t>()) best = &s;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Rebuilds the reply field by field, so nothing else the service sends gets through. Anything but
// a boolean true under "supported" gives the unsupported form.
Value gateway_exit_reply(const Value& reply) {
  if (!reply.is_object() || !reply.contains("supported") || reply["supported"] != Value(true)) return unsupported();
  Value kept = Value::array();
  if (auto it = reply.find("samples"); it != reply.end() && it->is_array()) {
    std::size_t seen = 0;
    for (const auto& s : *it) {
      // The limit counts samples looked at, not kept: if 150 of the first 200 are malformed, 50
      // remain, even when more follow.
      if (seen++ == 200) break;
      if (!unsigned_t(s)) continue;
      Value one = Value::object();
      one["t"] = s["t"];
      // A missing measurement becomes null, so each kept sample has both keys.
      one["gateway_exit_ms"] = s.contains("gateway_exit_ms") ? s["gateway_exit_ms"] : Value(nullptr);
      one["exit_target_ms"] = s.contains("exit_target_ms") ? s["exit_target_ms"] : Value(nullptr);
      kept.push_back(std::move(one));
    }
  }
  return Value{{"supported", true}, {"samples", std::move(kept)}};
}

rt::Task<Value> Diagnostics::vm_latency(std::string id) {
  auto q = entry_latency(std::move(id));
  auto ms = co_await std::move(q);
  co_return ms ? Value(*ms) : Value(nullptr);
}

// Two kinds of nothing: no live core means unsupported, while a live core whose probe fails gives
// supported with ms null. The core is looked up again inside probe_current_route, so one that ends
// in between also gives null.
rt::Task<Value> Diagnostics::vm_full_latency(std::string id) {
  auto cq = net_.cores().info(id);
  auto core = co_await std::move(cq);
  if (!core || core->error) co_return unsupported();
  auto probe = probe_current_route(net_.cores(), std::move(id), api_.settings().ai_site_url);
  auto ms = co_await std::move(probe);
  co_return Value{{"supported", true}, {"ms", ms ? Value(capped(*ms)) : Value(nullptr)}};
}

rt::Task<Value> Diagnostics::vm_gateway_exit_latency(std::string id) {
  const app::State st = store_.state();
  const auto* vm = app::find_vm(st.vms, id);
  if (!vm || vm->device_id.empty()) co_return unsupported();
  const auto device = vm->device_id;
  auto cq = net_.cores().info(id);
  auto core = co_await std::move(cq);
  // Only a live core on the exit relay rules the samples out; a machine without a core still gets
  // them.
  if (core && !core->error && core->route == net::kExitRelay) co_return unsupported();
  auto sq = api_.current_session();
  auto got = co_await std::move(sq);
  if (!got) co_return unsupported();
  auto request = device_latency(*got, device);
  auto rq = detached_within(std::move(request), kServiceLimit);
  auto reply = co_await std::move(rq);
  // The outer check is the five-second limit running out, the inner one a request that failed in
  // time.
  if (!reply || !*reply) co_return unsupported();
  co_return gateway_exit_reply(**reply);
}

}  // namespace pexil::diag
