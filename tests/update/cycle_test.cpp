// The update status and its event, the hand-over, the background cycle with the silent
// installation and the update commands, against sim/service (manifest) and sim/release (the
// release's package); the hand-over is noted, not started (the client it would wait for is
// this test program).
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "../support/command.hpp"
#include "../support/fake_handle.hpp"
#include "../support/log_watch.hpp"
#include "../support/temp_dir.hpp"
#include "api/api_fixture.hpp"
#include "api/sim_service.hpp"
#include "images/release_host.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {
namespace {

namespace au = update;
const std::string kCycleRunning{build::kVersion};

// A reply as the page gets it: the value's JSON text, or the error string.
std::string wire(const cmd::Reply& r) { return r ? json::dump(*r) : r.error().wire(); }

class Cycle : public ApiTest {
 protected:
  static constexpr const char* kNext = "0.2.50";
  void SetUp() override {
    ApiTest::SetUp();
    sim().reset();
    host().clear();
    if (sim_base_.empty()) sim_base_ = sim().add_instance("u");
    auto s = base_settings();
    s.ca_file = sim().ca_file();
    apply(s);
    app::State st;
    st.server_url = sim().base("u");
    st.email = "user@example.test";
    ASSERT_TRUE(put_state(machine_store(), st));
    ASSERT_TRUE(store.write("PEXIL", "session", json::dump(sim().tokens())));
    fresh();
  }
  void TearDown() override {
    EXPECT_TRUE(rt::wait_spawned(std::chrono::seconds(60)));
    set_clock(nullptr);
    ApiTest::TearDown();
  }
  // A fresh update subsystem (idle, no hand-over under way) with its commands. Its hand-over
  // is noted here: the client it would wait for is this test.
  void fresh() {
    registry_ = std::make_unique<cmd::Registry>();
    releases_ = std::make_unique<update::SignatureCheck>(service());
    auto note = [this](const platform::CheckedPackage& package, const proc::Spec& restart,
                       platform::Restart when) -> Status {
      if (refuse_hand_over_) return fail("这台电脑没有 pkexec（polkit）");
      struct stat held {}, named {};
      const bool same = ::fstat(package.fd.get(), &held) == 0 && ::stat(package.file.c_str(), &named) == 0 &&
                        held.st_ino == named.st_ino && held.st_dev == named.st_dev;
      std::lock_guard<std::mutex> l(handovers_mu_);
      handovers_.push_back({package.file, package.sha256, package.size, same, restart, when});
      return {};
    };
    updater_ = std::make_unique<update::Updater>(machine_store(), service(), *releases_, state, vbox_, note);
    updater_->bind(*registry_);
  }
  update::Updater& updater() { return *updater_; }
  static SimService& sim() { return SimService::get(); }
  static ReleaseHost& host() { return ReleaseHost::get(); }

  // A client release made by sim/release/make_client_release.py, served by the image host.
  // Its client is 64 KiB that do not compress: downloads of it take more than one read.
  json::Value release(const std::string& version, const std::string& kind = "client", bool signed_ok = true) {
    const auto client = std::filesystem::path(data_dir) / "payload" / "pexil";
    std::filesystem::create_directories(client.parent_path());
    std::string bytes(64 * 1024, '\0');
    crypto::random_bytes(bytes.data(), bytes.size());
    std::ofstream(client, std::ios::binary) << bytes;
    auto out = proc::run({.program = "python3",
                          .args = {std::string(PEXIL_SOURCE_DIR) + "/sim/release/make_client_release.py", "--version",
                                   version, "--out", (host().root() / "files").string(), "--notes", "修复",
                                   client.string()}});
    EXPECT_TRUE(out && out->exit_code == 0);
    auto e = json::parse(out->out).value();
    e["url"] = host().url(e["file"].get<std::string>());
    e.erase("file");
    if (kind != "client") e["signature"] = sign_release(kind, e);
    if (!signed_ok) e.erase("signature");
    return e;
  }
  void publish(const json::Value& client) { sim().patch({{"manifest", {{"client", client}}}}); }

