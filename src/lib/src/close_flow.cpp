// Windows, tray, menus and the close and quit flow. The rule throughout: the client does
// not end on a single gesture; it asks the page first, and a second request within
// 8 seconds goes through without asking.
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pexil/lib/lib.hpp"
#include "pexil/lib/subsystems.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::lib {

// Starts at 0, which lies so far back in Unix time that the first request is put to the page as a
// question.
std::atomic<std::uint64_t>& quit_asked_at() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

std::atomic<std::uint64_t>& focus_changes() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

// After a question at second 1000, a request at 1007 counts as the second one and a request at
// 1008 asks anew.
bool asked_recently(std::int64_t now) {
  return now - static_cast<std::int64_t>(quit_asked_at().load()) < kQuitAgainWithin;
}

namespace {
// A time before 1970 becomes 0, since the plain cast would wrap it to a huge value.
std::uint64_t now_u64(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }
}  // namespace

void focus_main_window(app::AppHandle& app) {
  if (!app.has_main_window()) return;
  // The window may be hidden by a close to the tray or minimized, so both are undone before it is
  // given the focus.
  app.window_show();
  app.window_unminimize();
  app.window_focus();
}

void on_second_instance(app::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  logbuf::info("app", "再次打开了客户端：不新开，调出已在运行的窗口");
  focus_main_window(app);
}

std::vector<app::TrayItem> build_tray_menu(const std::vector<ChatEntry>& chats) {
  std::vector<app::TrayItem> items;
  for (std::size_t i = 0; i < chats.size() && i < kMaxTrayChats; ++i)
    items.push_back({"chat:" + chats[i].id, chats[i].label});
  // The blank entry sets the chats apart from the two fixed ones, and is left out when there are
  // no chats.
  if (!items.empty()) items.push_back({"", ""});
  items.push_back({"tray-show", "打开 PEXIL"});
  items.push_back({"tray-quit", "退出"});
  return items;
}

std::string tray_tooltip(std::uint32_t waiting) {
  if (waiting == 0) return std::string(kProductName);
  return fmt::format("{} · {} 个会话等待确认", kProductName, waiting);
}

void on_tray_menu_event(app::AppHandle& app, std::string_view id) {
  if (id == "tray-show") {
    focus_main_window(app);
  } else if (id == "tray-quit") {
    logbuf::info("app", "托盘菜单：退出");
    // The window comes forward first, so that the user can see the question confirm_quit makes the
    // page ask.
    focus_main_window(app);
    confirm_quit(app);
  } else if (id.starts_with("chat:")) {
    focus_main_window(app);
    // Drops the five characters of "chat:" that build_tray_menu put in front, so "chat:ab" sends
    // "ab".
    app.emit("chat-open", json::Value(std::string(id.substr(5))));
  }
}

void on_tray_icon_event(app::AppHandle& app, TrayIconEvent ev) {
  if (ev == TrayIconEvent::LeftClickRelease) focus_main_window(app);
}

void confirm_quit(app::AppHandle& app) {
  const auto now = unix_seconds();
  if (asked_recently(now)) {
    logbuf::info("app", "短时间内再次要求退出，直接退出");
    app.exit(0);
    return;
  }
  // The time is stored only when a question is sent, and a repeat within the limit exits above
  // without renewing it.
  quit_asked_at().store(now_u64(now));
  app.emit("confirm-quit", json::Value(nullptr));
}

void on_app_menu_event(app::AppHandle& app, std::string_view id) {
  if (id != "quit-confirm") return;
  focus_main_window(app);
  logbuf::info("app", "菜单：退出（Cmd+Q）");
  confirm_quit(app);
}

void on_window_focus(app::AppHandle& app, bool gained) {
  // Gains and losses both count, so switching away and back adds 2.
  focus_changes().fetch_add(1);
  if (gained) autoupdate::on_focus_gained();
  else autoupdate::on_focus_lost(app);
}

bool on_window_close_requested(app::AppHandle& app, std::string_view label) {
  if (label != kMainLabel) return false;
  logbuf::info("app", fmt::format("窗口「{}」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）", label));
  auto action = hostproxy::load_settings().close;
  // A window hidden with no tray to bring it back is lost to the user: without a tray
  // host, closing asks whether to quit, as the close action "quit" does.
  if (!app.tray_available()) action = "quit";
  if (action == "tray") {
    // Hiding ends nothing, so it neither asks nor touches the time of the last question.
    app.window_hide();
    return true;
  }
  const auto now = unix_seconds();
  // Returning false lets the close go ahead. The time is shared with confirm_quit and
  // on_exit_requested, so a question asked by either of them counts here too.
  if (asked_recently(now)) return false;
  quit_asked_at().store(now_u64(now));
  // An empty action means no choice is stored, so the page gets "confirm-close" instead of the
  // plain quit question.
  app.emit(action.empty() ? "confirm-close" : "confirm-quit", json::Value(nullptr));
  return true;
}

bool on_exit_requested(app::AppHandle& app, std::optional<int> code) {
  logbuf::info("app", fmt::format("收到退出请求（code={}）", code ? fmt::format("Some({})", *code) : "None"));
  // A request that carries an exit code goes through unasked; only one without a code can become a
  // question.
  if (code) return false;
  const auto now = unix_seconds();
  if (asked_recently(now)) return false;
  quit_asked_at().store(now_u64(now));
  app.emit("confirm-quit", json::Value(nullptr));
  return true;
}

void on_exit() {
  const auto list = subsystems();
  // Stops run in the reverse of the list order, so a subsystem ends before the ones listed above
  // it. Entries without a stop are skipped.
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (it->stop) it->stop();
  logbuf::info("app", "客户端退出");
}

void end_background_work(int exit_code) {
  logbuf::drop_app_handle();
  if (rt::stop(kEndLimit)) return;
  std::fputs("pexil: background work did not end in time; ending without cleanup\n", stderr);
  // _Exit runs no destructors and need not flush open streams, so buffered output is written out
  // here first.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace pexil::lib
