// hostproxy.json: its strict reader, its writer and what never gets lost.
#include <gtest/gtest.h>

#include <thread>

#include "../support/faults.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/settings.hpp"

namespace pexil::test {
namespace {

using hostproxy::HostProxySettings;
using hostproxy::load_settings;
using hostproxy::settings_path;

void write(std::string_view text) { ASSERT_TRUE(pexil::fs::write_atomic(settings_path(), text)); }
std::string file_text() { return pexil::fs::read_file(settings_path()).value_or("<missing>"); }

const char* kDefaultText =
    "{\n  \"on\": false,\n  \"mode\": \"\",\n  \"pick\": \"\",\n  \"port\": 0,\n  \"cli_env\": false,\n"
    "  \"intro_done\": false,\n  \"close\": \"\",\n  \"saved\": null,\n  \"env_set\": false,\n  \"rules\": [],\n"
    "  \"no_builtin\": false,\n  \"take\": \"\"\n}";

TEST(HostProxySettings, ReadsStrictlyOrNotAtAll) {
  DataDir dir;
  EXPECT_EQ(load_settings(), HostProxySettings{});
  EXPECT_FALSE(std::filesystem::exists(settings_path()));  // reading creates nothing

  HostProxySettings rich;
  rich.on = true;
  rich.mode = "global";
  rich.port = 7901;
  rich.rules = {{"a.com", "direct"}};
  rich.take = "tun";
  const std::string rich_text = hostproxy::settings_text(rich);
  struct Case {
    std::string text;
    std::optional<HostProxySettings> want;  // none: the defaults
  } cases[] = {
      {"", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"{}", std::nullopt},
      {"[]", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},  // a byte-order mark is not a blank
      {rich_text, rich},
      {R"({"port": 7901, "on": true, "mode": "global", "take": "tun", "later": {"x": [1]},
           "rules": [{"domain": "a.com", "out": "direct", "note": 1}]})",
       rich},
      // The array forms, in key order: the settings, a rule, a snapshot, a service.
      {R"([true, "global", "", 7901, false, false, "", null, false, [["a.com", "direct"]], false, "tun"])", rich},
      {R"({"saved": [1, "h:1", null, null, [["svc", [["http", true, "h", "1"]], ["x"]]]]})", std::nullopt},
      // Faults anywhere: the whole file is the defaults.
      {R"({"port": 70000})", std::nullopt},
      {R"({"port": -1})", std::nullopt},
      {R"({"port": null})", std::nullopt},
      {R"({"port": 1.5})", std::nullopt},
      {R"({"on": "yes"})", std::nullopt},
      {R"({"on": true, "on": true})", std::nullopt},
      {R"({"on": true} x)", std::nullopt},
      {R"({"on": true,})", std::nullopt},
      {R"({"rules": [{"domain": "a.com"}]})", std::nullopt},
      {R"({"rules": [["a.com"]]})", std::nullopt},
      {R"({"rules": [["a.com", "direct", "x"]]})", std::nullopt},
      {R"({"saved": {"mac": [{"name": "x", "kinds": []}]}})", std::nullopt},
      {R"({"saved": {"mac": [["x", [["http", true, "h"]], []]]}})", std::nullopt},
      {R"({"saved": {"enable": 4294967296}})", std::nullopt},
      {R"([true, "", "", 0, false, false, "", null, false, [], false, "", 1])", std::nullopt},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto got = load_settings();
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.text;
    } else if (c.text.find("\"saved\": [1") != std::string::npos) {
      ASSERT_TRUE(got.saved) << c.text;
      EXPECT_EQ(got.saved->server, "h:1");
      ASSERT_EQ(got.saved->mac.size(), 1u);
      EXPECT_EQ(std::get<2>(got.saved->mac[0].kinds.at(0)), "h");
    } else {
      EXPECT_EQ(got, HostProxySettings{}) << c.text;
    }
  }
  // Readers take the texts as stored; their meaning is decided where they are used.
  write(R"({"mode": "Global", "take": "Tun", "pick": ""})");
  auto s = load_settings();
  EXPECT_EQ(hostproxy::mode_name(s.mode), "rule");
  EXPECT_FALSE(hostproxy::tun_take(s));
  EXPECT_EQ(hostproxy::effective_port(s), 7899);
  write(R"({"saved": {}})");
  ASSERT_TRUE(load_settings().saved);  // an empty snapshot is a snapshot
  EXPECT_EQ(*load_settings().saved, hostproxy::Saved{});
}

