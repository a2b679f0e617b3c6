// The host proxy's user rules, the retake of the system proxy, the readiness check and the
// watcher in the system-proxy take, against the simulated service and the stand-in core.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "../support/log_watch.hpp"
#include "hp_fixture.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/sysproxy.hpp"

namespace pexil::test {
namespace {

using json::Value;

TEST(RuleDomain, WhatTheUserTypedBecomesTheDomainARuleHolds) {
  const std::string label63(63, 'a');
  const std::string d253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  struct Case {
    std::string typed;
    std::optional<std::string> want;
  } cases[] = {
      {"HTTPS://WWW.Example.COM:8443/path?q=1#frag", "www.example.com"},
      {"*.*.a.com", "a.com"},
      {"..a.com..", "a.com"},
      {"a.com:", "a.com"},
      {"a.com?x#y", "a.com"},
      {" \u3000A.com\t", "a.com"},
      {"localhost", "localhost"},
      {"10.0.0.1", "10.0.0.1"},
      {d253, d253},
      {d253 + "b", std::nullopt},
      {"a.com:x1", std::nullopt},
      {"a..com", std::nullopt},
      {"a b.com", std::nullopt},
      {"a@b.com", std::nullopt},
      {"bü.com", std::nullopt},
      {"*.", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hostproxy::normalize_rule_domain(c.typed), c.want) << c.typed;
}

class HostProxyCommands : public HostProxyFixture {
 protected:
  void SetUp() override {
    HostProxyFixture::SetUp();
    (void)session();
    platform::DesktopProxy own;
    own.mode = "manual";
    own.http = own.https = {"proxy.corp.example", 3128};
    ASSERT_TRUE(platform::write_desktop_proxy(own));
  }
  Value rules_call(Value rules, bool no_builtin) {
    auto r = run("hp_rules", Value{{"rules", std::move(rules)}, {"noBuiltin", no_builtin}});
    return r ? *r : Value(r.error().chain());
  }
  std::uint64_t run_id() {
    auto running = rt::block_on(runtime().running.lock());
    return *running ? (*running)->run_id : 0;
  }
  std::vector<std::int64_t> node_ids() {
    auto running = rt::block_on(runtime().running.lock());
    return *running ? (*running)->node_ids : std::vector<std::int64_t>{};
  }
};

TEST_F(HostProxyCommands, RulesAreCheckedStoredAndTakeEffectAtOnce) {
  auto st = rules_call(Value::array({Value{{"domain", "Example.COM"}, {"out", "proxy"}},
                                     Value::array({"example.com", "direct"}),
                                     Value{{"domain", "https://b.org/x"}, {"out", "Proxy"}, {"extra", 1}}}),
                       true);
  ASSERT_TRUE(st.is_object()) << st;
  EXPECT_EQ(st["rules"], (Value::array({Value{{"domain", "example.com"}, {"out", "proxy"}},
                                        Value{{"domain", "b.org"}, {"out", "direct"}}})));
  EXPECT_EQ(st["no_builtin"], true);
  EXPECT_EQ(hostproxy::load_settings().rules.size(), 2u);

  // A bad domain anywhere, even past the 500th rule, fails the whole call; nothing is saved.
  const auto saved = pexil::fs::read_file(hostproxy::settings_path()).value_or("<none>");
  Value many = Value::array();
  for (int i = 0; i < 600; ++i) many.push_back(Value{{"domain", fmt::format("h{}.example", i)}, {"out", "direct"}});
  Value bad = many;
  bad[550]["domain"] = " Bad..Name ";
  EXPECT_EQ(rules_call(bad, false), Value("HP_BAD_DOMAIN| Bad..Name "));
  EXPECT_EQ(pexil::fs::read_file(hostproxy::settings_path()).value_or("<none>"), saved);
  // At most 500 are kept, the first ones.
  st = rules_call(many, false);
  ASSERT_EQ(st["rules"].size(), 500u);
  EXPECT_EQ(st["rules"][499]["domain"], "h499.example");

  // While the proxy runs, new rules start it again with them.
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto before = run_id();
  st = rules_call(Value::array(), false);
  EXPECT_EQ(st["rules"], Value::array());
  EXPECT_EQ(st["on"], true);
  EXPECT_NE(run_id(), before);
}

TEST_F(HostProxyCommands, RetakeAndTheReadinessCheck) {
  // Off: refused, nothing read or written.
  const auto file = pexil::fs::read_file(hostproxy::settings_path()).value_or("<none>");
  EXPECT_EQ(run("hp_retake").error().chain(), "HP_NOT_ON|代理服务没有开");
  EXPECT_EQ(pexil::fs::read_file(hostproxy::settings_path()).value_or("<none>"), file);

  // A foreign system proxy is an item of the check; with the client's own in force it is not.
  auto kinds = [&] {
    std::vector<std::string> out;
    auto r = run("hp_check");
    EXPECT_TRUE(r);
    for (const auto& i : *r) {
      out.push_back(i["kind"].get<std::string>() + ":" + i["detail"].get<std::string>());
      EXPECT_EQ(i["app"], (*r)[0]["app"]);
    }
    return out;
  };
  auto has_sys = [](const std::vector<std::string>& k) {
    return std::any_of(k.begin(), k.end(), [](const std::string& s) { return s.starts_with("sys:"); });
  };
  const auto foreign = kinds();
  EXPECT_TRUE(std::find(foreign.begin(), foreign.end(),
                        "sys:http=proxy.corp.example:3128;https=proxy.corp.example:3128") != foreign.end());

  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  EXPECT_FALSE(has_sys(kinds()));
  const auto users = hostproxy::load_settings().saved;
  ASSERT_TRUE(users);

  // Retaken while the client's own setting is still in force: the user's snapshot stays.
  auto re = run("hp_retake");
  ASSERT_TRUE(re) << re.error().chain();
  EXPECT_EQ(hostproxy::load_settings().saved, users);

  // Another program sets its proxy: the banner's data, then the retake keeps that program's
  // setting to put back later and points the system proxy at the client again.
  platform::DesktopProxy other = platform::read_desktop_proxy().value();
  other.http = other.https = {"10.9.9.9", 8080};
  other.socks = {};
  ASSERT_TRUE(platform::write_desktop_proxy(other));
  EXPECT_EQ(run("hp_status", Value{{"refresh", false}}).value()["taken"], "http=10.9.9.9:8080;https=10.9.9.9:8080");
  re = run("hp_retake");
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)["taken"], "");
  EXPECT_EQ(hostproxy::load_settings().saved->server, "http=10.9.9.9:8080;https=10.9.9.9:8080");
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  EXPECT_EQ(platform::read_desktop_proxy()->http, (platform::ProxyHost{"10.9.9.9", 8080}));

