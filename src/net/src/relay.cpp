// One relayed connection: find a way to an upstream within the budget, then hand both
// sockets to the pump (relay_pump.hpp), which moves the bytes until the connection ends.
#include <fmt/format.h>

#include "aio.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/relay_pump.hpp"

namespace pexil::forward {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Dur = std::chrono::steady_clock::duration;

void record_failure(ForwarderState& st, std::string_view kind) {
  {
    auto f = st.failures.lock();
    (*f)[std::string(kind)] += 1;
  }
  *st.last_failure.lock() = std::string(kind);
}

namespace {

rt::Task<void> idle_watch(std::shared_ptr<net::pump::Activity> activity, std::chrono::milliseconds idle) {
  auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, 50ms, 60s);
  for (;;) {
    co_await sleep_for(tick);
    if (activity->idle_ms() >= static_cast<std::uint64_t>(idle.count())) co_return;
  }
}

}  // namespace

rt::Task<void> relay_connection(tcp::socket conn, std::shared_ptr<void> permit, std::shared_ptr<ForwarderState> st) {
  std::error_code ignore;
  conn.set_option(tcp::no_delay(true), ignore);
  const auto list = st->upstreams.copy();
  const std::size_t n = list.size();
  if (n == 0) co_return;
  const std::size_t start = static_cast<std::size_t>(st->current.load() % n);
  const auto t0 = clock().now();
  const auto budget = st->settings.connect_budget;
  const auto deadline_a = t0 + budget;

  localproxy::LocalProxyPorts ports;
  if (!st->settings.no_local_proxy) ports = co_await localproxy::detect_local_proxy();
  const bool preferred = !ports.empty() && st->age_ms() < st->proxy_until_ms.load();
  // The pass tried first gets 5/8 of the budget, the other one the rest, so neither pass
  // can use up the whole budget whichever is preferred.
  const auto deadline_first = ports.empty() ? deadline_a : t0 + budget * 5 / 8;

  std::optional<Connected> got;
  std::size_t got_index = 0;
  bool via_proxy = false;
  for (int pass = 0; pass < 2 && !got; ++pass) {
    const bool proxy_pass = (pass == 0) == preferred;
    if (proxy_pass && ports.empty()) continue;
    const auto deadline = pass == 0 ? deadline_first : deadline_a;
    for (std::size_t i = 0; i < n && !got; ++i) {
      const std::size_t index = (start + i) % n;
      auto now = clock().now();
      Dur remaining = deadline > now ? deadline - now : Dur::zero();
      Dur slot = std::min<Dur>(st->settings.connect_timeout, remaining);
      if (slot <= Dur::zero()) break;
      if (proxy_pass) {
        auto op = localproxy::connect_via_local_proxy(ports, list[index]);
        auto r = co_await net::aio::within(std::move(op), slot);
        if (r && *r) {
          got.emplace(Connected{std::move(**r), "proxy"});
          got_index = index;
          via_proxy = true;
        } else {
          record_failure(*st, "proxy");
        }
      } else {
        auto op = connect_upstream(list[index], st->port, st);
        auto r = co_await net::aio::within(std::move(op), slot);
        if (!r) {
          record_failure(*st, "timeout");
        } else if (!*r) {
          record_failure(*st, netprobe::io_error_kind((*r).error()));
        } else {
          got.emplace(std::move(**r));
          got_index = index;
        }
      }
    }
  }

  if (!got) {
    st->failed.fetch_add(1);
    auto now = st->age_ms();
    auto last = st->outage_logged_ms.load();
    if (last == 0 || (now > last ? now - last : 0) > 30'000) {
      if (st->outage_logged_ms.compare_exchange_strong(last, std::max<std::uint64_t>(now, 1))) {
        st->outages.fetch_add(1);
        logbuf::warn("forward", fmt::format("所有入口都连不上（{}），已关闭虚拟机的连接（30 秒内不再重复记录）",
                                            st->last_failure.copy()));
      }
    }
    co_return;
  }

  if (got->path == "bound") st->via_bound.fetch_add(1);
  else if (got->path == "default") st->via_default.fetch_add(1);
  else st->via_proxy.fetch_add(1);
  if (got_index != start)
    logbuf::info("forward", fmt::format("入口切换到 {}（第 {} 个）", list[got_index].display(), got_index + 1));
  if (via_proxy) {
    if (!preferred) logbuf::warn("forward", "直连入口不通，已借道本机代理连上（10 分钟后回头试直连）");
    st->proxy_until_ms.store(st->age_ms() + 600'000);
  } else if (preferred) {
    st->proxy_until_ms.store(0);
  }
  st->current.store(got_index);

  tcp::socket up = std::move(got->socket);
  up.set_option(tcp::no_delay(true), ignore);
  st->active.fetch_add(1);
  struct ActiveGuard {
    ForwarderState& st;
    ~ActiveGuard() { st.active.fetch_sub(1); }
  } guard{*st};
  // Both sockets go to the pump, which closes them when the relay ends, is idle or is cut.
  auto activity = std::make_shared<net::pump::Activity>();
  activity->t0 = clock().now();
  UniqueFd a(conn.release(ignore)), b(up.release(ignore));
  if (!a || !b) co_return;
  {
    using namespace asio::experimental::awaitable_operators;
    auto copy = net::pump::relay(std::move(a), std::move(b), activity);
    auto idle = idle_watch(activity, st->settings.idle_timeout);
    auto race = std::move(copy) || std::move(idle);
    try {
      (void)co_await std::move(race);
    } catch (...) {
      // Cancelled with the forwarder: the pump has cut both connections.
    }
  }
  (void)permit;
}

// ---- probes ---------------------------------------------------------------------------
rt::Task<std::optional<std::chrono::milliseconds>> probe_upstream(std::chrono::milliseconds budget,
                                                                 std::vector<Upstream> list, std::uint16_t own_port) {
  const auto deadline = clock().now() + budget;
  for (const auto& up : list) {
    auto now = clock().now();
    if (now >= deadline) co_return std::nullopt;
    Dur slot = std::min<Dur>(3s, deadline - now);
    auto begun = clock().now();
    auto op = connect_upstream(up, own_port);
    auto r = co_await net::aio::within(std::move(op), slot);
    if (r && *r) co_return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - begun);
  }
  co_return std::nullopt;
}

rt::Task<bool> gateway_reachable(std::vector<Upstream> list) {
  const auto deadline = clock().now() + 6s;
  for (const auto& up : list) {
    auto now = clock().now();
    if (now >= deadline) break;
    Dur slot = std::min<Dur>(3s, deadline - now);
    auto op = connect_upstream(up, 0);
    auto r = co_await net::aio::within(std::move(op), slot);
    if (r && *r) co_return true;
  }
  auto ports = co_await localproxy::detect_local_proxy();
  if (ports.empty()) co_return false;
  for (std::size_t i = 0; i < list.size() && i < 2; ++i) {
    auto op = localproxy::connect_via_local_proxy(ports, list[i]);
    auto r = co_await net::aio::within(std::move(op), 4s);
    if (r && *r) {
      logbuf::info("forward", "直连入口不通，但借道本机代理可以连上");
      co_return true;
    }
  }
  co_return false;
}

}  // namespace pexil::forward
