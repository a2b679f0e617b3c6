#pragma once
// Account tests against sim/service: a private data folder and credential store (from the
// service-client fixture), one plain-HTTP instance of the service, the shared state and
// links that record what login, logout and the payment page asked of the later subsystems.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "../support/fake_handle.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/cmd/registry.hpp"
#include "sim_service.hpp"

namespace pexil::test {

// Records what login, logout and the payment page ask of the subsystems above the account.
class RecordedLinks final : public account::Links {
 public:
  rt::Task<void> resume_routes() override {
    if (resume) {
      auto task = resume();
      co_await std::move(task);
    }
    note("resume");
  }
  rt::Task<void> stop_routes() override {
    note("routes");
    co_return;
  }
  rt::Task<void> stop_host_proxy() override {
    note("host-proxy");
    co_return;
  }
  Status open_in_browser(const std::string& url) override {
    std::lock_guard<std::mutex> l(mu);
    opened.push_back(url);
    return browser_result;
  }

  void reset() {
    std::lock_guard<std::mutex> l(mu);
    resume = nullptr;
    browser_result = {};
    calls.clear();
    opened.clear();
  }
  void note(std::string what) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(what));
  }

  std::function<rt::Task<void>()> resume;  // runs first when set
  Status browser_result;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
};

class AccountTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sim.reset();
    base = instance("acc");
    auto s = base_settings();
    s.ca_file = sim.ca_file();
    apply(s);
    links.reset();
    account_ = std::make_unique<account::Account>(machine_store(), service(), links);
    account_->bind(registry_);
  }
  // The subsystem again, on a service client with these settings.
  void rebuild(const api::Settings& s) {
    account_.reset();
    apply(s);
    account_ = std::make_unique<account::Account>(machine_store(), service(), links);
  }
  void TearDown() override {
    account_.reset();
    ApiTest::TearDown();
  }

  account::Account& acct() { return *account_; }
  // The commands as the first object built bound them.
  const cmd::Registry& registry() const { return registry_; }

  std::string instance(const std::string& name) {
    try {
      return sim.base(name);
    } catch (const std::exception&) {
      return sim.add_instance(name, false);
    }
  }

  std::vector<std::string> calls_made() {
    std::lock_guard<std::mutex> l(links.mu);
    return links.calls;
  }
  std::vector<std::string> urls_opened() {
    std::lock_guard<std::mutex> l(links.mu);
    return links.opened;
  }

  // Logged in as the simulated user through the login command.
  void log_in(const std::string& email = "user@example.test", const std::string& pw = "secret-pass") {
    auto r = rt::block_on(acct().login(base, email, pw));
    ASSERT_TRUE(r) << r.error().chain();
    sim.clear_log();
    std::lock_guard<std::mutex> l(links.mu);
    links.calls.clear();
  }

  static rt::Task<api::SessionPtr> slot_of(api::Service& api) {
    auto g = co_await api.session_slot().lock();
    co_return *g;
  }
  api::SessionPtr slot() { return rt::block_on(slot_of(service())); }
  // The session held in memory dropped: a new start of the client holds none.
  void drop_held_session() { service().session_slot().try_lock().value()->reset(); }

  // A state.json with one machine of `email` whose device id is `device`.
  void save_machine(const std::string& email, const std::string& device = "", const std::string& server = "") {
    app::State st;
    st.server_url = server;
    st.email = email;
    app::VmEntry vm;
    vm.id = "a1b2c3d4";
    vm.name = "dev";
    vm.machine = "PEXIL-a1b2c3d4";
    vm.device_id = device;
    st.vms.push_back(vm);
    ASSERT_TRUE(test::put_state(machine_store(), st));
  }

  std::string state_text() {
    auto t = pexil::fs::read_file(app::state_path());
    return t ? *t : std::string();
  }

  // What reached the service, leaving out the background refresh of the address list.
  std::vector<json::Value> sent() {
    std::vector<json::Value> out;
    for (const auto& e : sim.log())
      if (e["path"] != "/api/public/boot") out.push_back(e);
    return out;
  }

  std::size_t count(const std::string& method, const std::string& path) {
    return sim.requests(method, path).size();
  }

  SimService& sim = SimService::get();
  std::string base;
  app::AppState app;
  FakeHandle handle;
  RecordedLinks links;
  std::unique_ptr<account::Account> account_;
  cmd::Registry registry_;
};

inline json::Value scripted(const std::string& path, json::Value reply, int times = 1) {
  return json::Value{{"match", {{"path", path}}}, {"times", times}, {"reply", std::move(reply)}};
}

}  // namespace pexil::test
