#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/runtime.hpp"
#include "pexil/hostproxy/settings.hpp"

namespace pexil::test {
namespace {

TEST(HostProxySettings, ReadsPortAndCloseOrTheDefaults) {
  test::DataDir dir;
  struct Case {
    std::string text;
    std::uint16_t port;
    std::string close;
  } cases[] = {
      {R"({"port": 7900, "close": "tray"})", 7900, "tray"},
      {R"({"close": "quit", "unknown": [1, 2]})", 0, "quit"},
      {"  \n{}", 0, ""},
      {"", 0, ""},
      {R"({"port": 70000, "close": "tray"})", 0, ""},
      {R"({"port": -1, "close": "tray"})", 0, ""},
      {R"({"port": 1, "close": null})", 0, ""},
      {R"({"port": 1, "port": 2})", 0, ""},
      {R"({"port": 1, "on": "yes"})", 0, ""},
      {R"({"port": 1} x)", 0, ""},
      {"[1, 2]", 0, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fs::write_atomic(hostproxy::settings_path(), c.text));
    auto s = hostproxy::load_settings();
    EXPECT_EQ(s.port, c.port) << c.text;
    EXPECT_EQ(s.close, c.close) << c.text;
    EXPECT_EQ(hostproxy::effective_port(s), c.port ? c.port : 7899);
  }
  std::filesystem::remove(hostproxy::settings_path());
  EXPECT_EQ(hostproxy::load_settings().port, 0);
}

TEST(HostProxySettings, WritesEveryKeyInOrderAndKeepsOthers) {
  test::DataDir dir;
  auto s = hostproxy::load_settings();
  s.close = "tray";
  hostproxy::save_settings(s);
  auto text = fs::read_file(hostproxy::settings_path()).value();
  EXPECT_EQ(text,
            "{\n  \"on\": false,\n  \"mode\": \"\",\n  \"pick\": \"\",\n  \"port\": 0,\n  \"cli_env\": false,\n"
            "  \"intro_done\": false,\n  \"close\": \"tray\",\n  \"saved\": null,\n  \"env_set\": false,\n"
            "  \"rules\": [],\n  \"no_builtin\": false,\n  \"take\": \"\"\n}");

  ASSERT_TRUE(fs::write_atomic(hostproxy::settings_path(),
                               R"({"take": "tun", "saved": {"enable": 1, "server": "x:1"}, "later": true})"));
  auto t = hostproxy::load_settings();
  EXPECT_TRUE(t.has_saved);
  t.close = "quit";
  hostproxy::save_settings(t);
  auto doc = json::parse(fs::read_file(hostproxy::settings_path()).value()).value();
  EXPECT_EQ(doc["take"], "tun");
  EXPECT_EQ(doc["saved"]["server"], "x:1");
  EXPECT_EQ(doc["later"], true);
  EXPECT_EQ(doc["close"], "quit");
  // A snapshot is left in place for the host proxy service.
  hostproxy::restore_system_proxy();
  EXPECT_TRUE(hostproxy::load_settings().has_saved);
}

// Logout stops the host proxy and leaves the user's choice alone; switching it off saves
// "off". Either way the rest of the file (the snapshot for the service) stays.
TEST(HostProxyStop, SavesOffOnlyWhenAskedAndKeepsTheRest) {
  test::DataDir dir;
  ASSERT_TRUE(fs::write_atomic(hostproxy::settings_path(),
                               R"({"on": true, "take": "sys", "saved": {"enable": 1, "server": "x:1"}})"));
  hostproxy::HostProxyRuntime hp;
  rt::block_on(hostproxy::stop_host_proxy(hp, false));
  auto s = hostproxy::load_settings();
  EXPECT_TRUE(s.on);
  EXPECT_TRUE(s.has_saved);

  rt::block_on(hostproxy::stop_host_proxy(hp, true));
  s = hostproxy::load_settings();
  EXPECT_FALSE(s.on);
  EXPECT_TRUE(s.has_saved);
  EXPECT_EQ(s.take, "sys");
}

}  // namespace
}  // namespace pexil::test
