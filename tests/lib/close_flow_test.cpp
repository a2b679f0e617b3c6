/*
 * Drives the application core through close, quit, tray, menu and second-start events and compares
 * what reaches the fake window handle, the log and the stored settings. The fixture gives a test
 * its own data folder, a manual clock and a registry to which the core has bound its commands, so
 * a test can call the core directly or run a command by name. Quit questions depend on the clock:
 * a first request sends a signal, a second one soon after goes through, so tests set the time
 * before such requests. The fake handle accumulates what it records, and app_.clear() separates
 * the phases of a test.
 */
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/faults.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "../support/command.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/lib/core.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {
namespace {

using namespace std::chrono;

// Texts of the recent log entries, newest last, so back() is the latest line. A test that compares
// the whole list clears log::ring() first, or lines from earlier steps would be in it.
std::vector<std::string> messages() {
  std::vector<std::string> out;
  for (const auto& e : log::recent(500)) out.push_back(e.msg);
  return out;
}

class CloseFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock(&clock_);
    at(100);
    core_.bind(registry_);
  }
  // The global clock points at a member of this fixture. gtest runs TearDown before the
  // destructor, so the pointer is gone before the member is.
  void TearDown() override { set_clock(nullptr); }
  // Takes an absolute Unix time, so a test can also step the clock backwards.
  void at(std::int64_t unix) { clock_.set_wall(system_clock::time_point(seconds(unix))); }
  // Loads and saves the whole settings so that only the close action changes. Nothing is passed to
  // core_, so a close request has to pick the action up from what was saved.
  void set_close(const std::string& action) {
    auto s = hostproxy::load_settings();
    s.close = action;
    hostproxy::save_settings(s);
  }
  // Runs a command on the same state and handle the fixture holds. The reply tests true on success
  // and then holds the JSON value; otherwise error() tells why.
  cmd::Reply run(const std::string& name, json::Value args = json::Value::object()) {
    return test::run_command(registry_, state_, app_, name, std::move(args));
  }

  // Declaration order matters: updater_ is built from dir_, releases_, state_ and vbox_, and core_
  // from app_ and updater_, so each comes after what it refers to and is destroyed before it.
  test::DataDir dir_;
  ManualClock clock_;
  app::AppState state_;
  test::FakeHandle app_;
  update::SignatureCheck releases_{dir_.api()};
  virtualbox::Hypervisor vbox_;
  update::Updater updater_{dir_.store(), dir_.api(), releases_, state_, vbox_};
  lib::Core core_{app_, updater_};
  cmd::Registry registry_;
};

TEST_F(CloseFlow, TrayQuitAsksThenWithinEightSecondsExits) {
  at(100);
  core_.on_tray_menu_event("tray-quit");
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"});
  EXPECT_TRUE(app_.exits.empty());
  EXPECT_EQ(core_.quit_asked_at(), 100u);
  // The tray item also brings the window forward, in this order.
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));

  app_.clear();
  at(107);
  core_.on_tray_menu_event("tray-quit");
  EXPECT_TRUE(app_.signals().empty());
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  EXPECT_EQ(core_.quit_asked_at(), 100u);  // unchanged by a quit that went through
  EXPECT_EQ(messages().back(), "短时间内再次要求退出，直接退出");

  // The limit is exclusive and counts from the question: 107 - 100 = 7 exits, 108 - 100 = 8 asks
  // again. Had the exit at 107 moved the stored time, 108 would be one second later and would go
  // through.
  app_.clear();
  at(108);
  core_.on_tray_menu_event("tray-quit");
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"});
  EXPECT_TRUE(app_.exits.empty());
}

// The second request comes at 990 - 1000 = -10 seconds. In unsigned arithmetic that would wrap to
// a huge gap and ask again; the test requires it to count as inside the window and exit.
TEST_F(CloseFlow, AClockGoneBackCountsAsWithin) {
  at(1000);
  core_.confirm_quit();
  at(990);
  core_.confirm_quit();
  EXPECT_EQ(app_.exits, std::vector<int>{0});
}

// The handler returns true when the window must stay open and false when it may close.
TEST_F(CloseFlow, CloseRequestFollowsTheCloseAction) {
  // "tray": hidden, no question, only the close-request line logged.
  set_close("tray");
  log::ring().clear();
  EXPECT_TRUE(core_.on_window_close_requested("main"));
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"hide"});
  EXPECT_TRUE(app_.signals().empty());
  EXPECT_EQ(messages(), std::vector<std::string>{"窗口「main」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）"});

  // Empty: ask, then a second click 3 s later goes through.
  set_close("");
  app_.clear();
  at(200);
  EXPECT_TRUE(core_.on_window_close_requested("main"));
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-close"});
  at(203);
  EXPECT_FALSE(core_.on_window_close_requested("main"));

  // "quit": the quit question.
  set_close("quit");
  app_.clear();
  // 100 seconds after the question at 200, so this is a first request again and not its
  // confirmation.
  at(300);
  EXPECT_TRUE(core_.on_window_close_requested("main"));
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"});

  // Other windows close normally.
  app_.clear();
  EXPECT_FALSE(core_.on_window_close_requested("feishu"));
  EXPECT_TRUE(app_.signals().empty());
}