  // A program that changes only the web proxy leaves the client's own for the rest: what is
  // put back later never points at the client's port, which is dead by then.
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const std::uint16_t port = run("hp_status", Value{{"refresh", false}}).value()["port"].get<std::uint16_t>();
  other = platform::read_desktop_proxy().value();
  other.http = {"10.7.7.7", 3128};
  ASSERT_TRUE(platform::write_desktop_proxy(other));
  ASSERT_TRUE(run("hp_retake"));
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  const auto after = platform::read_desktop_proxy().value();
  EXPECT_EQ(after.http, (platform::ProxyHost{"10.7.7.7", 3128}));
  for (const auto& h : {after.https, after.socks}) EXPECT_NE(h, (platform::ProxyHost{"127.0.0.1", port}));
}

// The retake writes only the snapshot, into the settings as they are then: a choice saved
// while it waited on the desktop stays.
TEST_F(HostProxyCommands, TheRetakeKeepsWhatChangedWhileItWaited) {
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  platform::DesktopProxy other = platform::read_desktop_proxy().value();
  other.http = other.https = {"10.9.9.9", 8080};
  other.socks = {};
  ASSERT_TRUE(platform::write_desktop_proxy(other));
  const auto once = data_.path() / "changed-once";
  {
    // The first read of the desktop is slow: meanwhile the user picks the global mode.
    auto slow = gsettings_hook(fmt::format(
        R"(if [ "$1" = list-recursively ] && [ ! -e '{0}' ]; then : > '{0}'; python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
d["mode"] = "global"
json.dump(d, open(sys.argv[1], "w"), indent=2)' '{1}'; fi)",
        once.string(), hostproxy::settings_path().string()));
    auto re = run("hp_retake");
    ASSERT_TRUE(re) << re.error().chain();
  }
  const auto s = hostproxy::load_settings();
  EXPECT_EQ(s.mode, "global");
  ASSERT_TRUE(s.saved);
  EXPECT_EQ(s.saved->server, "http=10.9.9.9:8080;https=10.9.9.9:8080");
}

TEST_F(HostProxyCommands, TheWatcherFollowsTheServicesNodesAndPermission) {
  // Off: a cycle does nothing.
  rt::block_on(host_proxy().watch_cycle());
  EXPECT_EQ(changes(), 0u);

  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto events = changes();
  const auto ids = node_ids();
  ASSERT_GE(ids.size(), 2u);
  // The first cycle refreshes; an unchanged list changes nothing.
  const auto first = run_id();
  rt::block_on(host_proxy().watch_cycle());
  EXPECT_EQ(run_id(), first);

  // A node removed: the next refresh (not before about 300 s) starts the proxy again with the
  // new list, without an event.
  Value reply = sim().data()["host_proxy"];
  reply["nodes"].erase(0);
  sim().patch(Value{{"host_proxy", reply}});
  rt::block_on(host_proxy().watch_cycle());
  EXPECT_EQ(node_ids(), ids);
  runtime().members.lock()->refresh_at.reset();
  rt::block_on(host_proxy().watch_cycle());
  EXPECT_EQ(node_ids(), std::vector<std::int64_t>(ids.begin() + 1, ids.end()));
  EXPECT_EQ(changes(), events);

  // The service withdraws the proxy: stopped, the reason in the status, the page told. Whoever
  // reads the lines that say so finds the reason there.
  sim().patch(Value{{"host_proxy", {{"allowed", false}, {"reason", "no_sub"}, {"nodes", Value::array()}}}});
  runtime().members.lock()->refresh_at.reset();
  {
    LogWatch<std::string> watch([](const log::Entry& e) { return e.tag == "proxy"; },
                                [this] { return runtime().members.lock()->err; });
    rt::block_on(host_proxy().watch_cycle());
    EXPECT_EQ(watch.at("代理服务已关闭"), std::optional<std::string>("HP_NO_SUB"));
    EXPECT_EQ(watch.at("代理服务停用"), std::optional<std::string>("HP_NO_SUB"));
  }
  EXPECT_TRUE(logged("INFO", "代理服务停用：no_sub"));
  auto st = run("hp_status", Value{{"refresh", false}}).value();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["err"], "HP_NO_SUB");
  EXPECT_EQ(changes(), events + 1);
  EXPECT_TRUE(hostproxy::load_settings().on);
}

