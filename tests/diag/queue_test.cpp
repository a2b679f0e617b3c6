// The switch, the queue with its three limits, and the daily counters with their roll-over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "diag_fixture.hpp"
#include "diag_internal.hpp"
#include "support/faults.hpp"
#include "support/waits.hpp"
#include "pexil/base/json.hpp"

namespace pexil::diag {
namespace {

namespace stdfs = std::filesystem;
using test::kNoon;

class Switch : public test::DiagTest {};

TEST_F(Switch, OffMarkerAndQueue) {
  EXPECT_TRUE(diag_enabled());
  EXPECT_FALSE(stdfs::exists(dir()));
  diag.push_event(new_event("net_check", "NET_CHECK"));
  ASSERT_TRUE(stdfs::exists(queue_path()));

  ASSERT_TRUE(diag.set_enabled(false).has_value());
  EXPECT_FALSE(diag_enabled());
  EXPECT_EQ(read("off"), "1");
  EXPECT_FALSE(stdfs::exists(queue_path()));
  ASSERT_TRUE(diag.set_enabled(false).has_value());
  EXPECT_FALSE(diag_enabled());

  // Off: nothing is queued, nothing is counted.
  diag.push_event(new_event("net_check", "NET_CHECK"));
  EXPECT_FALSE(stdfs::exists(queue_path()));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Failure));
  EXPECT_FALSE(stdfs::exists(dir() / "daily.json"));

  ASSERT_TRUE(diag.set_enabled(true).has_value());
  EXPECT_TRUE(diag_enabled());
  EXPECT_FALSE(stdfs::exists(dir() / "off"));
}

TEST_F(Switch, AFolderNamedOffCountsAsOff) {
  stdfs::create_directories(dir() / "off");
  EXPECT_FALSE(diag_enabled());
}

// A switch that cannot take effect says why and stays as it was: off without its marker
// would go on uploading, off with the queue left would keep what the user dropped.
TEST_F(Switch, AFailedSwitchStaysAsItWas) {
  struct Case {
    const char* what;
    bool to;
    std::function<void()> arrange;
    const char* error;
  } cases[] = {
      {"marker not written", false, [] { pexil::test::fail_file_replace(true); },
       "DIAG_OFF|没能关闭失败诊断上报: "},
      {"queue not deleted", false, [] { stdfs::create_directories(queue_path() / "x"); },
       "DIAG_QUEUE|没能关闭失败诊断上报: 未发送的内容删不掉: "},
      {"marker not removed", true, [this] { stdfs::create_directories(dir() / "off" / "x"); },
       "DIAG_ON|没能开启失败诊断上报: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(dir(), ec);
    c.arrange();
    const bool before = diag_enabled();
    const auto r = diag.set_enabled(c.to);
    pexil::test::fail_file_replace(false);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain().starts_with(c.error)) << r.error().chain();
    EXPECT_EQ(diag_enabled(), before);
    EXPECT_EQ(diag_enabled(), !c.to);
  }
}