// Without a tray host a hidden window could not come back: every close action asks
// whether to quit, a second close within 8 s closes the window and the client ends, and
// the close dialog's "hide" choice minimises instead of hiding.
TEST_F(CloseFlow, WithoutATrayHostClosingAsksToQuitAndNothingIsHidden) {
  // clear() leaves this switch as it is, so it holds for the whole test, the hide command at the
  // end included.
  app_.tray_shown = false;
  std::int64_t t = 1000;
  for (const std::string action : {"tray", "", "quit"}) {
    set_close(action);
    app_.clear();
    at(t);
    EXPECT_TRUE(core_.on_window_close_requested("main")) << action;
    EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"}) << action;
    at(t + 3);
    EXPECT_FALSE(core_.on_window_close_requested("main")) << action;  // the window closes
    EXPECT_FALSE(core_.on_exit_requested(std::nullopt)) << action;      // and the client ends
    EXPECT_TRUE(app_.calls().empty()) << action;                             // never hidden
    // Moves far past the eight seconds, so that the next action starts with a fresh question: 1000
    // and 1003, then 1100 and 1103.
    t += 100;
  }
  app_.clear();
  ASSERT_TRUE(run("hide_to_tray"));
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"minimize"});
  EXPECT_EQ(messages().back(), "没有托盘：窗口已最小化");
}

TEST_F(CloseFlow, ExitRequests) {
  at(500);
  // True holds the exit back, false lets it go on. A request with a code passes at once and does
  // not count as a question: the one without a code in the same second is still asked.
  EXPECT_FALSE(core_.on_exit_requested(0));
  EXPECT_EQ(messages().back(), "收到退出请求（code=Some(0)）");
  // Without a code: asked, then let through within 8 seconds.
  EXPECT_TRUE(core_.on_exit_requested(std::nullopt));
  EXPECT_EQ(messages().back(), "收到退出请求（code=None）");
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"});
  at(507);
  EXPECT_FALSE(core_.on_exit_requested(std::nullopt));
  EXPECT_FALSE(core_.on_exit_requested(3));

  // The end of the event loop: every subsystem's stop, then the last line.
  lib::Root root(app_);
  // No setup() ran on this Root, so on_exit must also work without it.
  root.on_exit();
  EXPECT_EQ(messages().back(), "客户端退出");
}

TEST_F(CloseFlow, CloseActionCommands) {
  // The other settings survive the rewrite; a member the file does not know is dropped.
  ASSERT_TRUE(pexil::fs::write_atomic(hostproxy::settings_path(),
                               R"({"on": true, "port": 7900, "rules": [{"domain": "a.com", "out": "direct"}],)"
                               R"( "future_member": {"x": 1}})"));
  // Values match exactly. "Tray", "QUIT" and "tray " are no errors: the command succeeds and the
  // action reads back as "", which means ask.
  struct Case {
    std::string action, stored;
  } cases[] = {{"Tray", ""}, {"quit", "quit"}, {"tray", "tray"}, {"", ""}, {"QUIT", ""}, {"tray ", ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(run("set_close_action", json::Value{{"action", c.action}}));
    auto got = run("close_action");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, json::Value(c.stored)) << c.action;
  }
  // Parses the file itself, since the loaded settings could not show whether an unknown member is
  // still stored.
  auto text = pexil::fs::read_file(hostproxy::settings_path());
  ASSERT_TRUE(text);
  auto doc = json::parse(*text).value();
  EXPECT_EQ(doc["on"], true);
  EXPECT_EQ(doc["port"], 7900);
  EXPECT_EQ(doc["rules"][0]["out"], "direct");
  EXPECT_FALSE(doc.contains("future_member"));
  EXPECT_EQ(hostproxy::load_settings().port, 7900);
}

// A choice that could not be written is an error, and what is read stays what is stored.
TEST_F(CloseFlow, AFailedWriteOfTheCloseActionIsTheAnswer) {
  ASSERT_TRUE(run("set_close_action", json::Value{{"action", "tray"}}));
  pexil::test::fail_file_replace(true);
  auto r = run("set_close_action", json::Value{{"action", "quit"}});
  // Switched off before the first ASSERT, which would leave the test on failure and let later file
  // writes fail too.
  pexil::test::fail_file_replace(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "SETTINGS_WRITE|保存设置失败: Input/output error (os error 5)");
  EXPECT_EQ(*run("close_action"), json::Value("tray"));
}

