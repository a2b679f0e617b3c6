#pragma once
// The host proxy's tests: the host proxy built alone (handed.hpp) on a private data folder, a
// fresh desktop proxy keyfile and session environment (test_main.cpp points GSettings and the
// home at the test's own folder), the simulated service with a logged-in session, and the
// stand-in core as the built-in core.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "api/sim_service.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/process.hpp"
#include "handed.hpp"
#include "pexil/hostproxy/hostproxy.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/sysproxy.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace pexil::test {

inline std::filesystem::path test_root() { return std::getenv("PEXIL_TEST_ROOT"); }
inline std::filesystem::path sim_bin_dir() { return std::filesystem::path(PEXIL_SOURCE_DIR) / "sim" / "bin"; }

// Whether a `proxy` entry at that level holds the text.
inline bool logged(std::string_view level, std::string_view needle) {
  for (const auto& e : log::recent(log::kRingSize))
    if (e.level == level && e.tag == "proxy" && e.msg.find(needle) != std::string::npos) return true;
  return false;
}

// The desktop's proxy settings and session environment back to a new user's.
inline void fresh_desktop() {
  const std::filesystem::path config = std::getenv("XDG_CONFIG_HOME");
  std::error_code ec;
  std::filesystem::remove_all(config / "glib-2.0", ec);
  std::filesystem::remove_all(config / "environment.d", ec);
}

// One key of the desktop's settings as `gsettings get` prints it, trimmed.
inline std::string gsettings_get(const std::string& schema, const std::string& key) {
  proc::Spec spec;
  spec.program = "gsettings";
  spec.args = {"get", schema, key};
  auto r = proc::run(spec);
  if (!r || !r->success()) return "<failed>";
  std::string out = r->out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class HostProxyFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fresh_desktop();
    sim().reset();
    platform::set_credential_store(&store_);
    hand_.emplace(data_.store(), data_.api());
    const auto res = test_root() / "resources";
    std::filesystem::create_directories(res / "core");
    std::filesystem::copy_file(sim_bin_dir() / "pexil-core", res / "core" / "pexil-core",
                               std::filesystem::copy_options::overwrite_existing);
    ::setenv("PEXIL_RESOURCE_DIR", res.c_str(), 1);
    // A port of the test's own: never the default one, which another run or program on this
    // machine may hold.
    ASSERT_TRUE(hostproxy::update_settings([](hostproxy::HostProxySettings& s) { s.port = free_port(); }));
  }
  void TearDown() override {
    if (HasFailure())
      for (const auto& e : log::recent(40))
        std::fprintf(stderr, "  log %s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str());
    rt::block_on(host_proxy().stop(false));
    hand_.reset();
    platform::set_credential_store(nullptr);
  }

  // The host proxy built again, starting `helper_exe` as its TUN helper; the session held
  // stays the application's.
  void rebuild(std::optional<std::filesystem::path> helper_exe) {
    rt::block_on(host_proxy().stop(false));
    hand_.reset();
    hand_.emplace(data_.store(), data_.api(), std::move(helper_exe));
  }

  // `gsettings` as the desktop has it, with `hook` (shell, given the same arguments) run first;
  // while the returned guard lives. Plays a settings service that refuses or is slow.
  class GsettingsHook {
   public:
    GsettingsHook(const std::filesystem::path& dir, const std::string& hook) : path_(std::getenv("PATH")) {
      std::filesystem::create_directories(dir);
      std::ofstream(dir / "gsettings") << "#!/bin/sh\n" << hook << "\nexec /usr/bin/gsettings \"$@\"\n";
      std::filesystem::permissions(dir / "gsettings", std::filesystem::perms::owner_all);
      ::setenv("PATH", (dir.string() + ":" + path_).c_str(), 1);
    }
    ~GsettingsHook() { ::setenv("PATH", path_.c_str(), 1); }
    GsettingsHook(const GsettingsHook&) = delete;
    GsettingsHook& operator=(const GsettingsHook&) = delete;

   private:
    std::string path_;
  };
  GsettingsHook gsettings_hook(const std::string& hook) { return GsettingsHook(data_.path() / "hook-bin", hook); }

  static SimService& sim() { return SimService::get(); }
  static const std::string& base() {
    static const std::string b = sim().add_instance("hostproxy", false);
    return b;
  }
  HandedHostProxy& hand() { return *hand_; }
  hostproxy::HostProxy& host_proxy() { return hand_->hp; }
  hostproxy::HostProxyRuntime& runtime() { return hand_->hp.runtime(); }

  // A session of the service's test user, held as the application's current one.
  api::SessionPtr session() {
    if (session_) return session_;
    auto s = data_.api().session_client(base());
    EXPECT_TRUE(s) << s.error().chain();
    auto t = sim().tokens();
    EXPECT_TRUE(rt::block_on(api::store_tokens(
        *s, api::Tokens{t["access_token"], t["refresh_token"], t["expires_in"], t["issued_at"]})));
    session_ = *s;
    rt::block_on(put(data_.api(), session_));
    return session_;
  }

  // No current session: the application is logged out.
  void log_out() {
    rt::block_on(put(data_.api(), nullptr));
    session_.reset();
  }

  cmd::Reply run(const std::string& name, json::Value args = json::Value::object()) {
    return hand_->run(name, std::move(args));
  }

  std::size_t changes() {
    std::size_t n = 0;
    for (const auto& e : hand_->handle.events())
      if (e.name == "hp-changed") ++n;
    return n;
  }

  DataDir data_;

 protected:
  static rt::Task<void> put(api::Service& api, api::SessionPtr s) {
    auto slot = co_await api.session_slot().lock();
    *slot = std::move(s);
  }

 private:
  platform::MemoryCredentialStore store_;
  api::SessionPtr session_;
  std::optional<HandedHostProxy> hand_;
};

}  // namespace pexil::test
