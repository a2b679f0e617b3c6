#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/lib.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/version.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil {
namespace {

using namespace std::chrono;

// The running version; an update to it is one that took.
const std::string kRunning{build::kVersion};

// Waits until f holds, however long the machine takes; the limit only turns a hang into a
// failure before CTest's own time limit ends the program.
template <class F>
bool eventually(F f) {
  auto deadline = steady_clock::now() + seconds(240);
  while (steady_clock::now() < deadline) {
    if (f()) return true;
    std::this_thread::sleep_for(milliseconds(2));
  }
  return f();
}

bool logged(std::string_view level, std::string_view tag, std::string_view msg) {
  for (const auto& e : logbuf::recent_entries(500))
    if (e.level == level && e.tag == tag && e.msg == msg) return true;
  return false;
}

TEST(WindowFit, ShrinksToTheWorkAreaWithTheMinimum) {
  lib::FitInput a{1366, 728, 1, 1200, 800, 1184, 761};
  EXPECT_EQ(lib::fit_inner_size(a), std::make_pair(1184u, 680u));  // 652 raised to 680
  lib::FitInput b{1920, 1040, 1, 1400, 900, 1400, 900};
  EXPECT_EQ(lib::fit_inner_size(b), std::nullopt);
  lib::FitInput c{1000, 700, 1.5, 1400, 1100, 1400, 1100};
  EXPECT_EQ(lib::fit_inner_size(c), std::make_pair(1290u, 1020u));
  lib::FitInput d{800, 600, 1, 1080, 840, 1080, 840};
  EXPECT_EQ(lib::fit_inner_size(d), std::make_pair(860u, 680u));
}

TEST(LogRotation, OnlyAboveTwoMebibytes) {
  testing::DataDir dir;
  auto log = logbuf::log_file_path();
  auto old = log.parent_path() / "pexil.old";
  ASSERT_TRUE(fs::write_atomic(log, std::string(2097152, 'a')));
  lib::rotate_log_at_start();
  EXPECT_TRUE(std::filesystem::exists(log));
  EXPECT_FALSE(std::filesystem::exists(old));
  ASSERT_TRUE(fs::write_atomic(old, "older"));
  ASSERT_TRUE(fs::write_atomic(log, std::string(2097153, 'b')));
  lib::rotate_log_at_start();
  EXPECT_FALSE(std::filesystem::exists(log));
  EXPECT_EQ(std::filesystem::file_size(old), 2097153u);
}

class Bookkeeping : public ::testing::Test {
 protected:
  void SetUp() override { autoupdate::reset_status_for_tests(); }
  void TearDown() override { autoupdate::reset_status_for_tests(); }
  testing::DataDir dir_;
  testing::FakeHandle app_;
};

TEST_F(Bookkeeping, AnUpdateThatTook) {
  auto cache = dir_.path() / "cache";
  std::filesystem::create_directories(cache);
  for (const std::string& n : {"PEXIL-update-" + kRunning + ".exe", std::string("PEXIL-update-0.2.50.exe.part"), std::string("other.bin")})
    ASSERT_TRUE(fs::write_atomic(cache / n, "x"));
  autoupdate::write_update_record({autoupdate::PendingUpdate{"0.2.46", kRunning, true}, "0.2.40"});
  lib::update_bookkeeping(app_);
  EXPECT_TRUE(logged("INFO", "update", "已更新到 " + kRunning));
  EXPECT_EQ(autoupdate::read_update_record(), (autoupdate::UpdateRecord{std::nullopt, ""}));
  EXPECT_FALSE(std::filesystem::exists(cache / ("PEXIL-update-" + kRunning + ".exe")));
  EXPECT_FALSE(std::filesystem::exists(cache / "PEXIL-update-0.2.50.exe.part"));
  EXPECT_TRUE(std::filesystem::exists(cache / "other.bin"));
  EXPECT_EQ(autoupdate::status().just_updated, kRunning);
  auto ev = app_.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "client-update");
  EXPECT_EQ(ev.back().payload["just_updated"], kRunning);
  EXPECT_EQ(ev.back().payload["phase"], "idle");
}

