// The application core's commands: logs, installation id, cancel, and the close choice,
// tray and quit of the close flow.
#include "pexil/app/handle.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/util.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::lib {

namespace {

Result<json::Value> get_logs(std::optional<std::uint64_t> limit) {
  json::Value out = json::Value::array();
  for (const auto& e : logbuf::recent_entries(static_cast<std::size_t>(limit.value_or(200))))
    out.push_back(logbuf::to_json(e));
  return out;
}

Result<std::string> install_id() { return commands::read_install_id(); }

// Raises the flag the running long operation watches through its context's stop.
Status cancel_task(cmd::Ctx& ctx) {
  ctx.cancel.exchange(true);
  logbuf::info("task", "用户取消了当前操作");
  return {};
}

Result<std::string> close_action() { return hostproxy::load_settings().close; }

Status set_close_action(std::string action) {
  (void)hostproxy::update_settings(
      [&](hostproxy::HostProxySettings& s) { s.close = action == "tray" || action == "quit" ? action : std::string(); });
  return {};
}

Status hide_to_tray(cmd::Ctx& ctx) {
  if (!ctx.app.has_main_window()) return {};
  if (ctx.app.tray_available()) {
    ctx.app.window_hide();
    logbuf::info("app", "窗口已隐藏到托盘");
  } else {
    // No tray to come back from: the window goes to the task bar instead.
    ctx.app.window_minimize();
    logbuf::info("app", "没有托盘：窗口已最小化");
  }
  return {};
}

Status quit_app(cmd::Ctx& ctx) {
  logbuf::info("app", "用户确认退出客户端");
  autoupdate::install_on_exit();
  ctx.app.exit(0);
  return {};
}

}  // namespace

void register_commands() {
  cmd::def("get_logs", &get_logs, {"limit"});
  cmd::def("install_id", &install_id);
  cmd::def("cancel_task", &cancel_task);
  cmd::def("close_action", &close_action);
  cmd::def("set_close_action", &set_close_action, {"action"});
  cmd::def("hide_to_tray", &hide_to_tray);
  cmd::def("quit_app", &quit_app);
}

}  // namespace pexil::lib
