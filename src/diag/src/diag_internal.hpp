#pragma once
// What the files of src/diag share: the queue's limits and a time limit for work that
// cannot be cancelled.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// What the diagnostics files share between the calls that change them.
struct FilesState {
  // Held around every read-modify-write of the diagnostics files, never across a request.
  std::mutex mu;
  // Up time counted and not yet written: daily.json changes only when a count it reports
  // changes, and up time is reported in whole minutes. It belongs to the day and file it
  // was counted for.
  struct UnwrittenUp {
    std::filesystem::path file;
    std::string day;
    std::int64_t secs = 0;
  } unwritten;
  // Events the service accepted that are still in the queue because it could not be
  // rewritten without them: they go out once, never again at every upload.
  std::vector<Event> accepted;
};

// Load, append, prune, save; the caller holds the files' lock.
void append_locked(Event e);
// Appends one event when diagnostics are on.
void push_to(FilesState& files, Event e);
// Sends the queued events; its failures are its own.
rt::Task<void> upload_queue(std::shared_ptr<FilesState> files, std::shared_ptr<api::ApiSession> session);

// What the diagnostics' work in the background holds: the shared state and copies, never the
// object, which may go before such work ends. The store, the service client and the routes
// are the application's, as the application state is.
struct Background {
  std::shared_ptr<FilesState> files;
  std::shared_ptr<WatchTable> watch;
  Sources sources;
  app::Store* store = nullptr;
  api::Service* api = nullptr;
  net::Net* net = nullptr;
};
// Sends the queued events over the signed-in session, if there is one.
rt::Task<void> upload_in(Background bg);
rt::Task<std::optional<std::uint32_t>> entry_latency_in(app::Store& store, api::Service& api, net::Net& net,
                                                        std::string id);
rt::Task<std::string> probe_segment_in(Background bg, std::string vm_id);
rt::Task<void> net_check_in(Background bg, std::shared_ptr<api::ApiSession> session, Event event, NetCheckInput input);
rt::Task<void> locate_drop_in(Background bg, app::AppHandle* handle, std::string id, Event event,
                              std::optional<ProbeTarget> gateway);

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

// The route code and last route test of a route-core entry (none: no core).
std::string route_code_of(const std::optional<net::CoreStatus>& core, bool fwd_ready);
RouteState route_state_of(const std::optional<net::CoreStatus>& core);

}  // namespace pexil::diag
