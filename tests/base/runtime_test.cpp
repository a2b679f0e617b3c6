#include <future>

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>

#include "pexil/base/clock.hpp"
#include "pexil/base/runtime.hpp"

using namespace pexil;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

namespace {
// Coroutines as plain functions: a lambda coroutine would outlive its closure.
rt::Task<void> take_and_mark(rt::AsyncMutex& m, std::atomic<int>& got) {
  auto l = co_await m.lock();
  got = 1;
}
rt::Task<void> sleep_then_mark(std::chrono::nanoseconds d, std::atomic<int>& stage) {
  co_await sleep_for(d);
  stage = 1;
}
// A library's per-thread state, torn down when its thread exits. The teardown is made slow on
// purpose (it is what is under test, not a wait for something): a stop() that returns before
// its threads are gone then shows every time.
std::atomic<int> g_thread_states{0};
std::atomic<int> g_thread_states_gone{0};
struct ThreadState {
  ThreadState() { g_thread_states.fetch_add(1); }
  ~ThreadState() {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g_thread_states_gone.fetch_add(1);
  }
};
void touch_thread_state() {
  thread_local ThreadState state;
  (void)state;
}
}  // namespace

namespace {
rt::Task<int> answer_from_the_pool() { co_return co_await rt::blocking([] { return 1; }); }
// Races work that completes on another thread against a timer due at once, many times from
// many tasks: the race's own bookkeeping must never see a handler that is already gone.
rt::Task<void> race_once(int i) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 3));
  auto work = answer_from_the_pool();
  auto wait = t.async_wait(asio::use_awaitable);
  auto race = std::move(work) || std::move(wait);
  (void)co_await std::move(race);
}
rt::Task<void> races_in_a_row(int n) {
  for (int k = 0; k < 4; ++k) co_await race_once(n + k);
}
// The inner races run under an outer one whose time limit cancels them at any point.
rt::Task<void> race_many(int rounds, std::atomic<int>& ended) {
  for (int i = 0; i < rounds; ++i) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::microseconds(i % 7));
    auto work = races_in_a_row(i);
    auto wait = t.async_wait(asio::use_awaitable);
    auto race = std::move(work) || std::move(wait);
    (void)co_await std::move(race);
  }
  ended.fetch_add(1);
}
}  // namespace

TEST(Runtime, RacesOfWorkOnOtherThreadsStayWhole) {
  rt::start();
  constexpr int kTasks = 32, kRounds = 200;
  std::atomic<int> ended{0};
  std::vector<std::future<void>> all;
  for (int k = 0; k < kTasks; ++k)
    all.push_back(asio::co_spawn(rt::executor(), race_many(kRounds, ended), asio::use_future));
  for (auto& f : all) f.get();
  EXPECT_EQ(ended.load(), kTasks);
}