TEST_F(Bookkeeping, AnAutomaticUpdateThatDidNotTake) {
  autoupdate::write_update_record({autoupdate::PendingUpdate{"0.2.46", "0.2.50", true}, ""});
  lib::update_bookkeeping(app_);
  EXPECT_TRUE(logged("WARN", "update", "上次从 0.2.46 更新到 0.2.50 没有成功（现在还是 " + kRunning + "）"));
  EXPECT_EQ(autoupdate::read_update_record(), (autoupdate::UpdateRecord{std::nullopt, "0.2.50"}));
  EXPECT_EQ(autoupdate::status().last_failed, "0.2.50");
  EXPECT_EQ(autoupdate::status().just_updated, "");
}

TEST_F(Bookkeeping, NothingPendingWritesNothing) {
  lib::update_bookkeeping(app_);
  EXPECT_FALSE(std::filesystem::exists(autoupdate::update_record_path()));
  EXPECT_TRUE(app_.events().empty());
}

TEST(PollTick, FirstTickSixHundredSecondsAfterStart) {
  // Both live for the rest of the process: the task keeps waiting on this clock.
  static auto* clock = new ManualClock();
  static auto* app = new testing::FakeHandle();
  set_clock(clock);
  rt::start();
  rt::spawn(lib::poll_tick_task(app));
  auto ticks = [] {
    int n = 0;
    for (const auto& e : app->events()) n += e.name == "poll-tick";
    return n;
  };
  ASSERT_TRUE(eventually([] { return clock->sleepers() == 1; }));
  EXPECT_EQ(ticks(), 0);
  clock->advance(seconds(599));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(ticks(), 0);
  clock->advance(seconds(1));
  ASSERT_TRUE(eventually([&] { return ticks() == 1; }));
  ASSERT_TRUE(eventually([] { return clock->sleepers() == 1; }));
  clock->advance(seconds(600));
  ASSERT_TRUE(eventually([&] { return ticks() == 2; }));
  EXPECT_TRUE(app->events().front().payload.is_null());
  set_clock(nullptr);
}

TEST(Setup, RunsItsStepsInOrder) {
  testing::DataDir dir;
  auto leftover = std::filesystem::path(platform::temp_dir()) / "pexil-hostx";
  std::filesystem::create_directories(leftover / "x");
  // The log keeps the handle for the rest of the process.
  static auto* app = new testing::FakeHandle();
  AppState state;
  int fits = 0;
  lib::setup(*app, state, lib::SetupHooks{{"pexil", "--after-update"}, [&] { ++fits; }});
  EXPECT_TRUE(logged("INFO", "app", "PEXIL " + kRunning + " 已启动"));
  EXPECT_EQ(fits, 1);
  auto calls = app->calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], "title:PEXIL");
  EXPECT_EQ(calls[1], "minimize");
  EXPECT_EQ(calls[2], "tooltip:PEXIL");
  ASSERT_EQ(app->tray.size(), 2u);
  EXPECT_EQ(app->tray[0].id, "tray-show");
  EXPECT_EQ(app->tray[1].id, "tray-quit");
  // The log is connected: the start line reached the page as a "log" event.
  bool start_event = false;
  for (const auto& e : app->events())
    if (e.name == "log" && e.payload["msg"] == "PEXIL " + kRunning + " 已启动") start_event = true;
  EXPECT_TRUE(start_event);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  auto vms = fs::read_file(dir.path() / "hostx" / "vms.txt");
  ASSERT_TRUE(vms);
  EXPECT_EQ(*vms, "");

  // Without the switch the window is not minimised.
  app->clear();
  lib::setup(*app, state, lib::SetupHooks{{"pexil", "--after-updates"}, {}});
  for (const auto& c : app->calls()) EXPECT_NE(c, "minimize");
}

}  // namespace
}  // namespace pexil
