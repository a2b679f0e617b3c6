// What the routes, the account and the chat need of subsystems they do not link and of the
// application, drawn from the network watcher and diagnostics (diag), the host proxy, the
// routes, the shell's browser and the tray.
#include "wiring.hpp"


#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/update/autoupdate.hpp"

namespace pexil::lib {

rt::Task<void> MonitorReports::drop(app::AppHandle* handle, std::string id, std::string reason) {
  return diag_.record_drop(handle, std::move(id), std::move(reason));
}

rt::Task<bool> MonitorReports::daily(net::DailyCount what) {
  const auto which = what == net::DailyCount::VpnDropped ? diag::DailyCounter::Drop : diag::DailyCounter::Up;
  auto count = [this, which] { return diag_.record_daily(which); };
  co_return co_await rt::blocking(std::move(count));
}

rt::Task<void> MonitorReports::upload(std::shared_ptr<api::ApiSession> session) {
  return diag_.upload(std::move(session));
}

void HostProxyOfRoutes::restore_system_proxy() { hostproxy::restore_system_proxy(); }

void HostProxyOfRoutes::resume_after_login() { host_proxy_.resume_if_left_on(); }

rt::Task<void> AccountLinks::resume_routes() { return net_.resume_routes(); }
rt::Task<void> AccountLinks::stop_routes() { return net_.stop_routes(); }
rt::Task<void> AccountLinks::stop_host_proxy() {
  auto stopping = host_proxy_.stop(false);
  co_await std::move(stopping);  // without persist it does not fail
}
Status AccountLinks::open_in_browser(const std::string& url) { return platform::open_url(url); }

void ChatTray::badge(app::AppHandle& app, std::uint32_t waiting,
                     const std::vector<std::pair<std::string, std::string>>& items) {
  if (app.has_main_window()) app.window_request_attention(waiting > 0);
  std::vector<ChatEntry> chats;
  for (const auto& [id, label] : items) chats.push_back({id, label});
  app.tray_set_menu(build_tray_menu(chats));
  app.tray_set_tooltip(tray_tooltip(waiting));
}

Status ChatTray::notify(app::AppHandle& app, std::string_view title, std::string_view body, bool sound) {
  return app.notify(title, body, sound);
}

}  // namespace pexil::lib