// A service from before the host proxy: the status carries the code the page reads it by, the
// log line what the service answered.
TEST_F(HostProxyCommands, AnOldServiceIsCodedForThePageAndQuotedInTheLog) {
  sim().script(Value{{"match", {{"path", "/api/host-proxy"}}}, {"times", 1}, {"reply", {{"status", 404}}}});
  auto st = run("hp_status", Value{{"refresh", true}}).value();
  EXPECT_TRUE(st["err"].get<std::string>().starts_with("HP_OLD|后台还不支持代理服务")) << st["err"];
  EXPECT_TRUE(logged("WARN", "取代理服务状态失败：后台还不支持代理服务: 服务器返回 404 Not Found"));
}

// The host proxy the user left on comes back with a login: the system-proxy take is enabled
// again (here the session holds no login, so a warning and the status say why), the TUN take
// is switched off and left to the user; the page hears of it in every case. What the route
// resumption asks after a login brings it back only when the user had left it on.
TEST_F(HostProxyFixture, ResumptionAfterALogin) {
  struct Case {
    const char* take;
    bool logged_in;
    bool on_after;
    const char* err;
    const char* warning;  // empty: none
  } cases[] = {
      {"tun", true, false, "HP_TUN_RESUME", ""},
      {"sys", true, true, "UNAUTHORIZED|未登录", "恢复代理服务失败：UNAUTHORIZED|未登录"},
      {"", true, true, "UNAUTHORIZED|未登录", "恢复代理服务失败：UNAUTHORIZED|未登录"},
      {"odd", true, true, "UNAUTHORIZED|未登录", "恢复代理服务失败：UNAUTHORIZED|未登录"},
      {"tun", false, true, "", ""},  // no login: nothing changes
  };
  auto left_on = [this](const char* take, bool on, bool logged_in) {
    rebuild(std::nullopt);  // a record and a shell of their own
    log::ring().clear();
    auto no_login = data_.api().session_client("http://127.0.0.1:9");
    ASSERT_TRUE(no_login);
    rt::block_on(put(data_.api(), logged_in ? *no_login : nullptr));
    hostproxy::HostProxySettings saved;
    saved.on = on;
    saved.take = take;
    saved.port = 7901;
    hostproxy::save_settings(saved);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.take + std::string(c.logged_in ? " logged in" : " logged out"));
    left_on(c.take, true, c.logged_in);
    rt::block_on(host_proxy().resume_after_login());
    const auto after = hostproxy::load_settings();
    EXPECT_EQ(after.on, c.on_after);
    EXPECT_EQ(after.take, c.take);
    EXPECT_EQ(after.port, 7901);  // the rest of the file as it was
    EXPECT_EQ(runtime().members.lock()->err, c.err);
    EXPECT_EQ(logged("WARN", "恢复代理服务失败"), *c.warning != '\0');
    if (*c.warning) {
      EXPECT_TRUE(logged("WARN", c.warning));
    }
    EXPECT_EQ(hand().handle.signals(), std::vector<std::string>{"hp-changed"});
  }
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    left_on("tun", on, true);
    host_proxy().resume_if_left_on();
    ASSERT_TRUE(rt::wait_spawned(std::chrono::seconds(60)));
    EXPECT_EQ(hand().handle.signals(), on ? std::vector<std::string>{"hp-changed"} : std::vector<std::string>{});
    EXPECT_FALSE(hostproxy::load_settings().on);
  }
}

}  // namespace
}  // namespace pexil::test