  struct HandedOver {
    std::filesystem::path package;
    std::string sha256;
    std::uint64_t size;
    bool open_file_is_the_package;  // the descriptor handed over holds the file it names
    proc::Spec restart;
    platform::Restart when;
  };
  std::vector<HandedOver> handovers() {
    std::lock_guard<std::mutex> l(handovers_mu_);
    return handovers_;
  }
  std::size_t file_requests() {
    std::size_t n = 0;
    for (const auto& e : host().log())
      if (e["path"].get<std::string>().starts_with("/files/")) ++n;
    return n;
  }
  cmd::Reply run(const std::string& name) { return run_command(*registry_, state, app, name); }
  void cycle() { rt::block_on(updater().check_and_download(&app, &state)); }
  // Runs `body` (which ends with a wait on the virtual clock once `waiting` holds) on a
  // thread of its own, and moves the clock on then.
  void run_then_advance(ManualClock& c, std::function<void()> body, std::function<bool()> waiting,
                        std::chrono::milliseconds d) {
    std::atomic<bool> done{false};
    std::thread t([&] {
      body();
      done.store(true);
    });
    if (!eventually([&] { return done.load() || (waiting() && c.sleepers() > 0); })) {
      // The body still waits (on the virtual clock or on something that never comes): say
      // what was seen and end the program rather than hang until CTest's limit.
      std::string seen;
      for (const auto& n : app.event_names()) seen += " " + n;
      for (const auto& l : log_lines("INFO", "update")) seen += "\n  " + l;
      for (const auto& l : log_lines("WARN", "update")) seen += "\n  " + l;
      fmt::print(stderr, "{}: the awaited moment never came ({} sleepers, status {}); events:{}\n",
                 ::testing::UnitTest::GetInstance()->current_test_info()->name(), c.sleepers(),
                 json::dump(au::status_json(updater().status())), seen);
      std::fflush(stderr);
      std::_Exit(1);
    }
    c.advance(d);
    t.join();
  }
  bool applying() { return std::ranges::count(app.event_names(), "client-update-applying") == 1; }
  // The status as it stood when each of the update's lines was written.
  LogWatch<au::UpdateStatus> status_at_lines() {
    return LogWatch<au::UpdateStatus>([](const log::Entry& e) { return e.tag == "update"; },
                                      [this] { return updater().status(); });
  }

  static inline std::string sim_base_;
  std::mutex handovers_mu_;
  std::vector<HandedOver> handovers_;
  bool refuse_hand_over_ = false;
  app::AppState state;
  FakeHandle app;
  std::unique_ptr<cmd::Registry> registry_;
  std::unique_ptr<update::SignatureCheck> releases_;
  virtualbox::Hypervisor vbox_;
  std::unique_ptr<update::Updater> updater_;
  std::atomic<std::uint64_t> focus_changes_{0};
};

TEST_F(Cycle, FoundDownloadedVerifiedAndHandedOverSilently) {
  ManualClock clock;
  set_clock(&clock);
  const auto offered = release(kNext);
  publish(offered);
  app.set_focused(false);
  auto watch = status_at_lines();
  run_then_advance(clock, [&] { cycle(); }, [&] { return applying(); }, au::kApplyingBeforeExit);
  auto st = updater().status();
  EXPECT_EQ(st.phase, "ready") << st.err;
  // Whoever acts on the line that the release is downloaded finds it ready.
  const auto downloaded = watch.at("已在后台下载好");
  ASSERT_TRUE(downloaded);
  EXPECT_EQ(downloaded->phase, "ready");
  EXPECT_EQ(downloaded->pct, 100);
  EXPECT_EQ(st.version, kNext);
  EXPECT_EQ(st.pct, 100);
  EXPECT_TRUE(std::filesystem::exists(au::installer_path(kNext)));
  // The package is installed once the client has ended; it comes back minimised.
  ASSERT_EQ(handovers().size(), 1u);
  auto h = handovers();
  EXPECT_EQ(h[0].package, au::installer_path(kNext));
  // Root installs only what has the digest the release was downloaded with, read from the file
  // opened and checked here.
  EXPECT_EQ(h[0].sha256, offered["sha256"].get<std::string>());
  EXPECT_EQ(h[0].size, offered["size"].get<std::uint64_t>());
  EXPECT_TRUE(h[0].open_file_is_the_package);
  EXPECT_EQ(au::installer_path(kNext).filename(), "PEXIL-update-0.2.50.deb");
  EXPECT_EQ(h[0].restart.program, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(h[0].restart.args, std::vector<std::string>{"--after-update"});
  EXPECT_EQ(h[0].when, platform::Restart::Always);
  EXPECT_EQ(au::read_update_record().pending, (au::PendingUpdate{kCycleRunning, kNext, true}));
  EXPECT_TRUE(updater().installing());
  EXPECT_EQ(app.exits, std::vector<int>{0});
  EXPECT_TRUE(state.op_lock.is_locked());  // held until the process ends
  EXPECT_TRUE(applying());
  // Nothing starts once the hand-over began.
  host().clear();
  cycle();
  EXPECT_EQ(file_requests(), 0u);
}

TEST_F(Cycle, RefusedReleasesDownloadNothing) {
  const std::string missing = "SIGNATURE|这个版本没有发布签名，为了安全已拒绝下载";
  const std::string invalid = "SIGNATURE|发布签名校验失败，文件可能被篡改，已拒绝下载";
  struct Case {
    const char* what;
    json::Value entry;
    std::string err;
  } cases[] = {
      {"unsigned", release(kNext, "client", false), missing},
      {"signed for an image", release(kNext, "image"), invalid},
      {"tampered size", [&] {
         auto e = release(kNext);
         e["size"] = e["size"].get<std::uint64_t>() + 1;
         return e;
       }(), invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    host().clear();
    publish(c.entry);
    {
      auto watch = status_at_lines();
      cycle();
      const auto failed = watch.at("后台更新：");
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->err, c.err);
    }
    EXPECT_EQ(updater().status().err, c.err);
    EXPECT_EQ(updater().status().phase, "idle");
    EXPECT_EQ(file_requests(), 0u);
    EXPECT_EQ(wire(run("install_client_update")), c.err);
    EXPECT_EQ(file_requests(), 0u);
  }
  EXPECT_TRUE(handovers().empty());
}

TEST_F(Cycle, BlockedWhileLookedAtThenInstalledAfterTheUserLeft) {
  ManualClock clock;
  set_clock(&clock);
  publish(release(kNext));
  app.set_focused(true);
  {
    auto watch = status_at_lines();
    cycle();
    const auto blocked = watch.at("暂不静默安装");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->blocked, "focused");
  }
  EXPECT_EQ(updater().status().phase, "ready");
  EXPECT_EQ(updater().status().blocked, "focused");
  // A second cycle downloads nothing and logs the reason no second time.
  host().clear();
  cycle();
  EXPECT_EQ(file_requests(), 0u);
  EXPECT_EQ(std::ranges::count(log_lines("INFO", "update"), "新版本 0.2.50 已下好，暂不静默安装：focused"), 1);
  // Leaving, coming back and leaving again: only the last departure's task installs.
  ++focus_changes_;
  updater().on_focus_lost(app, focus_changes_);
  ++focus_changes_;
  app.set_focused(false);
  ++focus_changes_;
  updater().on_focus_lost(app, focus_changes_);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() >= 2; }));
  clock.advance(au::kIdleInstallAfter);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));  // the 400 ms before the exit
  clock.advance(au::kApplyingBeforeExit);
  ASSERT_TRUE(eventually([&] { return !app.exits.empty(); }));
  EXPECT_EQ(handovers().size(), 1u);
}

