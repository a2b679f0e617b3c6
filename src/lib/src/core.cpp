// The application core's commands and the windows, tray, menus and close and quit flow.
#include "pexil/lib/core.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::lib {

namespace {
// A clock before 1970 gives a negative time, which is stored as 0; a bare cast of -5 would become
// 2^64 - 5.
std::uint64_t now_u64(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }
}  // namespace

// The braces name the arguments a command takes from its call. A cmd::Ctx parameter is not listed
// there, so cancel_task has no braces while set_close_action names "action". A new parameter has
// to be added in both places.
void Core::bind(cmd::Registry& registry) {
  cmd::Binder b(registry, *this);
  b.def("get_logs", &Core::get_logs, {"limit"});
  b.def("install_id", &Core::install_id);
  b.def("cancel_task", &Core::cancel_task);
  b.def("close_action", &Core::close_action);
  b.def("set_close_action", &Core::set_close_action, {"action"});
  b.def("hide_to_tray", &Core::hide_to_tray);
  b.def("quit_app", &Core::quit_app);
}

// ------------------------------------------------------------------------------------
// The commands.

Result<json::Value> Core::get_logs(std::optional<std::uint64_t> limit) {
  json::Value out = json::Value::array();
  // Without a limit, the 200 recent entries are asked for.
  for (const auto& e : log::recent(static_cast<std::size_t>(limit.value_or(200))))
    out.push_back(log::to_json(e));
  return out;
}

Result<std::string> Core::install_id() { return app::read_install_id(); }

// Raises the flag the running long operation watches through its context's stop.
Status Core::cancel_task(cmd::Ctx& ctx) {
  ctx.cancel.exchange(true);
  log::info("task", "用户取消了当前操作");
  return {};
}

Result<std::string> Core::close_action() { return hostproxy::load_settings().close; }

// Anything but "tray" or "quit" is stored as an empty string, which on_window_close_requested
// takes as "ask each time": "exit" is saved as "" and the next close emits confirm-close. The
// result of the save becomes the command's status.
Status Core::set_close_action(std::string action) {
  return hostproxy::require_saved(hostproxy::update_settings([&](hostproxy::HostProxySettings& s) {
    s.close = action == "tray" || action == "quit" ? action : std::string();
  }));
}

Status Core::hide_to_tray(cmd::Ctx& ctx) {
  if (!ctx.app.has_main_window()) return {};
  if (ctx.app.tray_available()) {
    ctx.app.window_hide();
    log::info("app", "窗口已隐藏到托盘");
  } else {
    // No tray to come back from: the window goes to the task bar instead.
    ctx.app.window_minimize();
    log::info("app", "没有托盘：窗口已最小化");
  }
  return {};
}

Status Core::quit_app(cmd::Ctx& ctx) {
  log::info("app", "用户确认退出客户端");
  update_.install_on_exit();
  ctx.app.exit(0);
  return {};
}

// ------------------------------------------------------------------------------------
// Windows, tray, close and quit.

bool Core::asked_recently(std::int64_t now) const {
  // The stamp is shared by the window close, the menu and tray quit and the exit request, so a
  // close followed by Cmd+Q counts as asking twice. A gap of exactly kQuitAgainWithin is no longer
  // recent.
  return now - static_cast<std::int64_t>(quit_asked_at_.load()) < kQuitAgainWithin;
}

void Core::focus_main_window() {
  if (!app_.has_main_window()) return;
  app_.window_show();
  app_.window_unminimize();
  app_.window_focus();
}

void Core::on_second_instance(const std::vector<std::string>&, const std::string&) {
  log::info("app", "再次打开了客户端：不新开，调出已在运行的窗口");
  focus_main_window();
}

// Chats past kMaxTrayChats are left out. The blank entry sets the chats apart from the two fixed
// ones and is added only when there are chats: two chats give five items, none gives two. The ids
// are the ones on_tray_menu_event matches.
std::vector<app::TrayItem> build_tray_menu(const std::vector<ChatEntry>& chats) {
  std::vector<app::TrayItem> items;
  for (std::size_t i = 0; i < chats.size() && i < kMaxTrayChats; ++i)
    items.push_back({"chat:" + chats[i].id, chats[i].label});
  if (!items.empty()) items.push_back({"", ""});
  items.push_back({"tray-show", "打开 PEXIL"});
  items.push_back({"tray-quit", "退出"});
  return items;
}

