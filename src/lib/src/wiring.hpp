#pragma once
// What the composition root hands the subsystems that need something of subsystems they do
// not link or of the application: the implementations of their interfaces that draw on
// several subsystems. A constructor here only stores its references, so the root may build
// one before what it refers to; nothing calls through it before the whole graph is built.
// Private to src/lib; the root (root.cpp) owns one of each.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/account/account.hpp"
#include "pexil/chat/chat.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::net {
class Net;
}
namespace pexil::diag {
class Diagnostics;
}
namespace pexil::hostproxy {
class HostProxy;
}

namespace pexil::lib {

// net: the route monitor's drops go to the network watcher, its daily counts and uploads to
// diagnostics (diag).
class MonitorReports final : public net::MonitorSinks {
 public:
  explicit MonitorReports(diag::Diagnostics& diag) : diag_(diag) {}
  rt::Task<void> drop(app::AppHandle* handle, std::string id, std::string reason) override;
  rt::Task<bool> daily(net::DailyCount what) override;
  rt::Task<void> upload(std::shared_ptr<api::ApiSession> session) override;

 private:
  diag::Diagnostics& diag_;
};

// net: the host proxy around the start-up recovery and the resumption after a login.
class HostProxyOfRoutes final : public net::HostProxyHooks {
 public:
  explicit HostProxyOfRoutes(hostproxy::HostProxy& host_proxy) : host_proxy_(host_proxy) {}
  void restore_system_proxy() override;
  void resume_after_login() override;

 private:
  hostproxy::HostProxy& host_proxy_;
};

// account: the routes (net) and the host proxy around login and logout, and the browser.
class AccountLinks final : public account::Links {
 public:
  AccountLinks(net::Net& net, hostproxy::HostProxy& host_proxy) : net_(net), host_proxy_(host_proxy) {}
  rt::Task<void> resume_routes() override;
  rt::Task<void> stop_routes() override;
  rt::Task<void> stop_host_proxy() override;
  Status open_in_browser(const std::string& url) override;

 private:
  net::Net& net_;
  hostproxy::HostProxy& host_proxy_;
};

// chat: its sessions in the tray; the menu and its entries are the application's own.
class ChatTray final : public chat::Attention {
 public:
  void badge(app::AppHandle& app, std::uint32_t waiting,
             const std::vector<std::pair<std::string, std::string>>& items) override;
  Status notify(app::AppHandle& app, std::string_view title, std::string_view body, bool sound) override;
};

}  // namespace pexil::lib