TEST_F(Cycle, AChangedInstallerOrAFailedHandOverLeavesTheClientAsItWas) {
  publish(release(kNext));
  app.set_focused(true);
  cycle();
  ASSERT_EQ(updater().status().phase, "ready");
  const auto installer = au::installer_path(kNext);
  std::ofstream(installer, std::ios::app) << "#";
  rt::block_on(updater().try_silent_install(&app, &state, true));
  EXPECT_EQ(updater().status().blocked, "silent_failed");
  EXPECT_NE(updater().status().err.find("INSTALLER|"), std::string::npos) << updater().status().err;
  EXPECT_FALSE(std::filesystem::exists(installer));
  EXPECT_EQ(au::read_update_record(), (au::UpdateRecord{std::nullopt, kNext}));
  EXPECT_TRUE(handovers().empty());
  EXPECT_FALSE(updater().installing());
  EXPECT_FALSE(state.op_lock.is_locked());
  EXPECT_TRUE(app.exits.empty());

  // The hand-over cannot be started: the pending update is taken back, nothing else changes.
  fresh();
  std::filesystem::remove(au::update_record_path());
  cycle();  // downloads again: the changed file was deleted
  ASSERT_EQ(updater().status().phase, "ready");
  refuse_hand_over_ = true;
  rt::block_on(updater().try_silent_install(&app, &state, true));
  EXPECT_EQ(updater().status().blocked, "silent_failed");
  EXPECT_TRUE(updater().status().err.starts_with("无法启动安装程序：")) << updater().status().err;
  EXPECT_EQ(au::read_update_record(), (au::UpdateRecord{std::nullopt, kNext}));
  EXPECT_FALSE(updater().installing());
  EXPECT_FALSE(state.op_lock.is_locked());
  EXPECT_TRUE(app.exits.empty());
  // The version is not tried silently again.
  rt::block_on(updater().try_silent_install(&app, &state, true));
  EXPECT_TRUE(handovers().empty());
}

// The loop runs for the life of the process; here until the virtual clock reaches `end`.
rt::Task<void> loop_until(update::Updater* updater, app::AppHandle* app, app::AppState* state, std::chrono::seconds end) {
  using namespace asio::experimental::awaitable_operators;
  co_await (updater->background_loop(app, state) || sleep_for(end));
}

