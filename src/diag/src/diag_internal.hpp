#pragma once
// What the files of src/diag share: the diagnostics lock, the queue's limits, and a time
// limit for work that cannot be cancelled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "pexil/base/clock.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::diag {

inline constexpr std::int64_t kMaxAgeSecs = 604'800;
inline constexpr std::size_t kMaxEvents = 50;
inline constexpr std::size_t kMaxBytes = 65'536;
inline constexpr std::size_t kBatch = 20;

// Held around every read-modify-write of the diagnostics files, never across a request.
std::mutex& diag_lock();
// Load, append, prune, save; the caller holds diag_lock().
void append_locked(Event e);

namespace detail {
template <class T>
struct DetachedSlot {
  std::mutex mu;
  std::optional<T> value;
  asio::experimental::concurrent_channel<void(std::error_code, bool)> done{rt::executor(), 1};
};
template <class T>
rt::Task<void> fill_detached(rt::Task<T> work, std::shared_ptr<DetachedSlot<T>> slot) {
  T v = co_await std::move(work);
  {
    std::lock_guard<std::mutex> l(slot->mu);
    slot->value.emplace(std::move(v));
  }
  slot->done.try_send(std::error_code(), true);
}
}  // namespace detail

// The work's result when it ends within `limit` (on the injectable clock), else none. The work
// runs on by itself (a blocking lookup, a request) and its late result is dropped.
template <class T>
rt::Task<std::optional<T>> detached_within(rt::Task<T> work, std::chrono::nanoseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto slot = std::make_shared<detail::DetachedSlot<T>>();
  rt::spawn(detail::fill_detached<T>(std::move(work), slot));
  auto got = slot->done.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto timer = clock().sleep(limit);
  auto race = std::move(got) || std::move(timer);
  auto r = co_await std::move(race);
  if (r.index() != 0) co_return std::nullopt;
  std::lock_guard<std::mutex> l(slot->mu);
  co_return std::move(slot->value);
}

}  // namespace pexil::diag

namespace pexil::netprobe {
// The environment the probes read: the tests' stand-ins, or none for this computer's own.
std::optional<Sources> current_sources_for_probes();
}  // namespace pexil::netprobe

namespace pexil::conncheck {
// The route code and last route test of a route-core entry (none: no core).
std::string route_code_of(const std::optional<net::CoreStatus>& core, bool fwd_ready);
RouteState route_state_of(const std::optional<net::CoreStatus>& core);
}  // namespace pexil::conncheck
