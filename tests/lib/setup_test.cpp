#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/log_match.hpp"
#include "../support/temp_dir.hpp"
#include "../support/waits.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/version.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::test {
namespace {

using namespace std::chrono;

// The running version; an update to it is one that took.
const std::string kRunning{build::kVersion};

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
  test::DataDir dir;
  const auto file = log::file();
  auto old = file.parent_path() / "pexil.old";
  ASSERT_TRUE(pexil::fs::write_atomic(file, std::string(2097152, 'a')));
  lib::rotate_log_at_start();
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_FALSE(std::filesystem::exists(old));
  ASSERT_TRUE(pexil::fs::write_atomic(old, "older"));
  ASSERT_TRUE(pexil::fs::write_atomic(file, std::string(2097153, 'b')));
  lib::rotate_log_at_start();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::filesystem::file_size(old), 2097153u);
}

TEST(PollTick, FirstTickSixHundredSecondsAfterStart) {
  // Both live for the rest of the process: the task keeps waiting on this clock.
  static auto* clock = new ManualClock();
  static auto* app = new test::FakeHandle();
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

// Sets an environment variable for one scope.
struct ScopedEnv {
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

std::filesystem::path private_temp(const char* name) {
  std::string tmpl = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFF;
}

TEST(RuntimeDir, ThisUsersOwnFolderOnly) {
  const auto shared = private_temp("pexil-shared-tmp");
  ::chmod(shared.c_str(), 01777);  // stands for /tmp
  ScopedEnv tmp("TMPDIR", shared.string());
  const auto own = shared / ("pexil-" + std::to_string(::geteuid()));

  const auto xdg = private_temp("pexil-xdg");
  {
    ScopedEnv run("XDG_RUNTIME_DIR", xdg.string());
    EXPECT_EQ(platform::runtime_dir(), xdg.string());
    ::chmod(xdg.c_str(), 0755);  // open to others: not used
    EXPECT_EQ(platform::runtime_dir(), own.string());
    EXPECT_EQ(mode_of(own), 0700u);
  }
  {
    ScopedEnv run("XDG_RUNTIME_DIR", "relative/run");
    ::chmod(own.c_str(), 0777);  // made open by someone: closed again
    EXPECT_EQ(platform::runtime_dir(), own.string());
    EXPECT_EQ(mode_of(own), 0700u);
    // A link planted in its place is refused.
    std::filesystem::remove(own);
    std::filesystem::create_directory_symlink(xdg, own);
    EXPECT_EQ(platform::runtime_dir(), std::nullopt);
  }
  std::filesystem::remove_all(shared);
  std::filesystem::remove_all(xdg);
}

TEST(Setup, RunsItsStepsInOrder) {
  test::DataDir dir;
  // The host bridge's leftovers go from this user's runtime folder; the shared temporary
  // folder is not touched (what is there may be another user's).
  const auto shared = private_temp("pexil-shared-tmp");
  // Not inside `shared`: the desktop's settings make their own folder in it at a time of
  // their own.
  const auto run = private_temp("pexil-xdg");
  ScopedEnv tmp("TMPDIR", shared.string());
  std::filesystem::create_directories(shared / "pexil-hostx" / "x");
  ScopedEnv xdg("XDG_RUNTIME_DIR", run.string());
  auto leftover = run / "pexil-hostx";
  std::filesystem::create_directories(leftover / "x");
  // The log keeps the handle for the rest of the process.
  static auto* app = new test::FakeHandle();
  // The subsystems' background tasks (route monitor, watchers) hold the application for the
  // life of the process, as in the client.
  static auto* root = new lib::Root(*app);
  int fits = 0;
  root->setup(lib::SetupHooks{{"pexil", "--after-update"}, [&] { ++fits; }});
  EXPECT_TRUE(logged({.level = "INFO", .tag = "app", .text = "PEXIL " + kRunning + " 已启动", .match = LogText::whole}));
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
  EXPECT_TRUE(std::filesystem::exists(shared / "pexil-hostx" / "x"));
  auto vms = pexil::fs::read_file(dir.path() / "hostx" / "vms.txt");
  ASSERT_TRUE(vms);
  EXPECT_EQ(*vms, "");

  // Without the switch the window is not minimised.
  app->clear();
  root->setup(lib::SetupHooks{{"pexil", "--after-updates"}, {}});
  for (const auto& c : app->calls()) EXPECT_NE(c, "minimize");
  std::error_code ec;
  std::filesystem::remove_all(run, ec);  // (the settings' folder may appear meanwhile)
  std::filesystem::remove_all(shared);
}

}  // namespace
}  // namespace pexil::test
