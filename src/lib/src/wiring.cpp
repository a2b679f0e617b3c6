// What the routes, the machine list, the account and the chat need of the subsystems above
// them, drawn from the route cores and tunnels (net), the host bridge (hostx), the network
// watcher and diagnostics (diag), the host proxy, the shell's browser and the tray.
#include "wiring.hpp"

#include <algorithm>

#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/net/net.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/machine_list.hpp"

namespace pexil::lib {

rt::Task<void> MonitorReports::drop(app::AppHandle* handle, app::AppState& state, std::string id, std::string reason) {
  return diag_.record_drop(handle, state, std::move(id), std::move(reason));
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

// The host proxy's events go to the shell it was made with, the one the routes pass here.
void HostProxyOfRoutes::resume_after_login(app::AppHandle*, app::AppState&) { host_proxy_.resume_if_left_on(); }

rt::Task<std::optional<virtualbox::CoreSnapshot>> MachineFactsOfNeighbours::route_core(app::AppState&, std::string id) {
  auto query = net_.cores().info(std::move(id));
  auto st = co_await std::move(query);
  if (!st) co_return std::nullopt;
  virtualbox::CoreSnapshot c;
  c.routes = std::move(st->routes);
  c.route = std::move(st->route);
  c.ok = st->ok;
  c.ms = st->delay_ms;
  c.node = st->air_node.value_or(std::string());
  c.failure = std::move(st->error);
  co_return c;
}

std::optional<std::string> MachineFactsOfNeighbours::parse_route_kind(std::string_view text) {
  if (auto k = net::parse_route_kind(text)) return std::string(*k);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> MachineFactsOfNeighbours::lan_status(std::string_view key) {
  return net_.lan().stored_status(key);
}

std::vector<std::string> MachineFactsOfNeighbours::hostx_cli_names() { return hostx_.configured_names(); }

std::optional<virtualbox::BridgeSnapshot> MachineFactsOfNeighbours::hostx_session(std::string_view id) {
  auto s = hostx_.session_of(id);
  if (!s) return std::nullopt;
  virtualbox::BridgeSnapshot b{s->status, s->why, s->port, s->mount, std::nullopt};
  if (s->active) b.active = static_cast<std::uint64_t>(std::max(0, s->active->load()));
  return b;
}

std::optional<virtualbox::NoticeView> MachineFactsOfNeighbours::unstable_notice(app::AppState&, std::string_view id) {
  auto n = diag_.current_notice(id);
  if (!n) return std::nullopt;
  virtualbox::NoticeView v;
  v.reason = n->notice.reason;
  v.count = n->notice.count;
  v.mins = n->notice.mins;
  if (!n->notice.seg.empty()) v.seg = n->notice.seg;
  if (!n->notice.proxy.empty()) v.proxy = n->notice.proxy;
  // The list ages notices on the wall clock.
  v.raised_at = unix_seconds() - n->age_secs;
  return v;
}

bool MachineFactsOfNeighbours::airport_gone(app::AppState&, std::string_view id) { return net_.airport_gone(id); }

rt::Task<void> AccountLinks::resume_routes(app::AppState&) { return net_.resume_routes(&app_); }
rt::Task<void> AccountLinks::stop_routes(app::AppState&) { return net_.stop_routes(); }
rt::Task<void> AccountLinks::stop_host_proxy(app::AppState&) {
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