TEST(HostProxySettings, WritesEveryKeyInOrderAndReproducesItsOwnFile) {
  DataDir dir;
  std::filesystem::remove_all(dir.path());  // the data directory is made by the first save
  hostproxy::save_settings(HostProxySettings{});
  EXPECT_EQ(file_text(), kDefaultText);

  HostProxySettings s;
  s.on = true;
  s.pick = "-17";
  s.close = "tray";
  s.saved = hostproxy::Saved{0u, "127.0.0.1:8080", "localhost;*.local", std::nullopt,
                             {{"org.gnome.system.proxy", {{"http", false, "代理.example", "8080"}}, {"localhost"}}}};
  s.env_set = true;
  s.rules = {{"例子.cn", "proxy"}, {"b.com", "direct"}};
  hostproxy::save_settings(s);
  const std::string first = file_text();
  EXPECT_NE(first.find("\"例子.cn\""), std::string::npos);  // UTF-8 as it is
  EXPECT_NE(first.find("\"pac\": null"), std::string::npos);
  EXPECT_EQ(first.back(), '}');
  EXPECT_EQ(load_settings(), s);
  hostproxy::save_settings(load_settings());
  EXPECT_EQ(file_text(), first);
  // An unknown key is gone after the next save.
  write(R"({"close": "quit", "later": 1})");
  hostproxy::save_settings(load_settings());
  EXPECT_EQ(file_text().find("later"), std::string::npos);
}

// What the user must get back is never lost to a file that reads badly, and a file that
// cannot be read at all is never overwritten.
TEST(HostProxySettings, ABadReadNeverCostsTheSnapshot) {
  DataDir dir;
  write(R"({"port": 70000, "close": "tray", "env_set": true,
            "saved": {"enable": 1, "server": "proxy.lan:3128", "bypass": null, "pac": null, "mac": []}})");
  auto s = load_settings();
  EXPECT_EQ(s.close, "");  // the rest reads as the defaults
  ASSERT_TRUE(s.saved);
  EXPECT_EQ(s.saved->server, "proxy.lan:3128");
  EXPECT_TRUE(s.env_set);
  s.close = "quit";
  hostproxy::save_settings(s);
  auto after = load_settings();
  EXPECT_EQ(after.close, "quit");
  ASSERT_TRUE(after.saved);
  EXPECT_EQ(after.saved->server, "proxy.lan:3128");
  EXPECT_TRUE(after.env_set);
  int aside = 0;  // the bad file is kept beside
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("hostproxy.json.bad")) ++aside;
  EXPECT_EQ(aside, 1);

  // A path that cannot be read as a file: reads as the defaults, and no save replaces it.
  std::filesystem::remove(settings_path());
  std::filesystem::create_directories(settings_path() / "x");
  auto unreadable = load_settings();
  EXPECT_EQ(unreadable, HostProxySettings{});
  EXPECT_FALSE(hostproxy::save_settings_checked(unreadable));
  EXPECT_FALSE(hostproxy::update_settings([](HostProxySettings& x) { x.on = true; }));
  EXPECT_TRUE(std::filesystem::exists(settings_path() / "x"));
  std::filesystem::remove_all(settings_path());

  // A write that fails half way leaves the old file whole.
  hostproxy::save_settings(after);
  pexil::test::fail_file_replace(true);
  EXPECT_FALSE(hostproxy::update_settings([](HostProxySettings& x) { x.rules.push_back({"c.com", "direct"}); }));
  pexil::test::fail_file_replace(false);
  EXPECT_EQ(load_settings(), after);
}

TEST(HostProxySettings, ConcurrentWritersKeepEachOthersChanges) {
  DataDir dir;
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([i] {
      (void)hostproxy::update_settings(
          [i](HostProxySettings& s) { s.rules.push_back({"d" + std::to_string(i) + ".com", "direct"}); });
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(load_settings().rules.size(), 16u);
}

}  // namespace
}  // namespace pexil::test
