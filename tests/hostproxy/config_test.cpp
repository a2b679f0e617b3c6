// The core documents: golden documents for each mode and take, the rules of their parts, and
// the stand-in core accepting every one of them.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "hp_fixture.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/tun.hpp"

namespace pexil::test {
namespace {

using hostproxy::build_proxy_config;
using hostproxy::build_tun_config;
using hostproxy::Json;

// Puts the DNS list in the node twice, as its own field and as a private key inside the outbound.
// With an empty list the key is left out altogether, so a node without DNS has an outbound exactly
// as the caller passed it.
api::AirportNode node(std::int64_t id, std::string name, Json outbound, std::vector<std::string> dns = {}) {
  api::AirportNode n{id, std::move(name), "jp", std::move(outbound), dns};
  if (!dns.empty()) n.outbound["_pexil_dns"] = dns;  // as the node reader leaves it
  return n;
}

Json socks(std::uint16_t port) { return Json{{"type", "socks"}, {"server", "127.0.0.1"}, {"server_port", port}}; }

// Nodes of every kind the documents meet.
std::vector<api::AirportNode> all_kinds(std::uint16_t port) {
  // This outbound arrives with a tag and a detour of its own, although the documents name nodes by
  // id, as in n-17. The golden text records what becomes of both fields.
  Json tagged = socks(port);
  tagged["tag"] = "svc";
  tagged["detour"] = "elsewhere";
  return {
      node(17, "东京", socks(port), {"udp://192.0.2.53", "doh://192.0.2.53:53", "tcp://dns.example:53", "tcp://1.1.1.1:53"}),
      node(18, "大阪", tagged, {"udp://1.1.1.1:5353"}),             // shares node 17's server
      node(-3, "负", socks(port), {"tls://[2001:db8::1]:853"}),
      node(4, "无 DNS", socks(port), {"https://1.1.1.1/dns-query"}),  // none usable: no twin
      node(5, "直连", Json{{"type", "direct"}}),
      node(17, "重复", socks(port)),                                  // an id already used
  };
}

// One set of inputs for document(). The name is also the stem of the golden file, so renaming a
// case means renaming its file.
struct Golden {
  std::string name;
  std::vector<api::AirportNode> nodes;
  std::vector<std::string> block;
  hostproxy::HostProxySettings settings;
  std::optional<std::string> iface;
  std::optional<bool> tun_ipv6;  // none: the system-proxy take
};

// The port ends up in the text of every socks node, so the golden files hold only for the port
// GoldenDocuments passes, 41001. Other callers may pass another, as they don't compare text.
std::vector<Golden> golden_cases(std::uint16_t node_port) {
  std::vector<Golden> out;
  hostproxy::HostProxySettings rule;
  rule.pick = "17";
  // A direct rule stands between two proxy rules, and the last target is neither word, so the
  // golden text fixes both the order in which rules are written and the treatment of an unknown
  // target.
  rule.rules = {{"a.com", "proxy"}, {"b.com", "direct"}, {"c.com", "proxy"}, {"d.com", "other"}};
  // The block list mixes a padded name with an empty and a blank entry. The sys_direct case below
  // has a blank entry alone, with no nodes either.
  out.push_back({"sys_rule", all_kinds(node_port), {" blocked.example ", "", "  "}, rule, "eth0", std::nullopt});
  hostproxy::HostProxySettings global;
  global.mode = "global";
  global.pick = "99";  // not in the list: automatic
  global.no_builtin = true;
  out.push_back({"sys_global", all_kinds(node_port), {}, global, std::nullopt, std::nullopt});
  hostproxy::HostProxySettings direct;
  direct.mode = "direct";
  out.push_back({"sys_direct", {}, {"  "}, direct, std::nullopt, std::nullopt});
  out.push_back({"tun_ipv6", all_kinds(node_port), {"blocked.example"}, rule, "eth0", true});
  // Copied from the global case, so global mode, the missing pick 99 and the disabled built-in
  // list all carry over. Only the user rules are new, this time with the direct one first.
  hostproxy::HostProxySettings tun4 = global;
  tun4.rules = {{"a.com", "direct"}, {"b.com", "proxy"}};
  out.push_back({"tun_ipv4", all_kinds(node_port), {}, tun4, std::nullopt, false});
  return out;
}

// The TUN document is the system-proxy document changed in place, so the base must be built first
// and both steps must get the same settings.
Json document(const Golden& g, std::uint16_t port, const net::CoreController& ctl) {
  Json doc = build_proxy_config(g.nodes, g.block, port, ctl, g.iface, g.settings);
  if (g.tun_ipv6)
    build_tun_config(doc, {"pexil", "pexil-core", "VBoxHeadless"}, {"gw.example", "relay.example"}, g.settings,
                     *g.tun_ipv6);
  return doc;
}

TEST(HostProxyConfig, GoldenDocuments) {
  const auto dir = std::filesystem::path(PEXIL_SOURCE_DIR) / "tests/hostproxy/golden";
  const net::CoreController ctl{41999, "0123456789abcdef0123456789abcdef"};
  for (const auto& g : golden_cases(41001)) {
    // The round trip gives an indented text with a final newline that can be compared byte for
    // byte and read easily in a diff.
    const std::string text = Json::parse(net::dump_sorted(document(g, 41000, ctl))).dump(2) + "\n";
    const auto file = dir / (g.name + ".json");
    // Setting the variable to anything, even an empty value, rewrites the files. The stream is a
    // temporary, destroyed at the end of this statement, so the text is flushed and closed before
    // the file is opened for reading below.
    if (std::getenv("PEXIL_UPDATE_GOLDEN")) std::ofstream(file, std::ios::binary) << text;
    std::ifstream in(file, std::ios::binary);
    std::stringstream want;
    // A missing golden file leaves this text empty, so the comparison fails and prints the whole
    // document instead of passing unnoticed.
    want << in.rdbuf();
    EXPECT_EQ(text, want.str()) << g.name;
  }
}

TEST(HostProxyConfig, PartsOfTheDocument) {
  const net::CoreController ctl{1, "s"};
  hostproxy::HostProxySettings s;
  auto doc = build_proxy_config({}, {}, 7899, ctl, std::nullopt, s);
  // Nodes are placed from index 1 on, ahead of the automatic group and the selector. With no nodes
  // those two move up to 1 and 2; the group is then empty and the selector offers only the group.
  EXPECT_EQ(doc["outbounds"][1]["outbounds"], Json::array());
  EXPECT_EQ(doc["outbounds"][2]["outbounds"], Json::array({"auto"}));
  EXPECT_EQ(doc["dns"]["servers"].size(), 2u);
  EXPECT_EQ(doc["experimental"]["clash_api"]["default_mode"], "Rule");
  EXPECT_EQ(doc["route"]["rules"].size(), 5u);  // sniff, private, Direct, Global, built-in
  // The count is pinned, so adding or removing a built-in domain means changing this number too.
  EXPECT_EQ(hostproxy::builtin_direct().size(), 64u);

  auto nodes = all_kinds(9);
  // Each of these falls back to automatic for one of three reasons: it is no number, it does not
  // fit 64 bits (twenty nines), or no node has that id (99). Spaces are not trimmed, so " 17" does
  // not find node 17.
  for (std::string pick : {"auto", "", "abc", "+", "-", "99999999999999999999", "99", " 17", "17 "}) {
    s.pick = pick;
    EXPECT_EQ(build_proxy_config(nodes, {}, 1, ctl, std::nullopt, s)["outbounds"].back()["default"], "auto") << pick;
  }
  for (std::string pick : {"17", "+17", "-3"}) {
    s.pick = pick;
    EXPECT_EQ(build_proxy_config(nodes, {}, 1, ctl, std::nullopt, s)["outbounds"].back()["default"], "n-" + pick) << pick;
  }
  // The lowest 64-bit value has no positive counterpart, so a parser that reads the digits first
  // and negates afterwards would overflow here. Leading zeros are plain decimal, not octal, and -0
  // is 0.
  EXPECT_EQ(hostproxy::parse_pick("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(hostproxy::parse_pick("007"), 7);
  EXPECT_EQ(hostproxy::parse_pick("-0"), 0);

  // The TUN document's fixed places whatever the rest holds.
  s = {};
  // Without the built-in list, and with no host names or user rules, only the fixed DNS rules
  // remain, which makes the count of two below exact.
  s.no_builtin = true;
  auto tun = build_proxy_config(nodes, {"x.com"}, 1, ctl, std::nullopt, s);
  build_tun_config(tun, hostproxy::own_process_names(), {}, s, false);
  // Route rules are tried from the top, so the place matters: the core's own process has to be
  // matched before the rule that captures DNS.
  EXPECT_EQ(tun["route"]["rules"][1]["process_name"][1], "pexil-core");
  EXPECT_EQ(tun["route"]["rules"][2]["action"], "hijack-dns");
  EXPECT_EQ(tun["inbounds"][0]["tag"], "in");
  EXPECT_EQ(tun["inbounds"][1]["address"], Json::array({"198.18.0.1/30"}));
  EXPECT_EQ(tun["dns"]["rules"][0]["clash_mode"], "Direct");
  EXPECT_EQ(tun["dns"]["rules"].size(), 2u);  // no host names, no built-in list, no user rules

  // Rules with a malformed domain are refused before any start.
  EXPECT_TRUE(hostproxy::check_user_rules({{"a.example.com", "direct"}, {"x-1.cn", "proxy"}}));
  // Several of these, such as "A.com", "*.a.com" and "a.com:80", are cleaned up by
  // normalize_rule_domain when typed. This check cleans nothing and expects the finished form. The
  // last entry is one character over the 253 that normalize_rule_domain accepts.
  for (const std::string& bad : std::vector<std::string>{"", "A.com", ".a.com", "a.com.", "a..com", "a.com/x", "a.com:80", "*.a.com", "a b.com",
                          "a\"}.com", std::string(254, 'a')}) {
    // The bad rule comes second, so a check that looked only at the first rule would not pass.
    auto st = hostproxy::check_user_rules({{"ok.com", "direct"}, {bad, "proxy"}});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().code(), "HP_BAD_RULE");
  }
}

// The machines' route servers become the TUN document's host names: the gateway entries'
// names (never the address after their "@"; an entry pinned to an IPv6 address is no entry),
// the relay's host without its user, each once.
TEST(HostProxyConfig, MachinesGatewaysAreResolvedByThePublicServer) {
  app::State st;
  app::VmEntry a;
  // The first entry loses its capitals, final dot, port and pinned address and gives
  // gw1.example.test; the second is trimmed. A bare address has no name to resolve, and "broken"
  // has no port, so neither adds anything.
  a.fwd_upstreams = {"GW1.Example.test.:443@203.0.113.5", " gw2.example.test:8443 ", "203.0.113.9:443", "broken"};
  // Port 444 does not make gw1.example.test a new name, since duplicates are judged by name alone.
  // A plus sign before the port is accepted.
  a.alt_upstreams = {"alt.example.test:443@2001:db8::1", "gw1.example.test:444", "alt2.example.test:+443"};
  a.relay_upstream = "user@Relay.Example.test:7000";
  app::VmEntry b;
  b.fwd_upstreams = {"[2001:db8::2]:443", "gw2.example.test:443@203.0.113.6"};
  b.relay_upstream = "relay.example.test:0";
  st.vms = {a, b};
  // Names keep the order in which they are first met: forward entries, then alternative ones, then
  // the relay. The second machine adds nothing, as its names are already there.
  EXPECT_EQ(hostproxy::local_host_names(st), (std::vector<std::string>{"gw1.example.test", "gw2.example.test",
                                                                       "alt2.example.test", "relay.example.test"}));

  using HP = std::optional<std::pair<std::string, std::uint16_t>>;
  // The cut is at the last "@", so a user part that itself contains one, here "a@b", goes
  // completely. Surrounding spaces go too.
  EXPECT_EQ(hostproxy::strip_userinfo(" a@b@host.example:80 "), (HP{{"host.example", 80}}));
  // The port must be present, all digits and within 1 to 65535, and the host must not be empty.
  for (const char* bad : {"host.example", "host.example:0", "host.example:65536", ":80", "host:8x", "host:"})
    EXPECT_EQ(hostproxy::strip_userinfo(bad), HP{}) << bad;

  hostproxy::HostProxySettings s;
  auto tun = build_proxy_config({}, {}, 1, net::CoreController{1, "s"}, std::nullopt, s);
  build_tun_config(tun, {"x"}, hostproxy::local_host_names(st), s, true);
  // The host names share one DNS rule at the very front, ahead of the Direct mode rule that is
  // first when there are no names, so they go to the local server whatever the mode.
  EXPECT_EQ(tun["dns"]["rules"][0], (Json{{"domain", Json::array({"gw1.example.test", "gw2.example.test",
                                                                  "alt2.example.test", "relay.example.test"})},
                                          {"server", "local"}}));
}

// The stand-in core takes every golden document (on ports of its own) and comes up with the
// selector on the chosen node; a document that still carries the client's private key, or
// names a node twice, is refused.
TEST_F(HostProxyFixture, TheStandInCoreAcceptsEveryDocument) {
  const net::OwnCores own;
  for (const auto& g : golden_cases(9)) {
    // A new port and secret for each document keep the controller query below from reaching the
    // core of another case.
    const net::CoreController ctl{hostproxy::free_local_port().value(), net::random_secret()};
    auto core = rt::block_on(net::spawn_core(own, sim_bin_dir() / "pexil-core", ctl,
                                                  document(g, hostproxy::free_local_port().value(), ctl)));
    ASSERT_TRUE(core) << g.name << ": " << core.error().chain();
    auto proxies = rt::block_on(net::controller_get(ctl, "/proxies/proxy"));
    ASSERT_TRUE(proxies) << g.name;
    // Only the cases built on the rule settings pick 17. The others pick 99, which no node has, or
    // leave the default, and both end on the automatic group.
    EXPECT_EQ(Json::parse(*proxies)["now"], g.settings.pick == "17" ? "n-17" : "auto") << g.name;
  }
  const net::CoreController ctl{hostproxy::free_local_port().value(), "s"};
  Json leaky = build_proxy_config({node(1, "x", socks(9))}, {}, hostproxy::free_local_port().value(), ctl, std::nullopt, {});
  // The builder drops this key, so it has to be put back by hand. The list is empty on purpose:
  // the presence of the key is enough for a refusal.
  leaky["outbounds"][1]["_pexil_dns"] = Json::array();
  auto refused = rt::block_on(net::spawn_core(own, sim_bin_dir() / "pexil-core", ctl, leaky));
  ASSERT_FALSE(refused);
  // The error must name the key; otherwise a start that failed for another reason, such as a taken
  // port, would pass as the refusal.
  EXPECT_NE(refused.error().chain().find("_pexil_dns"), std::string::npos);
  Json twice = build_proxy_config({}, {}, hostproxy::free_local_port().value(), ctl, std::nullopt, {});
  twice["outbounds"].push_back(socks(9));
  // The builder already writes an outbound tagged "direct", so this tag makes the duplicate.
  twice["outbounds"].back()["tag"] = "direct";
  EXPECT_FALSE(rt::block_on(net::spawn_core(own, sim_bin_dir() / "pexil-core", ctl, twice)));
}

// The elevated helper runs only what fits the shape of the documents the client builds for
// the TUN take: every golden document (and nodes of the usual protocols with their TLS and
// transports) fits; anything else is refused by its place, letter case included.
TEST(HostProxyConfig, TheHelperRunsOnlyTheShapeTheClientBuilds) {
  const net::CoreController ctl{41999, "0123456789abcdef0123456789abcdef"};
  for (const auto& g : golden_cases(41001))
    EXPECT_EQ(hostproxy::config_refusal(document(g, 41000, ctl)), std::nullopt) << g.name;
  Json vless{{"type", "vless"},
             {"server", "gw.example"},
             {"server_port", 443},
             {"uuid", "u"},
             {"flow", "xtls-rprx-vision"},
             {"tls",
              {{"enabled", true},
               {"server_name", "sni.example"},
               {"utls", {{"enabled", true}, {"fingerprint", "chrome"}}},
               {"reality", {{"enabled", true}, {"public_key", "pk"}, {"short_id", "ab"}}}}},
             {"transport", {{"type", "ws"}, {"path", "/ws"}, {"headers", {{"Host", "cdn.example"}}}}}};
  Json ss{{"type", "shadowsocks"}, {"server", "gw.example"},
          {"server_port", 8388},   {"method", "aes-128-gcm"},
          {"password", "p"},       {"multiplex", {{"enabled", true}, {"protocol", "smux"}}}};
  hostproxy::HostProxySettings s;
  // Builds a new document on each call, so one case's change cannot leak into the next. The paths
  // below rely on its layout: node a is outbounds[1], node b is outbounds[2], the mixed inbound is
  // inbounds[0] and the tunnel is inbounds[1].
  const auto own = [&] {
    Json doc = build_proxy_config({node(1, "a", vless), node(2, "b", ss)}, {"x.com"}, 41000, ctl, "eth0", s);
    build_tun_config(doc, {"pexil"}, {"gw.example"}, s, true);
    return doc;
  };
  // Has to hold before the cases mean anything: if the unchanged document were refused, a case
  // could report that place instead of its own change.
  ASSERT_EQ(hostproxy::config_refusal(own()), std::nullopt);

  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    // The path the refusal must give, with dots between keys and indexes in brackets.
    std::string where;
  };
  const std::vector<Case> cases = {
      {"a log file, spelt in capitals", [](Json& d) { d["log"]["Output"] = "/etc/cron.d/x"; }, "log.Output"},
      {"a log file", [](Json& d) { d["log"]["output"] = "/etc/cron.d/x"; }, "log.output"},
      {"certificates fetched into a folder",
       [](Json& d) {
         // The refusal names the first key that does not belong, tls, and not the folder nested
         // deeper inside it.
         d["inbounds"][0]["tls"] = Json{{"acme", {{"data_directory", "/root"}}}};
       },
       "inbounds[0].tls"},
      {"an inbound that serves files",
       [](Json& d) {
         // Appended after the mixed and the tunnel inbound, so its index is 2. The reported place
         // is its type, not the masquerade field.
         d["inbounds"].push_back(Json{{"type", "hysteria2"}, {"listen", "127.0.0.1"}, {"masquerade", "file:///"}});
       },
       "inbounds[2].type"},
      {"a working folder", [](Json& d) { d["directory"] = "/root"; }, "directory"},
      {"the mixed inbound on every address", [](Json& d) { d["inbounds"][0]["listen"] = "0.0.0.0"; },
       "inbounds[0].listen"},
      {"the controller on every address",
       [](Json& d) { d["experimental"]["clash_api"]["external_controller"] = "0.0.0.0:9090"; },
       "experimental.clash_api.external_controller"},
      {"a web page for the controller", [](Json& d) { d["experimental"]["clash_api"]["external_ui"] = "/tmp/ui"; },
       "experimental.clash_api.external_ui"},
      {"a cache file",
       [](Json& d) {
         d["experimental"]["cache_file"] = Json{{"enabled", true}};
       },
       "experimental.cache_file"},
      {"rule sets downloaded", [](Json& d) { d["route"]["rule_set"] = Json::array(); }, "route.rule_set"},
      {"a plugin program", [](Json& d) { d["outbounds"][2]["plugin"] = "obfs-local"; }, "outbounds[2].plugin"},
      {"a certificate by path", [](Json& d) { d["outbounds"][1]["tls"]["certificate_path"] = "/etc/shadow"; },
       "outbounds[1].tls.certificate_path"},
      {"an outbound of an unknown kind", [](Json& d) { d["outbounds"][1]["type"] = "ssh"; }, "outbounds[1].type"},
      {"a DNS server of another kind", [](Json& d) { d["dns"]["servers"][0]["type"] = "dhcp"; }, "dns.servers[0].type"},
      {"a value of another type", [](Json& d) { d["route"]["final"] = Json::array({"proxy"}); }, "route.final"},
  };
  for (const auto& c : cases) {
    Json doc = own();
    c.change(doc);
    EXPECT_EQ(hostproxy::config_refusal(doc), c.where) << c.name;
  }
  // A root that is no object has no key to name, so the refusal gives a fixed text for the whole
  // document in place of a path.
  EXPECT_EQ(hostproxy::config_refusal(Json::array()), "(整个文档)");
}

}  // namespace
}  // namespace pexil::test