// The switch is read under the lock every change of the diagnostics files takes: an event on
// its way while the user switches off is not queued after the switch. One change holds the
// lock while it reads a file that is a pipe here (it waits for the pipe's end); the other
// waits for the lock, the marker is written, then the pipe lets the first one go.
TEST_F(Switch, AnEventOnItsWayWhenSwitchedOffIsDropped) {
  struct Case {
    const char* what;
    const char* held_on;  // the file the change holding the lock reads
    std::function<void()> hold;
    std::function<void()> produce;
    const char* not_made;
  };
  const Case cases[] = {
      {"event", "daily.json", [this] { (void)diag.record_daily(DailyCounter::Failure); },
       [this] { diag.push_event(new_event("net_check", "NET_CHECK")); }, "queue.jsonl"},
      {"daily count", "queue.jsonl", [this] { diag.push_event(new_event("net_check", "NET_CHECK")); },
       [this] { (void)diag.record_daily(DailyCounter::Failure); }, "daily.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    stdfs::remove_all(dir(), ec);
    stdfs::create_directories(dir());
    const auto pipe = dir() / c.held_on;
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::thread holder(c.hold);
    // The holder has the pipe open, inside the lock, once its write end opens without a wait.
    int writer = -1;
    const bool held = test::eventually([&] {
      writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return writer >= 0;
    });
    EXPECT_TRUE(held);
    if (!held) writer = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
    std::atomic<pid_t> tid{0};
    std::thread producer([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      c.produce();
    });
    // Until the producer waits for the lock (a futex wait), then the switch-off's effect.
    EXPECT_TRUE(test::eventually([&] {
      const auto t = tid.load();
      if (t == 0) return false;
      const auto call = pexil::fs::read_file(fmt::format("/proc/self/task/{}/syscall", t)).value_or("");
      return call.starts_with(std::to_string(SYS_futex) + " ");
    }));
    EXPECT_TRUE(pexil::fs::write_atomic(dir() / "off", "1").has_value());
    // The pipe's end: the holder reads nothing and goes on.
    ::close(writer);
    holder.join();
    producer.join();
    EXPECT_FALSE(stdfs::exists(dir() / c.not_made));
  }
}

TEST_F(Switch, AMarkerThatCannotBeLookedForMeansOff) {
  // The diagnostics folder is a file: whether "off" exists cannot be told.
  stdfs::create_directories(dir().parent_path());
  ASSERT_TRUE(pexil::fs::write_atomic(dir(), "x").has_value());
  EXPECT_FALSE(diag_enabled());
}

class Queue : public test::DiagTest {};

TEST_F(Queue, FirstPushMakesTheFolderAndOneLine) {
  auto e = event_at(kNoon);
  diag.push_event(e);
  EXPECT_EQ(read("queue.jsonl"), e.serialize() + "\n");
}

TEST_F(Queue, CountLimitKeepsTheNewest) {
  for (int i = 0; i < 51; ++i) diag.push_event(event_at(kNoon - 100 + i, "s" + std::to_string(i)));
  auto q = load_queue();
  ASSERT_EQ(q.size(), 50u);
  EXPECT_EQ(q.front().stage, "s1");
  EXPECT_EQ(q.back().stage, "s50");
}

TEST_F(Queue, AgeLimitIsSevenDaysToTheSecond) {
  diag.push_event(event_at(kNoon - 604'801, "old"));
  diag.push_event(event_at(kNoon - 604'800, "edge"));
  diag.push_event(event_at(kNoon + 3600, "future"));
  std::vector<std::string> stages;
  for (const auto& e : load_queue()) stages.push_back(e.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"edge", "future"}));
}

TEST_F(Queue, SizeLimitDropsOldestButNeverTheLastOne) {
  const std::string big(20'000, 'a');
  for (int i = 0; i < 5; ++i) diag.push_event(event_at(kNoon, big + std::to_string(i)));
  auto q = load_queue();
  std::size_t total = 0;
  for (const auto& e : q) total += e.serialize().size() + 1;
  EXPECT_LE(total, 65'536u);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q.back().stage, big + "4");
  EXPECT_EQ(pexil::fs::read_file(queue_path())->size(), total);

  diag.push_event(event_at(kNoon, std::string(70'000, 'b')));
  q = load_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].stage.size(), 70'000u);
}

TEST_F(Queue, UnreadableLinesAreSkippedAndCrLfIsRead) {
  const auto a = event_at(kNoon, "a"), b = event_at(kNoon, "b");
  write("queue.jsonl", a.serialize() + "\r\n\r\n{\"t\":1,\"kind\r\nnot json\n" + b.serialize());
  auto q = load_queue();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0], a);
  EXPECT_EQ(q[1], b);
  const auto c = event_at(kNoon, "c");
  diag.push_event(c);
  EXPECT_EQ(read("queue.jsonl"), a.serialize() + "\n" + b.serialize() + "\n" + c.serialize() + "\n");
}

TEST_F(Queue, InvalidUtf8ReadsAsEmpty) {
  write("queue.jsonl", event_at(kNoon, "a").serialize() + "\n\xff\xfe\n");
  EXPECT_TRUE(load_queue().empty());
  const auto c = event_at(kNoon, "c");
  diag.push_event(c);
  EXPECT_EQ(read("queue.jsonl"), c.serialize() + "\n");
}

TEST_F(Queue, PrunedToNothingDeletesTheFile) {
  diag.push_event(event_at(kNoon, "a"));
  at(kNoon + 604'801);
  auto q = load_queue();
  prune_queue(q);
  EXPECT_TRUE(q.empty());
  ASSERT_TRUE(save_queue(q).has_value());
  EXPECT_FALSE(stdfs::exists(queue_path()));
}

TEST_F(Queue, ConcurrentPushesAllLand) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 2; ++t)
    ts.emplace_back([this, t] {
      for (int i = 0; i < 20; ++i) diag.push_event(event_at(kNoon, std::to_string(t) + "-" + std::to_string(i)));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(load_queue().size(), 40u);
}

class Daily : public test::DiagTest {
 protected:
  json::Value daily() { return json::Value::parse(read("daily.json")); }
  std::vector<Event> daily_events() {
    std::vector<Event> out;
    for (auto& e : load_queue())
      if (e.kind == "daily") out.push_back(e);
    return out;
  }
};

TEST_F(Daily, FirstCallCountsWithoutEvent) {
  EXPECT_FALSE(diag.record_daily(DailyCounter::Failure));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":1,"drops":0,"up_sec":0})");
  EXPECT_FALSE(stdfs::exists(queue_path()));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Success));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Drop));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":1,"fail":1,"drops":1,"up_sec":15})");
}

