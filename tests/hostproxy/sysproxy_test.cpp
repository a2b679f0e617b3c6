// The desktop's proxy settings and the session environment, against the test's own GSettings
// keyfile and home: the view and the own-proxy test, pointing the proxy at the client, the
// snapshot and its restore, and the proxy variables.
#include <gtest/gtest.h>

#include "hp_fixture.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/sysproxy.hpp"
#include "pexil/platform/sysproxy.hpp"
#include "support/saved_env.hpp"

namespace pexil::test {
namespace {

using hostproxy::is_own_proxy;
using hostproxy::view_of;
using platform::DesktopProxy;
using platform::ProxyHost;

DesktopProxy manual(ProxyHost http, ProxyHost https, ProxyHost socks = {}) {
  DesktopProxy d;
  d.mode = "manual";
  d.ignore_hosts = {"localhost"};
  d.http = std::move(http);
  d.https = std::move(https);
  d.socks = std::move(socks);
  return d;
}

DesktopProxy users_own() {
  DesktopProxy d = manual({"proxy.corp.example", 3128}, {"proxy.corp.example", 3128}, {"10.1.1.1", 1080});
  d.ignore_hosts = {"localhost", "*.corp.example", "it's \"quoted\" 和中文"};
  d.autoconfig_url = "http://wpad.corp.example/proxy.pac";
  return d;
}

std::string gsettings_get(const std::string& schema, const std::string& key) {
  proc::Spec spec;
  spec.program = "gsettings";
  spec.args = {"get", schema, key};
  auto r = proc::run(spec);
  return r && r->success() ? std::string(r->out.substr(0, r->out.find('\n'))) : "<failed>";
}

TEST(HostProxySystemProxy, ViewAndOwnTest) {
  const ProxyHost own{"127.0.0.1", 7899};
  struct Case {
    const char* what;
    std::optional<DesktopProxy> d;
    std::string address;
    bool enabled, pac, own_7899;
  } cases[] = {
      {"unreadable", std::nullopt, "", false, false, false},
      {"client's own", manual(own, own, own), "127.0.0.1:7899", true, false, true},
      {"own http and https only", manual(own, own), "http=127.0.0.1:7899;https=127.0.0.1:7899", true, false, true},
      {"another port", manual({"127.0.0.1", 7900}, {"127.0.0.1", 7900}), "", true, false, false},
      {"https elsewhere", manual(own, {"127.0.0.2", 7899}), "", true, false, false},
      {"someone else", users_own(), "", true, false, false},
      {"manual without hosts", manual({}, {}), "", false, false, false},
  };
  for (auto& c : cases) {
    auto v = view_of(c.d);
    if (!c.address.empty()) {
      EXPECT_EQ(v.address, c.address) << c.what;
    }
    EXPECT_EQ(v.enabled, c.enabled) << c.what;
    EXPECT_EQ(v.pac, c.pac) << c.what;
    EXPECT_EQ(is_own_proxy(v, 7899), c.own_7899) << c.what;
  }
  // Host and port compare exactly: a port whose digits begin with the own port's is another.
  EXPECT_FALSE(is_own_proxy(view_of(manual({"127.0.0.1", 17899}, {"127.0.0.1", 17899})), 1789));
  EXPECT_FALSE(is_own_proxy(view_of(manual({"127.0.0.10", 7899}, {"127.0.0.10", 7899})), 7899));
  DesktopProxy off = manual(own, own, own);
  off.mode = "none";
  EXPECT_FALSE(view_of(off).enabled);
  EXPECT_FALSE(is_own_proxy(view_of(off), 7899));
  DesktopProxy pac = manual(own, own, own);
  pac.mode = "auto";
  pac.autoconfig_url = "http://x/p.pac";
  EXPECT_EQ(view_of(pac), (hostproxy::SystemProxyView{"http://x/p.pac", true, true, {}, {}}));
  EXPECT_FALSE(is_own_proxy(view_of(pac), 7899));
}

TEST(HostProxySystemProxy, GVariantTextBothWays) {
  for (const std::string& s : std::vector<std::string>{"", "plain", "it's", "a\\b", "say \"hi\"", "行\n列\t", std::string("nul\x01x")}) {
    EXPECT_EQ(platform::parse_gvariant_string(platform::gvariant_string(s)), s) << s;
  }
  EXPECT_EQ(platform::parse_gvariant_string(R"("it's \"x\" \u00fc")"), "it's \"x\" ü");
  EXPECT_EQ(platform::parse_gvariant_string("'a' trailing"), std::nullopt);
  EXPECT_EQ(platform::parse_gvariant_string_array("@as []"), std::vector<std::string>{});
  EXPECT_EQ(platform::parse_gvariant_string_array("['localhost', '127.0.0.0/8', \"it's\"]"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "it's"}));
  EXPECT_EQ(platform::parse_gvariant_string_array("['a' 'b']"), std::nullopt);
}

class SystemProxyOnDesktop : public ::testing::Test {
 protected:
  void SetUp() override { fresh_desktop(); }
  DataDir data_;
};

// Pointing the desktop at the client, taking the user's values and putting them back.
TEST_F(SystemProxyOnDesktop, SetSnapshotRestoreRoundTrip) {
  ASSERT_TRUE(platform::write_desktop_proxy(users_own()));
  const auto before = platform::read_desktop_proxy();
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, users_own());
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "'proxy.corp.example'");