TEST_F(Cycle, TheLoopRunsInVirtualTime) {
  ManualClock clock;
  set_clock(&clock);
  publish(release(kCycleRunning));  // nothing newer
  auto manifests = [] {
    int n = 0;
    for (const auto& e : sim().log())
      if (e["method"] == "GET" && e["path"].get<std::string>().starts_with("/api/manifest")) ++n;
    return n;
  };
  updater().set_status_downloading(&app, "0.2.49");
  // Ends half way through the third wait.
  const auto end = au::kFirstCycleAfter + au::kCycleEvery + au::kCycleEvery / 2;
  rt::spawn(loop_until(&updater(), &app, &state, end));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(au::kFirstCycleAfter - std::chrono::seconds(1));
  EXPECT_EQ(manifests(), 0);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(eventually([&] { return updater().status().phase == "idle"; }));
  EXPECT_EQ(updater().status().version, "");
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  EXPECT_EQ(manifests(), 1);
  publish(release(kNext));
  app.set_focused(true);
  clock.advance(au::kCycleEvery);
  ASSERT_TRUE(eventually([&] { return updater().status().phase == "ready"; }));
  EXPECT_EQ(manifests(), 2);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(au::kCycleEvery / 2);
  ASSERT_TRUE(rt::wait_spawned(std::chrono::seconds(60)));
  EXPECT_EQ(manifests(), 2);
}

// The user cancels the update's download: the command ends with CANCELLED, the log says what
// the downloader said ("下载已停止"), and the release is not ready.
TEST_F(Cycle, ACancelledManualDownload) {
  publish(release(kNext));
  // The size probe takes a stall of its own without reaching it; the download stalls.
  host().faults({{"stall_after", 4096}, {"stall_times", 2}, {"stall_seconds", 60}});
  std::thread user([&] {
    EXPECT_TRUE(eventually([&] {
      for (const auto& e : host().log())
        if (e["stalled"] == true) return true;
      return false;
    }));
    state.cancel.store(true);
  });
  const auto reply = run("install_client_update");
  user.join();
  host().release_stalls();
  EXPECT_EQ(wire(reply), "CANCELLED|已取消");
  EXPECT_EQ(log_lines("ERROR", "update"), std::vector<std::string>{"下载已停止"});
  EXPECT_NE(updater().status().phase, "ready");
}

TEST_F(Cycle, Commands) {
  // Logged out: no offer, no log line.
  ASSERT_TRUE(store.remove("PEXIL", "session"));
  EXPECT_EQ(wire(run("check_client_update")), "null");
  EXPECT_TRUE(log_lines("WARN", "update").empty());
  ASSERT_TRUE(store.write("PEXIL", "session", json::dump(sim().tokens())));

  publish(release(kCycleRunning));
  EXPECT_EQ(wire(run("check_client_update")), "null");
  EXPECT_EQ(wire(run("install_client_update")), "已经是最新版本");
  EXPECT_EQ(log_lines("ERROR", "update").back(), "已经是最新版本");

  {
    auto held = state.op_lock.try_lock();
    EXPECT_EQ(wire(run("install_client_update")), "BUSY|另一个操作正在进行，请稍候");
  }

  ManualClock clock;
  set_clock(&clock);
  const auto e = release(kNext);
  publish(e);
  app.set_focused(true);  // the cycle the check starts stops at "focused"
  auto offer = run("check_client_update");
  ASSERT_TRUE(offer);
  EXPECT_EQ(*offer, json::parse(fmt::format(R"({{"version":"{}","notes":"修复","size":{},"current":"{}"}})", kNext,
                                            e["size"].get<std::uint64_t>(), kCycleRunning)).value());
  ASSERT_TRUE(eventually([&] { return updater().status().blocked == "focused"; }));
  ASSERT_TRUE(rt::wait_spawned(std::chrono::seconds(60)));

  cmd::Reply reply;
  run_then_advance(
      clock, [&] { reply = run("install_client_update"); },
      [&] { return !log_lines("INFO", "update").empty() && log_lines("INFO", "update").back().find("已交给更新脚本") != std::string::npos; },
      au::kManualExitAfter);
  EXPECT_EQ(wire(reply), "null");
  EXPECT_EQ(app.exits, std::vector<int>{0});
  ASSERT_EQ(handovers().size(), 1u);
  auto h = handovers();
  EXPECT_EQ(h[0].restart.program, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_TRUE(h[0].restart.args.empty());  // asked for: the client comes back plainly
  EXPECT_EQ(h[0].when, platform::Restart::Always);
  EXPECT_EQ(au::read_update_record().pending, (au::PendingUpdate{kCycleRunning, kNext, false}));
  std::vector<std::string> stages;
  for (const auto& ev : app.events())
    if (ev.name == "progress" && ev.payload.contains("stage")) stages.push_back(ev.payload["stage"].get<std::string>());
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.back(), "install");
  EXPECT_EQ(wire(run("install_client_update")), "BUSY|另一个操作正在进行，请稍候");
}

}  // namespace
}  // namespace pexil::test