TEST_F(Daily, NextDayQueuesTheFinishedDayOnce) {
  write("daily.json", R"({"day":"2026-03-01","ok":3,"fail":0,"drops":0,"up_sec":7259,"extra":1})");
  at(kNoon + 86'400);
  EXPECT_TRUE(diag.record_daily(DailyCounter::Success));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Success));
  auto ev = daily_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, "DAILY");
  EXPECT_EQ(ev[0].t, kNoon + 86'400);
  EXPECT_EQ(ev[0].timing, (std::map<std::string, std::int64_t>{{"drops", 0}, {"fail", 0}, {"ok", 3}, {"up_min", 120}}));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-02","ok":2,"fail":0,"drops":0,"up_sec":0})");
}

// A stored day that is not today is closed whichever way the clock moved: a clock that ran
// years ahead and was set right again does not stop the statistics until then.
TEST_F(Daily, AStoredDayThatIsNotTodayIsClosed) {
  for (const char* stored : {"2031-03-01", "2026-03-02", "2026-02-28"}) {
    SCOPED_TRACE(stored);
    std::error_code ec;
    stdfs::remove(queue_path(), ec);
    write("daily.json", fmt::format(R"({{"day":"{}","ok":3,"fail":0,"drops":0,"up_sec":0}})", stored));
    EXPECT_TRUE(diag.record_daily(DailyCounter::Success));
    EXPECT_FALSE(diag.record_daily(DailyCounter::Success));
    auto ev = daily_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].timing.at("ok"), 3);
    EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":2,"fail":0,"drops":0,"up_sec":0})");
  }
}

// Up time is reported in minutes: a tick of it rewrites the file only when a minute is full;
// any other count, and the day's close, take the seconds counted so far along.
TEST_F(Daily, UpTimeIsWrittenByTheMinute) {
  write("daily.json", R"({"day":"2026-03-01","ok":0,"fail":0,"drops":0,"up_sec":0})");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":0,"drops":0,"up_sec":0})");
  EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":0,"drops":0,"up_sec":60})");
  EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Drop));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":0,"drops":1,"up_sec":75})");
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  at(kNoon + 86'400);
  EXPECT_TRUE(diag.record_daily(DailyCounter::Up));
  auto ev = daily_events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].timing.at("up_min"), 2);  // 120 seconds: the three unwritten ticks counted
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-02","ok":0,"fail":0,"drops":0,"up_sec":15})");
}

TEST_F(Daily, ClampsAndEmptyDays) {
  struct Case {
    std::string stored;
    bool queued;
    std::map<std::string, std::int64_t> timing;
  };
  const std::vector<Case> cases{
      {R"({"day":"2026-02-27","ok":0,"fail":0,"drops":0,"up_sec":0})", false, {}},
      {R"({"day":"2026-02-27","ok":-4,"fail":5000000,"drops":2,"up_sec":100000})", true,
       {{"drops", 2}, {"fail", 3'600'000}, {"ok", 0}, {"up_min", 1440}}},
      {R"({"day":"2026-02-27","ok":1,"fail":0,"drops":0})", false, {}},  // a member missing
      {"not json", false, {}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    stdfs::remove(queue_path(), ec);
    write("daily.json", c.stored);
    EXPECT_EQ(diag.record_daily(DailyCounter::Drop), c.queued) << c.stored;
    auto ev = daily_events();
    ASSERT_EQ(ev.size(), c.queued ? 1u : 0u) << c.stored;
    if (c.queued) {
      EXPECT_EQ(ev[0].timing, c.timing) << c.stored;
    }
    EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":0,"drops":1,"up_sec":0})") << c.stored;
  }
}

}  // namespace
}  // namespace pexil::diag
