/*
 * Finds out how this computer can reach a gateway, trying the cheapest way first. check_gateway
 * connects to the endpoints one after another under a shared deadline, and only when none answers
 * does it look for local proxy ports and try the first few endpoints through them. Each connect is
 * raced against a timer and a poll of the stop, and the winner becomes an Outcome that either ends
 * the check or moves it on. The network calls sit behind HostNetProbes, which real_probes fills
 * with the real ones, so the check itself holds only order and time limits.
 */
#include "gateway_check.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>

#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/platform/tun.hpp"

namespace pexil::vm {

namespace {


enum class Outcome { connected, failed, timed_out, stopped };

// Ends once the stop is raised (looked at every kStopPoll of clock()).
rt::Task<void> until_stopped(Stop stop) {
  while (!stop.requested()) co_await clock().sleep(kStopPoll);
}

// One attempt raced against its limit on clock() and against the stop. An attempt that
// throws counts as failed.
rt::Task<Outcome> attempt(rt::Task<bool> op, std::chrono::nanoseconds limit, Stop stop) {
  using namespace asio::experimental::awaitable_operators;
  // A stop that is already raised ends here, before op is awaited, so no connect begins.
  if (stop.requested()) co_return Outcome::stopped;
  try {
    auto wait = clock().sleep(limit);
    // An empty stop needs no watcher, so this race has two arms. Index 0 is the attempt and 1 the
    // limit in both races; only the longer one has index 2, the stop.
    if (stop.empty()) {
      auto race = std::move(op) || std::move(wait);
      auto r = co_await std::move(race);
      if (r.index() == 1) co_return Outcome::timed_out;
      co_return std::get<0>(r) ? Outcome::connected : Outcome::failed;
    }
    auto watch = until_stopped(stop);
    // The || operator ends when one arm succeeds and cancels the others, so a connect that loses
    // to the limit or the stop does not run on.
    auto race = std::move(op) || std::move(wait) || std::move(watch);
    auto r = co_await std::move(race);
    if (r.index() == 1) co_return Outcome::timed_out;
    if (r.index() == 2) co_return Outcome::stopped;
    co_return std::get<0>(r) ? Outcome::connected : Outcome::failed;
  } catch (const std::exception&) {
    co_return Outcome::failed;
  }
}

// The proxy detection has bounds of its own (one settings read, short port probes); only
// the stop ends it early. None when stopped; a detection that throws found nothing.
rt::Task<std::optional<std::vector<std::uint16_t>>> detect_unless_stopped(rt::Task<std::vector<std::uint16_t>> op,
                                                                          Stop stop) {
  using namespace asio::experimental::awaitable_operators;
  if (stop.requested()) co_return std::nullopt;
  try {
    if (stop.empty()) {
      auto ports = co_await std::move(op);
      co_return ports;
    }
    auto watch = until_stopped(stop);
    auto race = std::move(op) || std::move(watch);
    auto r = co_await std::move(race);
    // With no limit in this race, index 1 is the stop here, unlike in attempt.
    if (r.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(r));
  } catch (const std::exception&) {
    co_return std::vector<std::uint16_t>{};
  }
}

}  // namespace

// The lambdas that return tasks are coroutines, and their captures live in the closure, not in the
// coroutine frame. The HostNetProbes must therefore outlive each task it hands out; check_gateway
// keeps it as a by-value parameter and awaits every task before it returns. A connect is reduced
// to yes or no, and its error is dropped.
HostNetProbes real_probes(net::Adapter adapter, net::LocalProxy local_proxy) {
  HostNetProbes p;
  p.direct = [adapter](Upstream up) -> rt::Task<bool> {
    auto r = co_await net::connect_upstream(adapter, std::move(up), 0);
    co_return r.has_value();
  };
  p.detect_proxy = [local_proxy]() -> rt::Task<std::vector<std::uint16_t>> {
    auto ports = co_await local_proxy.detect();
    co_return ports;
  };
  p.via_proxy = [](std::vector<std::uint16_t> ports, Upstream up) -> rt::Task<bool> {
    auto r = co_await net::connect_via_local_proxy(std::move(ports), std::move(up));
    co_return r.has_value();
  };
  p.tun_adapter = [] { return platform::tun::default_routes(); };
  return p;
}

rt::Task<GatewayVerdict> check_gateway(std::vector<Upstream> endpoints, HostNetProbes probes, Stop stop,
                                       GatewayLimits limits) {
  // The deadline is set once for all direct attempts. With the default limits two endpoints that
  // time out use up 2 × 3000 ms, and a third is not tried; quick refusals leave room for more.
  const auto deadline = clock().now() + limits.direct_total;
  for (const auto& up : endpoints) {
    const auto now = clock().now();
    if (now >= deadline) break;
    // The last attempt gets only what is left: if 4000 of 6000 ms are gone, the slot is min(3000,
    // 2000) = 2000 ms.
    const std::chrono::nanoseconds slot = std::min<std::chrono::nanoseconds>(limits.direct_each, deadline - now);
    auto op = probes.direct(up);
    const Outcome o = co_await attempt(std::move(op), slot, stop);
    if (o == Outcome::stopped) co_return GatewayVerdict::cancelled;
    if (o == Outcome::connected) co_return GatewayVerdict::direct;
  }
  // The loop can end on the deadline or have no endpoints at all, neither of which looks at the
  // stop, so it is checked again before the detection starts.
  if (stop.requested()) co_return GatewayVerdict::cancelled;
  auto detect = detect_unless_stopped(probes.detect_proxy(), stop);
  const auto found = co_await std::move(detect);
  // A stop during the detection is a cancel, whatever the detection found.
  if (!found || stop.requested()) co_return GatewayVerdict::cancelled;
  const std::vector<std::uint16_t>& ports = *found;
  if (ports.empty()) co_return GatewayVerdict::unreachable;
  // The proxy round has no overall deadline; this cap bounds it instead, at 2 × 4000 ms with the
  // defaults. The minimum also keeps endpoints[i] in range for a short list.
  const std::size_t n = std::min(limits.proxy_endpoints, endpoints.size());
  for (std::size_t i = 0; i < n; ++i) {
    auto op = probes.via_proxy(ports, endpoints[i]);
    const Outcome o = co_await attempt(std::move(op), limits.proxy_each, stop);
    if (o == Outcome::stopped) co_return GatewayVerdict::cancelled;
    if (o == Outcome::connected) {
      log::info("forward", "直连入口不通，但借道本机代理可以连上");
      co_return GatewayVerdict::via_proxy;
    }
  }
  // A stop raised as the last attempt failed is reported as cancelled, not as an unreachable
  // gateway.
  if (stop.requested()) co_return GatewayVerdict::cancelled;
  co_return GatewayVerdict::unreachable;
}

}  // namespace pexil::vm