std::string tray_tooltip(std::uint32_t waiting) {
  if (waiting == 0) return std::string(kProductName);
  return fmt::format("{} · {} 个会话等待确认", kProductName, waiting);
}

void Core::on_tray_menu_event(std::string_view id) {
  if (id == "tray-show") {
    focus_main_window();
  } else if (id == "tray-quit") {
    log::info("app", "托盘菜单：退出");
    focus_main_window();
    confirm_quit();
  } else if (id.starts_with("chat:")) {
    focus_main_window();
    // 5 is the length of "chat:", so "chat:42" sends "42" to the page.
    app_.emit("chat-open", json::Value(std::string(id.substr(5))));
  }
}

void Core::on_tray_icon_event(TrayIconEvent ev) {
  if (ev == TrayIconEvent::LeftClickRelease) focus_main_window();
}

// The first request stamps the time and leaves the question to the page. A second one soon after
// exits without it, so quitting does not depend on the page answering.
void Core::confirm_quit() {
  const auto now = unix_seconds();
  if (asked_recently(now)) {
    log::info("app", "短时间内再次要求退出，直接退出");
    app_.exit(0);
    return;
  }
  quit_asked_at_.store(now_u64(now));
  app_.emit("confirm-quit", json::Value(nullptr));
}

void Core::on_app_menu_event(std::string_view id) {
  if (id != "quit-confirm") return;
  focus_main_window();
  log::info("app", "菜单：退出（Cmd+Q）");
  confirm_quit();
}

void Core::on_window_focus(bool gained) {
  // Gains and losses both count, and the count goes up before the updater is handed it, so it
  // already includes this loss.
  focus_changes_.fetch_add(1);
  if (!gained) update_.on_focus_lost(app_, focus_changes_);
}

// True means the request was dealt with here and the window stays; false lets the close go ahead.
// Hiding to the tray comes before the repeat check and leaves no stamp, so closing twice that way
// never quits.
bool Core::on_window_close_requested(std::string_view label) {
  if (label != kMainLabel) return false;
  log::info("app", fmt::format("窗口「{}」收到关闭请求（点了关闭按钮或按了 Cmd/Ctrl+W）", label));
  auto action = hostproxy::load_settings().close;
  // A window hidden with no tray to bring it back is lost to the user: without a tray
  // host, closing asks whether to quit, as the close action "quit" does.
  if (!app_.tray_available()) action = "quit";
  if (action == "tray") {
    app_.window_hide();
    return true;
  }
  const auto now = unix_seconds();
  if (asked_recently(now)) return false;
  quit_asked_at_.store(now_u64(now));
  app_.emit(action.empty() ? "confirm-close" : "confirm-quit", json::Value(nullptr));
  return true;
}

bool Core::on_exit_requested(std::optional<int> code) {
  log::info("app", fmt::format("收到退出请求（code={}）", code ? fmt::format("Some({})", *code) : "None"));
  // An exit that carries a code was asked for by the program, as with exit(0), and must pass;
  // asking again here would block the confirmed quit.
  if (code) return false;
  const auto now = unix_seconds();
  if (asked_recently(now)) return false;
  quit_asked_at_.store(now_u64(now));
  app_.emit("confirm-quit", json::Value(nullptr));
  return true;
}

// The log sink goes first, so entries written while tasks end are no longer sent to the page. If
// tasks outlast kEndLimit, _Exit ends the process without running destructors or atexit handlers,
// which those tasks could still collide with. It need not flush stdio either, hence the fflush
// before it.
void end_background_work(int exit_code) {
  log::drop_sink();
  if (rt::stop(kEndLimit)) return;
  std::fputs("pexil: background work did not end in time; ending without cleanup\n", stderr);
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

}  // namespace pexil::lib
