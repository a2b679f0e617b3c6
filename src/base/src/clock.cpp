/*
 * Supplies the process's time through one atomic pointer, the real clock unless set_clock()
 * installs another, and implements a clock whose time moves only when told to. The manual clock
 * derives steady and wall time from fixed bases plus one shared offset, all under a single mutex.
 * An async sleep queues its firing function with a deadline on that offset. advance() moves the
 * offset, takes out what is due and fires it, while a cancelled sleep takes its own entry back by
 * id.
 */
#include "pexil/base/clock.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include <functional>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/steady_timer.hpp>

namespace pexil {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point wall() override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep(std::chrono::nanoseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(d);
    co_await t.async_wait(asio::use_awaitable);
  }
  void sleep_blocking(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

RealClock g_real;
std::atomic<Clock*> g_clock{&g_real};

}  // namespace

Clock& clock() { return *g_clock.load(std::memory_order_acquire); }
// The pointer is stored without taking ownership, so the clock must stay alive while installed;
// null puts the real clock back.
void set_clock(Clock* c) { g_clock.store(c ? c : &g_real, std::memory_order_release); }

// True when stopped, false when the time ran out. The stop is looked at first, so with d = 0 and a
// flag already set the answer is true. Sleeping in slices of at most kStopPoll bounds how long a
// stop goes unnoticed.
rt::Task<bool> sleep_or_stop(Clock& c, std::chrono::nanoseconds d, Stop stop) {
  const auto deadline = c.now() + d;
  for (;;) {
    if (stop.requested()) co_return true;
    const auto left = deadline - c.now();
    if (left <= std::chrono::nanoseconds::zero()) co_return false;
    co_await c.sleep(std::min<std::chrono::nanoseconds>(left, kStopPoll));
  }
}

std::int64_t unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock().wall().time_since_epoch()).count();
}

struct ManualClock::Impl {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::chrono::nanoseconds offset{0};
  std::chrono::system_clock::time_point wall0 = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point steady0 = std::chrono::steady_clock::now();
  struct Sleeper {
    std::chrono::nanoseconds deadline;
    std::uint64_t id;
    std::function<void(std::error_code)> fire;
  };
  std::list<Sleeper> sleepers;
  std::uint64_t next_id = 0;
  std::size_t blocking_sleepers = 0;

  // Whoever removes the entry under the lock owns the firing function. An empty result means
  // advance() got there first, so a sleep is never both fired and cancelled.
  std::function<void(std::error_code)> take(std::uint64_t id) {
    std::lock_guard<std::mutex> l(mu);
    for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
      if (it->id == id) {
        auto f = std::move(it->fire);
        sleepers.erase(it);
        return f;
      }
    }
    return {};
  }
};

ManualClock::ManualClock() : impl_(new Impl) {}
ManualClock::~ManualClock() {
  // Code that reads the clock after a test's clock is gone gets real time, not a dangling one.
  Clock* self = this;
  // Swaps only if this clock is still the installed one; a clock set since then stays.
  g_clock.compare_exchange_strong(self, &g_real, std::memory_order_acq_rel);
  delete impl_;
}

std::chrono::system_clock::time_point ManualClock::wall() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->wall0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(impl_->offset);
}

std::chrono::steady_clock::time_point ManualClock::now() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->steady0 + impl_->offset;
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
  std::lock_guard<std::mutex> l(impl_->mu);
  // Takes the offset out so that wall() reads exactly t now: with 5 s already advanced and t =
  // 12:00:00 the base becomes 11:59:55. Steady time and pending deadlines do not move.
  impl_->wall0 = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(impl_->offset);
}

rt::Task<void> ManualClock::sleep(std::chrono::nanoseconds d) {
  Impl* impl = impl_;
  auto arm = [impl, d](rt::Fire fire) -> std::uint64_t {
    std::lock_guard<std::mutex> l(impl->mu);
    // Nothing is queued for a zero or negative sleep. Ids start at 1, which keeps 0 free for this
    // answer.
    if (d <= std::chrono::nanoseconds::zero()) return 0;
    const auto id = ++impl->next_id;
    impl->sleepers.push_back({impl->offset + d, id, std::move(fire)});
    return id;
  };
  auto disarm = [impl](std::uint64_t id) { return impl->take(id); };
  if (auto ec = co_await rt::wait_fired(std::move(arm), std::move(disarm))) throw std::system_error(ec);
}

void ManualClock::sleep_blocking(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> l(impl_->mu);
  auto deadline = impl_->offset + d;
  ++impl_->blocking_sleepers;
  impl_->cv.wait(l, [&] { return impl_->offset >= deadline; });
  --impl_->blocking_sleepers;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::vector<std::function<void(std::error_code)>> due;
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->offset += d;
    for (auto it = impl_->sleepers.begin(); it != impl_->sleepers.end();) {
      if (it->deadline <= impl_->offset) {
        due.push_back(std::move(it->fire));
        it = impl_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  impl_->cv.notify_all();
  // Fired after the lock is released, because a resumed sleeper may use this clock again and the
  // mutex is not recursive. The order is that of queueing, not of deadlines.
  for (auto& f : due) f(std::error_code{});
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  // A blocking sleeper still counts until its thread has woken, even when its deadline has passed.
  return impl_->blocking_sleepers + impl_->sleepers.size();
}

}  // namespace pexil
