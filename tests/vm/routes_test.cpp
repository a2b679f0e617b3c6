/*
 * Checks how a network configuration from the service becomes the ordered guest properties a
 * machine reads, and which upstream servers the forwarder on the host gets. The early tests cover
 * the property list: connection pairs first, then optional pairs that are dropped when their value
 * is unfit, then notices and the Shadowsocks variant built on top of a finished list. The later
 * ones cover upstream selection, the forwarder's record in the machine entries, device replies and
 * small helpers. The functions are called directly, without a simulator.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pexil/vm/routes.hpp"

namespace pexil::vm {
namespace {

// Tests vary host, port and address; the remaining fields are fixed because the expected property
// lists spell them out.
api::Gateway gw(std::string host, std::uint16_t port, std::optional<std::string> ip = std::nullopt) {
  api::Gateway g;
  g.host = std::move(host);
  g.port = port;
  g.ip = std::move(ip);
  g.flow = "xtls-rprx-vision";
  g.sni = "www.example.com";
  g.public_key = "PUBKEY";
  g.short_id = "ab12";
  g.fingerprint = "chrome";
  return g;
}

// The first gateway carries an address and the second does not, so both display forms, with and
// without "@", can be checked.
api::NetConfig config() {
  api::NetConfig c;
  c.protocol = "vless-reality";
  c.servers = {gw("gw1.example.net", 443, "203.0.113.5"), gw("gw2.example.net", 8443)};
  return c;
}

// Returns nullopt for an absent key, which keeps "not sent" apart from "sent empty".
std::optional<std::string> find(const PropList& l, std::string_view k) {
  for (const auto& [key, v] : l)
    if (key == k) return v;
  return std::nullopt;
}

std::vector<std::string> keys_of(const PropList& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.first);
  return out;
}

const char* kCred = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

TEST(RouteProps, ThroughForwarderListsTheTenConnectionPairsInOrder) {
  auto l = build_reality_props(config(), kCred, true, 40123);
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(*l, (PropList{{"/pexil/net/protocol", "vless-reality"}, {"/pexil/net/host", "10.0.2.2"},
                          {"/pexil/net/port", "40123"}, {"/pexil/net/uuid", kCred},
                          {"/pexil/net/flow", "xtls-rprx-vision"}, {"/pexil/net/sni", "www.example.com"},
                          {"/pexil/net/public_key", "PUBKEY"}, {"/pexil/net/short_id", "ab12"},
                          {"/pexil/net/fingerprint", "chrome"}, {"/pexil/net/kill_switch", "1"}}));
}

// The forwarder is needed as soon as one gateway can be an upstream. If the first gateway is the
// host itself, or none is usable, the first server is passed on as it stands: spaces in the host
// stay, and even port 0 is written. A needed forwarder must have both its running flag and a port
// other than 0.
TEST(RouteProps, DirectConnectionsAndFailures) {
  struct Case {
    const char* name;
    std::vector<api::Gateway> servers;
    std::string protocol;
    bool fwd_running;
    std::uint16_t fwd_port;
    std::string want_host;   // empty: a failure is expected
    std::string want_port;
    std::string want_error;
  };
  const std::vector<Case> cases{
      {"first gateway is the host itself", {gw(" 10.0.2.2 ", 9000), gw("gw2", 443)}, "vless-reality", false, 0,
       " 10.0.2.2 ", "9000", ""},
      {"all gateways refused", {gw("gw1", 0), gw("10.0.2.2", 443)}, "vless-reality", false, 0, "gw1", "0", ""},
      {"forwarder needed, not running", {gw("gw1", 443)}, "vless-reality", false, 40000, "", "",
       "FORWARDER|入口转发器没有启动，没有下发线路"},
      {"forwarder flag set, port 0", {gw("gw1", 443)}, "vless-reality", true, 0, "", "",
       "FORWARDER|入口转发器没有启动，没有下发线路"},
      {"no gateway", {}, "vless-reality", true, 1, "", "", "DEVICE|服务器没有返回线路"},
      {"new protocol", {gw("gw1", 443)}, "vless-xhttp", true, 1, "", "",
       "CLIENT_TOO_OLD|服务器使用了新的线路协议（vless-xhttp），请更新客户端"},
  };
  for (const auto& c : cases) {
    api::NetConfig cfg;
    cfg.protocol = c.protocol;
    cfg.servers = c.servers;
    auto l = build_reality_props(cfg, kCred, c.fwd_running, c.fwd_port);
    // An empty want_error marks a row that must succeed; the host and port are compared just for
    // those rows.
    if (c.want_error.empty()) {
      ASSERT_TRUE(l) << c.name << ": " << l.error().text();
      EXPECT_EQ(find(*l, "/pexil/net/host"), c.want_host) << c.name;
      EXPECT_EQ(find(*l, "/pexil/net/port"), c.want_port) << c.name;
    } else {
      ASSERT_FALSE(l) << c.name;
      EXPECT_EQ(l.error().text(), c.want_error) << c.name;
    }
  }
}

TEST(RouteProps, OptionalPairsAreCheckedAndAppendedInOrder) {
  auto c = config();
  c.exit.timezone = "Asia/Tokyo";
  // Blank after trimming, so no locale pair is expected below.
  c.exit.locale = "  ";
  c.exit.dns = "  cloudflare1 ";
  c.profile_seed = std::string(64, 'a');
  c.wallpaper_url = " https://img.example/w.png ";
  c.sso_url = "https://sso.example/登录";  // not printable ASCII: left out
  c.root_enabled = true;
  auto l = build_reality_props(c, kCred, true, 1);
  ASSERT_TRUE(l);
  auto k = keys_of(*l);
  // Skips the ten fixed connection pairs, leaving the optional ones in the order they were
  // appended.
  EXPECT_EQ(std::vector<std::string>(k.begin() + 10, k.end()),
            (std::vector<std::string>{"/pexil/net/timezone", "/pexil/net/dns", "/pexil/net/profile_seed",
                                      "/pexil/net/wallpaper_url", "/pexil/net/root"}));
  EXPECT_EQ(find(*l, "/pexil/net/dns"), "cloudflare1");
  EXPECT_EQ(find(*l, "/pexil/net/wallpaper_url"), "https://img.example/w.png");

  // The second round turns the choices around. The sign-in URL is now printable ASCII and is sent
  // trimmed and in base64, while the wallpaper URL above went out as plain text. An IP address is
  // not accepted for dns, nor a seed in capitals, and both pairs are left out rather than failing
  // the whole list.
  c.sso_url = " https://sso.example/a?b=1 ";
  c.exit.dns = "1.1.1.1";
  c.profile_seed = std::string(64, 'A');
  l = build_reality_props(c, kCred, true, 1);
  ASSERT_TRUE(l);
  EXPECT_EQ(find(*l, "/pexil/net/sso_url"), base64_encode("https://sso.example/a?b=1"));
  EXPECT_FALSE(find(*l, "/pexil/net/dns"));
  EXPECT_FALSE(find(*l, "/pexil/net/profile_seed"));
}

TEST(RouteProps, HttpsUrlCheck) {
  const std::string ok = "https://a.example/" + std::string(500 - 18, 'x');
  ASSERT_EQ(ok.size(), 500u);
  struct Case {
    std::string url;
    bool want;
  };
  // The scheme must be lowercase https with something after it, and a space, "<", backtick or
  // backslash is refused wherever the rest looks fine.
  const std::vector<Case> cases{{ok, true},
                                {ok + "x", false},
                                {"https://a", true},
                                {"https://", false},
                                {"http://a.example/", false},
                                {"https://a.example/ x", false},
                                {"https://a.example/<x", false},
                                {"https://a.example/`", false},
                                {"https://a.example/\\", false},
                                {"HTTPS://a.example/", false}};
  for (const auto& c : cases) EXPECT_EQ(https_url_ok(c.url), c.want) << c.url;
}

TEST(RouteProps, CutTextKeepsWholeCharacters) {
  // "好" is 3 bytes: 50 of them are 150 bytes, one more "a" is 151.
  std::string title;
  for (int i = 0; i < 50; ++i) title += "好";
  EXPECT_EQ(cut_text(title + "a", 150, ""), title);
  // After the leading "a", 149 bytes remain, which is 49 characters of 3 bytes and 2 bytes of the
  // next. That partial character is dropped, so the result has 148 bytes, not 150.
  EXPECT_EQ(cut_text("a" + title, 150, ""), "a" + title.substr(0, 147));
  EXPECT_EQ(cut_text(std::string(600, 'b'), 600, "……"), std::string(600, 'b'));
  // The suffix is added just when something was cut, and it comes on top of the limit.
  EXPECT_EQ(cut_text(std::string(601, 'b'), 600, "…"), std::string(600, 'b') + "…");
}

TEST(NoticeProps, CountryAndPickedAnnouncement) {
  auto ann = [](std::string title, bool personal, std::string level, std::string audience = "vm") {
    api::Announcement a;
    a.title = std::move(title);
    a.body = "正文 " + a.title;
    a.personal = personal;
    a.level = std::move(level);
    a.audience = std::move(audience);
    return a;
  };
  // The expected pick is both personal and a warning. The equally ranked one before it is meant
  // for the client and is passed over, and the equal one after it does not replace it, so a tie
  // goes to the earlier entry.
  const std::vector<api::Announcement> list{ann("plain", false, "info"), ann("warn", false, "warning"),
                                            ann("mine", true, "info"), ann("mine-warn-client", true, "warning", "client"),
                                            ann("mine-warn", true, "warning"), ann("mine-warn-2", true, "warning")};
  auto l = build_notice_props("jp", list);
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], (std::pair<std::string, std::string>{"/pexil/net/exit_country", "JP"}));
  EXPECT_EQ(l[1].second, base64_encode("mine-warn"));
  EXPECT_EQ(l[2].second, base64_encode("正文 mine-warn"));

  // A country must be exactly two letters; otherwise its pair is omitted.
  EXPECT_TRUE(build_notice_props("j1", {}).empty());
  EXPECT_TRUE(build_notice_props("JPN", {}).empty());
  // A blank title adds nothing; a blank body is sent empty.
  auto blank_title = ann("  ", true, "warning");
  EXPECT_TRUE(build_notice_props("", {blank_title}).empty());
  auto no_body = ann("t", false, "info");
  no_body.body = " ";
  EXPECT_EQ(build_notice_props("", {no_body}),
            (PropList{{"/pexil/net/notice_title", base64_encode("t")}, {"/pexil/net/notice_body", ""}}));
  // A long body is cut and gets the pointer to the client.
  auto long_body = ann("t", false, "info");
  long_body.body = std::string(601, 'x');
  EXPECT_EQ(build_notice_props("", {long_body})[1].second, base64_encode(std::string(600, 'x') + "……完整内容见客户端"));
}

TEST(SsProps, ReplacesTheConnectionKeysAndKeepsTheRest) {
  // Dereferencing is fine here because a running forwarder with a nonzero port makes the build
  // succeed.
  auto base = *build_reality_props(config(), kCred, true, 1);
  base.emplace_back("/pexil/net/notice_title", "dA==");
  base.emplace_back("/pexil/net/ssh_pass", "pw");
  // The ten connection pairs give way to six new ones at the front, including a kill_switch that
  // stays "1". Pairs outside that group, here the notice title and ssh_pass, follow unchanged in
  // their old order.
  auto l = build_ss_props(base, 41000, "KEY", "aes-128-gcm");
  EXPECT_EQ(l, (PropList{{"/pexil/net/protocol", "ss-host"},
                         {"/pexil/net/host", "10.0.2.2"},
                         {"/pexil/net/port", "41000"},
                         {"/pexil/net/ss_method", "aes-128-gcm"},
                         {"/pexil/net/ss_key", "KEY"},
                         {"/pexil/net/kill_switch", "1"},
                         {"/pexil/net/notice_title", "dA=="},
                         {"/pexil/net/ssh_pass", "pw"}}));
}

TEST(Upstreams, GatewayAltRelayAndKinds) {
  auto c = config();
  c.servers.push_back(gw("10.0.2.2", 443));
  c.servers.push_back(gw("gw4", 0));
  // Of the four servers two remain: the host's own address and port 0 cannot be upstreams.
  auto ups = gateway_upstreams(c.servers);
  ASSERT_TRUE(ups);
  ASSERT_EQ(ups->size(), 2u);
  EXPECT_EQ((*ups)[0].display(), "gw1.example.net:443@203.0.113.5");
  EXPECT_EQ((*ups)[1].display(), "gw2.example.net:8443");
  EXPECT_EQ(make_upstream(" h ", 1, " 1.2.3.4 ").addr, "1.2.3.4");
  // An address that is not four parts of at most three digits becomes empty instead of failing, so
  // the upstream keeps its host name. IPv6 is dropped in the same way.
  EXPECT_EQ(make_upstream("h", 1, "1.2.3").addr, "");
  EXPECT_EQ(make_upstream("h", 1, "::1").addr, "");
  EXPECT_EQ(make_upstream("h", 1, "001.002.003.0004").addr, "");

  EXPECT_FALSE(alt_upstreams(c));
  EXPECT_EQ(route_kinds(c), (std::vector<std::string>{"reality"}));
  // One entry fails for each reason: an empty host, the host's own address, port 0. That leaves
  // alt2 as the single alternative upstream.
  c.alt = api::AltConfig{"2022-blake3-aes-128-gcm", "k", {{"", 1}, {"10.0.2.2", 2}, {"alt", 0}, {"alt2", 9, "9.9.9.9"}}};
  auto alts = alt_upstreams(c);
  ASSERT_TRUE(alts);
  ASSERT_EQ(alts->size(), 1u);
  EXPECT_EQ(alts->front().display(), "alt2:9@9.9.9.9");
  c.exit_relay = api::ExitRelay{" relay.example ", 1080, "u", "secret"};
  EXPECT_EQ(relay_upstreams(c.exit_relay)->front().display(), "relay.example:1080");
  EXPECT_EQ(route_kinds(c), (std::vector<std::string>{"reality", "reality-alt", "exit-relay"}));
  // With this method the alternative route is no longer offered, though its servers are unchanged;
  // the relay does not depend on it.
  c.alt->method = "aes-128-gcm";
  EXPECT_EQ(route_kinds(c), (std::vector<std::string>{"reality", "exit-relay"}));
  // The alternative route needs the forwarder too.
  c.servers.front().host = "10.0.2.2";
  EXPECT_FALSE(alt_upstreams(c));
  EXPECT_FALSE(gateway_upstreams({}));
}

TEST(Upstreams, RecordForwarder) {
  std::vector<app::VmEntry> vms(2);
  vms[0].id = "a";
  vms[1].id = "b";
  // The entry is found by id and stores the upstreams in their display form, "host:port@address"
  // or "host:port" when no address is known.
  record_forwarder(vms, "b", 4000, {make_upstream("h", 1, "1.1.1.1"), make_upstream("g", 2, std::nullopt)}, true);
  EXPECT_EQ(vms[1].fwd_port, 4000);
  EXPECT_EQ(vms[1].fwd_upstreams, (std::vector<std::string>{"h:1@1.1.1.1", "g:2"}));
  EXPECT_TRUE(vms[1].fwd_ready);
  EXPECT_EQ(vms[0].fwd_port, 0);
  record_forwarder(vms, "zz", 1, {}, true);  // unknown id: nothing changes
  EXPECT_FALSE(vms[0].fwd_ready);
}

TEST(DeviceReply, CodesPassOrBecomeDevice) {
  // A code counts only as a whole prefix ending in "|", so neither the bare code nor a longer word
  // starting with it matches.
  EXPECT_TRUE(has_code("NO_QUOTA|x", "NO_QUOTA"));
  EXPECT_FALSE(has_code("NO_QUOTA", "NO_QUOTA"));
  EXPECT_FALSE(has_code("NO_QUOTAS|x", "NO_QUOTA"));
  // These five codes reach the caller unchanged. Others, such as CONFLICT, and failures without a
  // code are turned into DEVICE with their message kept.
  for (const char* code : {"NO_QUOTA", "UNAUTHORIZED", "NO_EXIT_IP", "SUBSCRIPTION_EXPIRED", "CLIENT_TOO_OLD"}) {
    auto r = check_device_reply(fail_coded(code, "m"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), std::string(code) + "|m");
  }
  auto r = check_device_reply(fail_coded("CONFLICT", "设备已在别处使用"));
  EXPECT_EQ(r.error().text(), "DEVICE|设备已在别处使用");
  r = check_device_reply(fail("网络错误"));
  EXPECT_EQ(r.error().text(), "DEVICE|网络错误");
  api::DeviceReply ok;
  ok.device_id = "d1";
  EXPECT_EQ(check_device_reply(ok)->device_id, "d1");
}

TEST(HostCore, DisabledOnlyByOff) {
  struct Case {
    const char* value;
    bool want;
  };
  // The value is trimmed and compared without regard to case, and "0" or "false" does not disable
  // anything. The null row tests an unset variable. The environment belongs to the whole process,
  // so the variable is cleared again after the loop.
  for (auto c : std::vector<Case>{{" Off ", true}, {"OFF", true}, {"0", false}, {"false", false}, {nullptr, false}}) {
    if (c.value) ::setenv("PEXIL_HOST_CORE", c.value, 1);
    else ::unsetenv("PEXIL_HOST_CORE");
    EXPECT_EQ(host_core_disabled(), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("PEXIL_HOST_CORE");
}

TEST(FirstGateway, TrimmedAndRegionCut) {
  auto g = gw(" h ", 1);
  g.sni = " s ";
  std::string region;
  for (int i = 0; i < 40; ++i) region += "区";
  g.region = " " + region;
  EXPECT_EQ(first_gateway_host(&g), "h");
  EXPECT_EQ(first_gateway_sni(&g), "s");
  // The region is trimmed first, then cut to 32 characters, not bytes: 40 characters of 3 bytes
  // each come down to 96 bytes.
  EXPECT_EQ(first_gateway_region(&g), region.substr(0, 32 * 3));
  // Without a gateway the result is empty rather than a blank string.
  EXPECT_FALSE(first_gateway_host(nullptr));
}

}  // namespace
}  // namespace pexil::vm
