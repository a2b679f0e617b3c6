#pragma once
// What the route tests hand the subsystem in place of the subsystems above it: sinks that
// record what the route monitor hands over, and host-proxy hooks that count their calls. The
// subsystem built alone on a test's machine store, service client and shared state with
// them; its commands bound into its own registry.
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pexil/app/app_state.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/net/net.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {

class RecordedSinks final : public net::MonitorSinks {
 public:
  rt::Task<void> drop(app::AppHandle*, std::string id, std::string reason) override {
    std::lock_guard<std::mutex> l(mu_);
    drops_.push_back(id + " " + reason);
    co_return;
  }
  rt::Task<bool> daily(net::DailyCount what) override {
    std::lock_guard<std::mutex> l(mu_);
    daily_.push_back(what);
    co_return close_day_;
  }
  rt::Task<void> upload(std::shared_ptr<api::ApiSession>) override {
    std::lock_guard<std::mutex> l(mu_);
    ++uploads_;
    co_return;
  }
  // What arrived since the last call.
  std::vector<std::string> drops() { return take(drops_); }
  std::vector<net::DailyCount> daily() { return take(daily_); }
  int uploads() {
    std::lock_guard<std::mutex> l(mu_);
    return uploads_;
  }
  // The answer of daily(): a finished day was queued.
  void close_day(bool v) {
    std::lock_guard<std::mutex> l(mu_);
    close_day_ = v;
  }

 private:
  template <class T>
  std::vector<T> take(std::vector<T>& v) {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(v, {});
  }
  std::mutex mu_;
  std::vector<std::string> drops_;
  std::vector<net::DailyCount> daily_;
  int uploads_ = 0;
  bool close_day_ = false;
};

class CountedHostProxy final : public net::HostProxyHooks {
 public:
  void restore_system_proxy() override { ++restores; }
  void resume_after_login() override { ++resumes; }
  std::atomic<int> restores{0}, resumes{0};
};

// The routes built alone. The tasks it starts hold it: a test ends them (stop_routes, its LAN
// services disabled) before it goes.
class HandedNet {
 public:
  HandedNet(app::Store& store, api::Service& api, app::AppState& state, net::NetOptions options = {})
      : net(store, api, state, sinks, host_proxy, connector, vbox, std::move(options)) {
    net.bind(registry);
  }
  HandedNet(const HandedNet&) = delete;
  HandedNet& operator=(const HandedNet&) = delete;

  RecordedSinks sinks;
  CountedHostProxy host_proxy;
  virtualbox::Hypervisor vbox;
  hostx::Connector connector{vbox};  // the machines' connections, with a quit of the test's own
  net::Net net;
  cmd::Registry registry;
};

}  // namespace pexil::test