TEST_F(CloseFlow, UnreadableSettingsReadAsAskAndAreKeptAside) {
  // A repeated member makes the whole file unreadable; neither "tray" nor "quit" wins.
  ASSERT_TRUE(pexil::fs::write_atomic(hostproxy::settings_path(), R"({"close": "tray", "close": "quit"})"));
  EXPECT_EQ(*run("close_action"), json::Value(""));
  ASSERT_TRUE(pexil::fs::write_atomic(hostproxy::settings_path(), "{not json"));
  EXPECT_EQ(*run("close_action"), json::Value(""));
  ASSERT_TRUE(run("set_close_action", json::Value{{"action", "tray"}}));
  EXPECT_EQ(*run("close_action"), json::Value("tray"));
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("hostproxy.json.bad")) ++aside;
  EXPECT_EQ(aside, 1);
}

TEST_F(CloseFlow, HideAndQuitCommands) {
  ASSERT_TRUE(run("hide_to_tray"));
  EXPECT_EQ(app_.calls(), std::vector<std::string>{"hide"});
  EXPECT_EQ(messages().back(), "窗口已隐藏到托盘");

  app_.clear();
  // With no window the command still succeeds, but does and logs nothing.
  app_.window = false;
  log::ring().clear();
  ASSERT_TRUE(run("hide_to_tray"));
  EXPECT_TRUE(app_.calls().empty());
  EXPECT_TRUE(messages().empty());

  // A ready update already failed silently for this version: no installer is launched.
  {
    // The inner block ends the lock on the status before quit_app runs, which could otherwise wait
    // for it.
    auto st = updater_.lock_status();
    st->phase = "ready";
    st->version = "0.2.50";
  }
  std::filesystem::create_directories(dir_.path() / "cache");
  ASSERT_TRUE(pexil::fs::write_atomic(update::installer_path("0.2.50"), "x"));
  // The phase is ready and the installer file exists, so it is this record, naming the same
  // version, that has to keep quit_app from launching it.
  update::write_update_record({std::nullopt, "0.2.50"});
  log::ring().clear();
  auto r = run("quit_app");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(app_.exits, std::vector<int>{0});
  EXPECT_EQ(messages(), std::vector<std::string>{"用户确认退出客户端"});
}

// Only the first six chats are listed: 6 chats, a separator with an empty id and 2 fixed items
// make 9. Without chats the separator goes too, leaving 2.
TEST_F(CloseFlow, TrayMenu) {
  std::vector<lib::ChatEntry> chats;
  for (int i = 1; i <= 8; ++i) chats.push_back({"vm" + std::to_string(i) + ":s", "会话 " + std::to_string(i)});
  auto menu = lib::build_tray_menu(chats);
  ASSERT_EQ(menu.size(), 9u);
  EXPECT_EQ(menu[0].id, "chat:vm1:s");
  EXPECT_EQ(menu[5].id, "chat:vm6:s");
  EXPECT_EQ(menu[6].id, "");
  EXPECT_EQ(menu[7].id, "tray-show");
  EXPECT_EQ(menu[7].label, "打开 PEXIL");
  EXPECT_EQ(menu[8].id, "tray-quit");
  EXPECT_EQ(menu[8].label, "退出");
  auto plain = lib::build_tray_menu({});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].id, "tray-show");

  // Everything after "chat:" is the entry's id, colons included.
  core_.on_tray_menu_event("chat:a1b2c3d4:sess:1");
  auto ev = app_.events();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().name, "chat-open");
  EXPECT_EQ(ev.back().payload, json::Value("a1b2c3d4:sess:1"));

  app_.clear();
  core_.on_tray_menu_event("tray-show");
  core_.on_tray_menu_event("something-else");
  core_.on_tray_icon_event(lib::TrayIconEvent::Other);
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  // Adds its three calls to the three from "tray-show", hence 6; the unknown id and the Other
  // event added none.
  core_.on_tray_icon_event(lib::TrayIconEvent::LeftClickRelease);
  EXPECT_EQ(app_.calls().size(), 6u);
}

TEST_F(CloseFlow, SecondStartAndAppMenu) {
  core_.on_second_instance({"pexil", "--x"}, "/tmp");
  EXPECT_EQ(messages().back(), "再次打开了客户端：不新开，调出已在运行的窗口");
  EXPECT_EQ(app_.calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));
  app_.clear();
  core_.on_app_menu_event("quit-confirm");
  EXPECT_EQ(messages().back(), "菜单：退出（Cmd+Q）");
  EXPECT_EQ(app_.signals(), std::vector<std::string>{"confirm-quit"});
  app_.window = false;
  app_.clear();
  core_.on_second_instance({}, "");
  EXPECT_TRUE(app_.calls().empty());
}

TEST_F(CloseFlow, FocusChangesAreCounted) {
  // Compared with the earlier count, so the counter need not start at zero. Gaining and losing
  // focus count alike.
  const auto before = core_.focus_changes().load();
  core_.on_window_focus(true);
  core_.on_window_focus(false);
  EXPECT_EQ(core_.focus_changes().load(), before + 2);
}

}  // namespace
}  // namespace pexil::test
