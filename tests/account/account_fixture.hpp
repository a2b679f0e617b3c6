#pragma once
// Account tests against sim/service: a private data folder and credential store (from the
// service-client fixture), one plain-HTTP instance of the service, the shared state and
// hooks that record what login and logout asked of the later subsystems.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "api_fixture.hpp"
#include "pexil/account/account.hpp"
#include "pexil/app/app_state.hpp"
#include "../support/fake_handle.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "sim_service.hpp"

namespace pexil::test {

class AccountTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    sim.reset();
    base = instance("acc");
    auto s = base_settings();
    s.ca_file = sim.ca_file();
    apply(s);
    account::reset_hooks();
    auto& h = account::hooks();
    h.resume_after_login = [this](AppState&) { return note("resume"); };
    h.stop_all_cores = [this](AppState&) { return note("cores"); };
    h.stop_all_forwarders = [this](AppState&) { return note("forwarders"); };
    h.stop_host_proxy = [this](AppState&) { return note("host-proxy"); };
    h.open_url_in_browser = [this](const std::string& url) -> Status {
      std::lock_guard<std::mutex> l(mu);
      opened.push_back(url);
      return {};
    };
  }
  void TearDown() override {
    account::reset_hooks();
    ApiTest::TearDown();
  }

  std::string instance(const std::string& name) {
    try {
      return sim.base(name);
    } catch (const std::exception&) {
      return sim.add_instance(name, false);
    }
  }

  rt::Task<void> note(std::string what) {
    std::lock_guard<std::mutex> l(mu);
    calls.push_back(std::move(what));
    co_return;
  }
  std::vector<std::string> calls_made() {
    std::lock_guard<std::mutex> l(mu);
    return calls;
  }
  std::vector<std::string> urls_opened() {
    std::lock_guard<std::mutex> l(mu);
    return opened;
  }

  // Logged in as the simulated user through the login command.
  void log_in(const std::string& email = "user@example.test", const std::string& pw = "secret-pass") {
    auto r = rt::block_on(account::login(app, base, email, pw));
    ASSERT_TRUE(r) << r.error().chain();
    sim.clear_log();
    std::lock_guard<std::mutex> l(mu);
    calls.clear();
  }

  static rt::Task<api::SessionPtr> slot_of(AppState& app) {
    auto g = co_await app.session.lock();
    co_return *g;
  }
  api::SessionPtr slot() { return rt::block_on(slot_of(app)); }

  // A state.json with one machine of `email` whose device id is `device`.
  void save_machine(const std::string& email, const std::string& device = "", const std::string& server = "") {
    State st;
    st.server_url = server;
    st.email = email;
    VmEntry vm;
    vm.id = "a1b2c3d4";
    vm.name = "dev";
    vm.machine = "PEXIL-a1b2c3d4";
    vm.device_id = device;
    st.vms.push_back(vm);
    ASSERT_TRUE(commands::save_state(st));
  }

  std::string state_text() {
    auto t = fs::read_file(commands::state_path());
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
  AppState app;
  FakeHandle handle;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> opened;
};

inline json::Value scripted(const std::string& path, json::Value reply, int times = 1) {
  return json::Value{{"match", {{"path", path}}}, {"times", times}, {"reply", std::move(reply)}};
}

}  // namespace pexil::test