  // The snapshot goes into hostproxy.json first, then the client's proxy is set.
  hostproxy::HostProxySettings s;
  s.port = 7901;
  s.saved = hostproxy::read_saved_snapshot();
  hostproxy::save_settings(s);
  ASSERT_TRUE(hostproxy::set_system_proxy(7901));
  EXPECT_TRUE(is_own_proxy(hostproxy::current_system_proxy(), 7901));
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.socks", "port"), "7901");

  // The snapshot survives hostproxy.json's round trip and puts back every value exactly.
  hostproxy::restore_system_proxy();
  EXPECT_EQ(platform::read_desktop_proxy(), before);
  EXPECT_FALSE(hostproxy::load_settings().saved);
  EXPECT_TRUE(logged("INFO", "系统代理已改回开启前的设置"));

  // Nothing to restore: the file is not even rewritten.
  const auto text = pexil::fs::read_file(hostproxy::settings_path()).value();
  hostproxy::restore_system_proxy();
  EXPECT_EQ(pexil::fs::read_file(hostproxy::settings_path()).value(), text);
}

TEST_F(SystemProxyOnDesktop, RestoreLeavesWhatTheUserChangedAlone) {
  // The user switched to another proxy while the client's was on: the snapshot is dropped.
  ASSERT_TRUE(hostproxy::set_system_proxy(7899));
  hostproxy::HostProxySettings s;
  s.saved = hostproxy::Saved{0u, std::string(), std::string(), std::nullopt, {}};
  hostproxy::save_settings(s);
  ASSERT_TRUE(platform::write_desktop_proxy(users_own()));
  hostproxy::restore_system_proxy();
  EXPECT_EQ(platform::read_desktop_proxy(), users_own());
  EXPECT_FALSE(hostproxy::load_settings().saved);

  // No snapshot: the user's own settings stay, even when they name the client's port.
  DesktopProxy mine = manual({"127.0.0.1", 7899}, {"127.0.0.1", 7899});
  ASSERT_TRUE(platform::write_desktop_proxy(mine));
  hostproxy::save_settings(hostproxy::HostProxySettings{});
  hostproxy::restore_system_proxy();
  EXPECT_EQ(platform::read_desktop_proxy()->http, mine.http);

  // A snapshot taken when nothing could be read: the settings go back to their defaults.
  ASSERT_TRUE(hostproxy::set_system_proxy(7899));
  s.saved = hostproxy::snapshot_of(std::nullopt);
  EXPECT_EQ(*s.saved, hostproxy::Saved{});
  hostproxy::save_settings(s);
  hostproxy::restore_system_proxy();
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "''");
}

TEST_F(SystemProxyOnDesktop, ProxyVariables) {
  const auto dir = platform::session_env_dir();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "10-user.conf") << "# mine\nEDITOR=vim\nno_proxy=\"corp.example\"\n";
  ASSERT_TRUE(hostproxy::set_user_proxy_env(7901));
  EXPECT_EQ(platform::session_env_value("HTTP_PROXY"), "http://127.0.0.1:7901");
  EXPECT_EQ(platform::session_env_value("https_proxy"), "http://127.0.0.1:7901");
  EXPECT_EQ(platform::session_env_value("NO_PROXY"), "localhost,127.0.0.1,::1");  // the user had none
  EXPECT_EQ(platform::session_env_value("no_proxy"), "corp.example");             // the user's stays

  // The user changed one of them meanwhile: that one stays, the rest of the client's go.
  auto vars = platform::read_session_env_file().value();
  for (auto& [k, v] : vars)
    if (k == "HTTP_PROXY") v = "http://mine:8080";
  ASSERT_TRUE(platform::write_session_env_file(vars));
  ASSERT_TRUE(hostproxy::clear_user_proxy_env(7901));
  EXPECT_EQ(platform::read_session_env_file().value(),
            (platform::EnvAssignments{{"HTTP_PROXY", "http://mine:8080"}}));
  EXPECT_EQ(platform::session_env_value("EDITOR"), "vim");
  ASSERT_TRUE(platform::write_session_env_file({}));
  EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));
  EXPECT_TRUE(std::filesystem::exists(dir / "10-user.conf"));

  // env_set with port 0 clears the values of port 7899.
  ASSERT_TRUE(hostproxy::set_user_proxy_env(7899));
  hostproxy::HostProxySettings s;
  s.env_set = true;
  hostproxy::save_settings(s);
  hostproxy::restore_system_proxy();
  EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));
  EXPECT_FALSE(hostproxy::load_settings().env_set);
}

// Without a home (or with relative folders) there is no session folder: nothing is written
// where the client happened to start, and the caller is told.
TEST(SessionEnvironment, WithoutAHomeNothingIsWritten) {
  test::SavedEnv saved{"HOME", "XDG_CONFIG_HOME"};
  for (const char* config : {static_cast<const char*>(nullptr), "relative/config"}) {
    ::unsetenv("HOME");
    if (config) ::setenv("XDG_CONFIG_HOME", config, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_TRUE(platform::session_env_file().empty());
    auto wrote = platform::write_session_env_file({{"HTTP_PROXY", "http://127.0.0.1:7899"}});
    ASSERT_FALSE(wrote);
    EXPECT_EQ(wrote.error().text(), "没有家目录（HOME），无法改新会话的环境变量");
    EXPECT_TRUE(platform::write_session_env_file({}));  // nothing to remove
    EXPECT_FALSE(platform::add_to_session_path("/opt/pexil/bin"));
    EXPECT_EQ(platform::session_env_value("HTTP_PROXY"), std::nullopt);
  }
}

}  // namespace
}  // namespace pexil::test