TEST(Runtime, BlockingRunsOffTheRuntimeAndReturns) {
  auto main_id = std::this_thread::get_id();
  auto r = rt::block_on([&]() -> rt::Task<int> {
    auto id = co_await rt::blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(id, main_id);
    co_return co_await rt::blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(r, 42);
}

TEST(Runtime, AsyncMutexSerialisesAndTryLockNeverWaits) {
  rt::AsyncMutex m;
  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock());
  std::atomic<int> got{0};
  rt::spawn(take_and_mark(m, got));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(got.load(), 0);
  held.reset();
  for (int i = 0; i < 200 && got.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(got.load(), 1);
  for (int i = 0; i < 200 && m.is_locked(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(m.try_lock().has_value());
}

// A stoppable wait ends at its deadline, or at the first look after its stop is raised,
// and does not sleep at all once the stop is already raised.
TEST(Clock, SleepOrStopEndsAtTheDeadlineOrOnceStopped) {
  ManualClock mc;
  std::atomic<bool> flag{false};
  auto start = [&] {
    auto p = std::make_shared<std::promise<bool>>();
    auto f = p->get_future();
    rt::spawn([](ManualClock& c, Stop stop, std::shared_ptr<std::promise<bool>> out) -> rt::Task<void> {
      bool stopped = co_await sleep_or_stop(c, 1s, stop);
      out->set_value(stopped);
    }(mc, Stop{&flag}, p));
    return f;
  };
  // Moves virtual time on whenever the wait sleeps, until it has ended.
  auto drive = [&](std::future<bool>& f) {
    while (f.wait_for(1ms) != std::future_status::ready)
      if (mc.sleepers() > 0) mc.advance(kStopPoll);
    return f.get();
  };

  auto t0 = mc.now();
  auto full = start();
  EXPECT_FALSE(drive(full));
  EXPECT_GE(mc.now() - t0, 1s);

  t0 = mc.now();
  auto early = start();
  while (mc.sleepers() == 0) std::this_thread::sleep_for(1ms);
  flag = true;
  EXPECT_TRUE(drive(early));
  EXPECT_LT(mc.now() - t0, 1s);

  auto at_once = start();
  ASSERT_EQ(at_once.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(at_once.get());
  EXPECT_EQ(mc.sleepers(), 0u);
}

TEST(Clock, ManualClockRunsLongWaitsInVirtualTime) {
  ManualClock mc;
  set_clock(&mc);
  std::atomic<int> stage{0};
  rt::spawn(sleep_then_mark(180s, stage));
  while (mc.sleepers() == 0) std::this_thread::sleep_for(1ms);
  mc.advance(179s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stage.load(), 0);
  mc.advance(1s);
  for (int i = 0; i < 200 && stage.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(stage.load(), 1);

  // A timeout race: the faster branch wins and the sleeper is cancelled and removed.
  auto won = rt::block_on([&]() -> rt::Task<int> {
    auto r = co_await (rt::blocking([] { return 7; }) || sleep_for(3600s));
    co_return r.index() == 0 ? std::get<0>(r) : -1;
  }());
  EXPECT_EQ(won, 7);
  for (int i = 0; i < 200 && mc.sleepers() != 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(mc.sleepers(), 0u);
  set_clock(nullptr);
}

TEST(Clock, UnixSecondsDifferencesAreSigned) {
  ManualClock mc;
  set_clock(&mc);
  auto t0 = unix_seconds();
  mc.set_wall(std::chrono::system_clock::now() - 100s);
  EXPECT_LT(unix_seconds() - t0, 0);
  set_clock(nullptr);
}

// Stopping the runtime: the job each thread is in ends, queued work is dropped unrun, and
// nothing of it runs afterwards, so what the tasks use can then be destroyed. A job that
// outlasts the limit is reported. The threads have exited when stop() says they ended, so
// their per-thread state is gone before the process goes on to exit. (A fresh runtime is
// brought up for the tests after it.)
TEST(Runtime, StopEndsRunningWorkAndDropsTheRest) {
  rt::start();
  struct Shared {
    std::atomic<int> rounds{0};
    std::atomic<bool> release{false};
    std::atomic<int> held{0};
    std::atomic<bool> queued_ran{false};
  };
  auto* shared = new Shared();
  // Tasks that use `shared` on the runtime and in the blocking pool, round after round.
  for (int k = 0; k < 4; ++k) {
    rt::spawn([](Shared* s) -> rt::Task<void> {
      for (;;) {
        auto job = [s] {
          touch_thread_state();
          s->rounds.fetch_add(1);
        };
        co_await rt::blocking(std::move(job));
        touch_thread_state();
        s->rounds.fetch_add(1);
      }
    }(shared));
  }
  while (shared->rounds.load() < 100) std::this_thread::yield();
  // Every pool thread busy in a job that waits to be released, and one more job queued.
  for (int k = 0; k < 8; ++k) {
    rt::spawn([](Shared* s) -> rt::Task<void> {
      auto job = [s] {
        touch_thread_state();
        s->held.fetch_add(1);
        while (!s->release.load()) std::this_thread::yield();
      };
      co_await rt::blocking(std::move(job));
    }(shared));
  }
  while (shared->held.load() < 8) std::this_thread::yield();
  rt::spawn([](Shared* s) -> rt::Task<void> {
    auto job = [s] { s->queued_ran = true; };
    co_await rt::blocking(std::move(job));
  }(shared));

  EXPECT_FALSE(rt::stop(20ms));  // jobs still run: what they use must stay
  shared->release = true;
  EXPECT_TRUE(rt::stop(10s));
  EXPECT_FALSE(shared->queued_ran.load());
  EXPECT_GE(g_thread_states.load(), 9);  // the eight pool threads and a worker at least
  EXPECT_EQ(g_thread_states_gone.load(), g_thread_states.load());
  delete shared;  // under AddressSanitizer, any later use is reported
  rt::start();
  EXPECT_EQ(rt::block_on([]() -> rt::Task<int> { co_return 7; }()), 7);  // a fresh runtime
}
