// What the machine list and the account need of the subsystems above them, drawn from the
// route cores and tunnels (net), the host bridge (hostx), the network watcher (diag), the
// host proxy and the shell's browser.
#include "wiring.hpp"

#include <algorithm>
#include <atomic>

#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/diag/netwatch.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostx/commands.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/images/commands.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/net/routes.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/machine_list.hpp"

namespace pexil::lib {

namespace {

class MachineFactsOfNeighbours final : public virtualbox::MachineFacts {
 public:
  rt::Task<std::optional<virtualbox::CoreSnapshot>> route_core(AppState& state, std::string id) override {
    auto query = hostcore::core_info(state, std::move(id));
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

  std::optional<std::string> parse_route_kind(std::string_view text) override {
    if (auto k = hostcore::parse_route_kind(text)) return std::string(*k);
    return std::nullopt;
  }

  std::optional<std::pair<std::string, std::string>> lan_status(std::string_view key) override {
    return lantunnel::stored_status(key);
  }

  std::vector<std::string> hostx_cli_names() override { return hostcli::configured_names(); }

  std::optional<virtualbox::BridgeSnapshot> hostx_session(std::string_view id) override {
    auto s = hostx::session_of(id);
    if (!s) return std::nullopt;
    virtualbox::BridgeSnapshot b{s->status, s->why, s->port, s->mount, std::nullopt};
    if (s->active) b.active = static_cast<std::uint64_t>(std::max(0, s->active->load()));
    return b;
  }

  std::optional<virtualbox::NoticeView> unstable_notice(AppState& state, std::string_view id) override {
    auto n = netwatch::current_notice(state, id);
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

  bool airport_gone(AppState& state, std::string_view id) override { return net::airport_gone(state, id); }
};

class AccountLinks final : public account::Links {
 public:
  void bind(app::AppHandle& app) { app_.store(&app); }

  rt::Task<void> resume_routes(AppState& state) override { return net::resume_routes(state, app_.load()); }
  rt::Task<void> stop_routes(AppState& state) override { return net::stop_routes(state); }
  rt::Task<void> stop_host_proxy(AppState& state) override {
    return hostproxy::stop_host_proxy(state.slot<hostproxy::HostProxyRuntime>(), false);
  }
  Status open_in_browser(const std::string& url) override { return platform::open_url_in_browser(url); }

 private:
  std::atomic<app::AppHandle*> app_{nullptr};
};

// The chat's sessions in the tray: the menu and its entries are the application's own.
class ChatTray final : public chat::Attention {
 public:
  void badge(app::AppHandle& app, std::uint32_t waiting,
             const std::vector<std::pair<std::string, std::string>>& items) override {
    if (app.has_main_window()) app.window_request_attention(waiting > 0);
    std::vector<ChatEntry> chats;
    for (const auto& [id, label] : items) chats.push_back({id, label});
    app.tray_set_menu(build_tray_menu(chats));
    app.tray_set_tooltip(tray_tooltip(waiting));
  }
  Status notify(app::AppHandle& app, std::string_view title, std::string_view body, bool sound) override {
    return app.notify(title, body, sound);
  }
};

}  // namespace

Wiring make_wiring(app::AppHandle& app) {
  // Never destroyed: background tasks may still call them while the process ends.
  static auto* machines = new MachineFactsOfNeighbours();
  static auto* account = new AccountLinks();
  static auto* chat_tray = new ChatTray();
  account->bind(app);
  return Wiring{*machines, images::installer_sources(), autoupdate::signature_check(), *account,
                netwatch::monitor_reports(), hostproxy::route_hooks(), *chat_tray};
}

}  // namespace pexil::lib
