// Name lookups a caller can walk away from: a resolver that never answers holds a blocking
// thread, never the caller; its late answer is dropped; one name's callers share one lookup.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../support/waits.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/dns.hpp"

using namespace pexil;
using namespace std::chrono_literals;

namespace {

// A resolver that answers only once the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int calls = 0;
  dns::Lookup fn() {
    return [this](const std::string&, std::uint16_t port) -> Result<dns::Endpoints> {
      std::unique_lock<std::mutex> l(mu);
      ++calls;
      cv.wait(l, [this] { return open; });
      return dns::Endpoints{{asio::ip::make_address("192.0.2.7"), port}};
    };
  }
  void release() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
};

// One name looked up with no limit of its own, in a race the other side wins at `after`.
rt::Task<std::size_t> raced(std::string host, std::chrono::nanoseconds after) {
  using namespace asio::experimental::awaitable_operators;
  auto lookup = dns::resolve(std::move(host), 443, 1h);
  auto other = pexil::clock().sleep(after);
  auto race = std::move(lookup) || std::move(other);
  auto r = co_await std::move(race);
  co_return r.index();
}

class Dns : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::start();
    set_clock(&mc);
    dns::set_lookup(gate.fn());
  }
  void TearDown() override {
    gate.release();
    // The abandoned lookups end once answered; the gate must outlive them.
    EXPECT_TRUE(test::eventually([] { return dns::lookups_running() == 0; }));
    dns::set_lookup({});
    set_clock(nullptr);
  }

  // Moves virtual time on while the future waits.
  template <class F>
  void settle(F& fut) {
    while (fut.wait_for(0s) != std::future_status::ready) {
      std::this_thread::sleep_for(1ms);
      if (mc.sleepers() > 0) mc.advance(100ms);
    }
  }

  ManualClock mc;
  Gate gate;
};

TEST_F(Dns, AHangingLookupIsLeftAtTheLimitOrTheCancelAndItsLateAnswerDropped) {
  auto limited = asio::co_spawn(rt::executor(), dns::resolve("gw.example.test", 443, 2s), asio::use_future);
  auto cancelled = asio::co_spawn(rt::executor(), raced("gw.example.test", 500ms), asio::use_future);
  auto ready = [](auto& f) { return f.wait_for(0s) == std::future_status::ready; };
  // Both wait: the limit, the race's other side and the raced lookup's own (1 h) limit.
  ASSERT_TRUE(test::eventually([&] { return mc.sleepers() == 3 && gate.count() == 1; }));
  // Time moves to just before the cancel, then onto it; nothing else wakes in between.
  mc.advance(499ms);
  EXPECT_FALSE(ready(cancelled));
  mc.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return ready(cancelled); }));
  EXPECT_EQ(cancelled.get(), 1u);  // the other side won
  EXPECT_FALSE(ready(limited));
  ASSERT_TRUE(test::eventually([&] { return mc.sleepers() == 1; }));  // the left lookup no longer waits
  mc.advance(1499ms);
  EXPECT_FALSE(ready(limited));
  mc.advance(1ms);
  ASSERT_TRUE(test::eventually([&] { return ready(limited); }));
  auto r = limited.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), dns::kLookupFailed);
  // Both waited on one lookup, which still holds its thread.
  EXPECT_EQ(gate.count(), 1);
  EXPECT_EQ(dns::lookups_running(), 1u);

  // Answered at last: nobody is told; the next caller asks afresh and gets the answer.
  gate.release();
  ASSERT_TRUE(test::eventually([] { return dns::lookups_running() == 0; }));
  auto again = rt::block_on(dns::resolve("gw.example.test", 8443, 1h));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, (dns::Endpoints{{asio::ip::make_address("192.0.2.7"), 8443}}));
  EXPECT_EQ(gate.count(), 2);
}

TEST_F(Dns, OnlyAFewUnansweredLookupsHoldThreads) {
  std::vector<std::future<Result<dns::Endpoints>>> waiting;
  for (std::size_t i = 0; i < dns::kMaxLookups; ++i)
    waiting.push_back(asio::co_spawn(rt::executor(), dns::resolve("n" + std::to_string(i) + ".test", 443, 1s),
                                     asio::use_future));
  for (auto& f : waiting) {
    settle(f);
    EXPECT_FALSE(f.get());
  }
  EXPECT_EQ(dns::lookups_running(), dns::kMaxLookups);
  // One more name fails at once, without a thread; a name already asked for still waits on its lookup.
  auto more = asio::co_spawn(rt::executor(), dns::resolve("more.test", 443, 1h), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return more.wait_for(0s) == std::future_status::ready; }));
  EXPECT_FALSE(more.get());
  auto joined = asio::co_spawn(rt::executor(), raced("n0.test", 300ms), asio::use_future);
  settle(joined);
  EXPECT_EQ(joined.get(), 1u);
  EXPECT_EQ(gate.count(), static_cast<int>(dns::kMaxLookups));
}

TEST_F(Dns, LiteralAddressesNeedNoLookup) {
  auto v4 = rt::block_on(dns::resolve("127.0.0.1", 80));
  auto v6 = rt::block_on(dns::resolve("::1", 22));
  ASSERT_TRUE(v4);
  ASSERT_TRUE(v6);
  EXPECT_EQ(*v4, (dns::Endpoints{{asio::ip::make_address("127.0.0.1"), 80}}));
  EXPECT_EQ(*v6, (dns::Endpoints{{asio::ip::make_address("::1"), 22}}));
  EXPECT_EQ(gate.count(), 0);
  // The system's resolver answers a name from the hosts file.
  dns::set_lookup({});
  auto local = rt::block_on(dns::resolve("localhost", 80));
  ASSERT_TRUE(local) << local.error().text();
  ASSERT_FALSE(local->empty());
  for (const auto& ep : *local) {
    EXPECT_TRUE(ep.address().is_loopback()) << ep.address().to_string();
    EXPECT_EQ(ep.port(), 80);
  }
}

}  // namespace
