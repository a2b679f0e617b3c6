// The host proxy's core documents.
#include "pexil/hostproxy/config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>

#include "pexil/base/text.hpp"

namespace pexil::hostproxy {

// Turns nodes, blocked domains and user settings into the JSON document the core runs, and holds
// the parsing helpers behind it. build_proxy_config makes a complete document: a loopback
// listener, one or two outbounds for each usable node, an automatic group, a selector and ordered
// routing rules. build_tun_config then edits that document in place for the TUN take, so it runs
// second and relies on the arrays and the rule order left by the first. normalize_rules cleans
// typed domains, while check_user_rules only checks them before a start.
std::string mode_name(std::string_view mode) {
  if (mode == "global" || mode == "direct") return std::string(mode);
  return "rule";
}

// The capitalised spelling has to match the clash_mode conditions in the route and DNS rules,
// which test for Direct and Global. No rule tests for Rule, so in that mode the domain rules
// decide.
std::string clash_mode_name(std::string_view mode) {
  if (mode == "global") return "Global";
  if (mode == "direct") return "Direct";
  return "Rule";
}

// Accepts an optional sign and then digits to the end, with no trimming: 42 and +42 both give 42,
// while an empty text, a lone minus, auto and a number beyond 64 bits give null.
std::optional<std::int64_t> parse_pick(std::string_view pick) {
  std::string_view digits = pick;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    // from_chars reads a minus but refuses a plus, so the sign is taken off here and only a minus
    // is put back.
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // Parse with the sign, so that the most negative id is in range.
  std::string text = (neg ? "-" : "") + std::string(digits);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

const std::vector<std::string>& builtin_direct() {
  static const std::vector<std::string> list = {
      "cn",                                                                          // country code
      "baidu.com", "bdstatic.com",                                                   // Baidu
      "qq.com", "gtimg.com", "qpic.cn", "qlogo.cn", "wechat.com",                    // QQ, WeChat
      "taobao.com", "tmall.com", "alipay.com", "aliyun.com", "alicdn.com", "alipayobjects.com",
      "aliyuncs.com",                                                                // Alibaba
      "jd.com", "360buyimg.com",                                                     // JD
      "bilibili.com", "hdslb.com", "biliapi.net",                                    // Bilibili
      "sina.com.cn", "weibo.com", "sinaimg.cn",                                      // Sina, Weibo
      "163.com", "126.com", "126.net", "netease.com",                                // NetEase
      "zhihu.com", "zhimg.com",                                                      // Zhihu
      "douyin.com", "douyinpic.com", "douyinvod.com", "toutiao.com", "pstatp.com", "bytecdn.cn",  // ByteDance
      "xiaohongshu.com", "xhscdn.com",                                               // Xiaohongshu
      "meituan.com", "dianping.com",                                                 // Meituan
      "ctrip.com",                                                                   // Ctrip
      "12306.cn",                                                                    // railway tickets
      "amap.com", "autonavi.com",                                                    // Amap
      "mi.com", "xiaomi.com", "huawei.com", "huaweicloud.com", "vivo.com.cn", "oppo.com",  // phone makers
      "iqiyi.com", "youku.com", "kuaishou.com",                                      // video
      "csdn.net", "cnblogs.com", "gitee.com", "oschina.net",                         // developer sites
      "doubleclick-cn.net", "cloudflare-cn.com", "apple.com.cn", "icloud.com.cn", "microsoft.cn",
      "msftconnecttest.com",                                                         // connectivity test
      "steamcontent.com",                                                            // Steam content
      "pexil.app",                                                                   // the service
  };
  return list;
}

// Checks without changing anything, so upper case, spaces and non-ASCII letters are refused, and
// an international name has to come in its xn-- form. A single label such as cn passes.
bool valid_rule_domain(std::string_view d) {
  if (d.empty() || d.size() > 253 || d.front() == '.' || d.back() == '.') return false;
  char prev = '.';
  for (char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok || (c == '.' && prev == '.')) return false;
    prev = c;
  }
  return true;
}

// The cuts depend on their order: the scheme goes first so that its slashes do not end the name,
// then the path, and only then is the port last. *.Example.com:443/a becomes *.example.com:443,
// then *.example.com, then example.com. If valid_rule_domain refuses what is left, an empty text
// included, the result is null.
std::optional<std::string> normalize_rule_domain(std::string_view typed) {
  std::string d = text::to_lower_ascii(text::trim_unicode(typed));
  if (auto at = d.find("://"); at != std::string::npos) d.erase(0, at + 3);
  if (auto cut = d.find_first_of("/?#"); cut != std::string::npos) d.resize(cut);
  // Only digits after the last colon count as a port. A bare trailing colon is dropped too, since
  // all_of holds for an empty range; in a:b the colon stays and the name is refused below.
  if (auto colon = d.rfind(':'); colon != std::string::npos) {
    const std::string_view after = std::string_view(d).substr(colon + 1);
    if (std::all_of(after.begin(), after.end(), [](char c) { return c >= '0' && c <= '9'; })) d.resize(colon);
  }
  std::string_view v = d;
  while (v.starts_with("*.")) v.remove_prefix(2);
  while (v.starts_with('.')) v.remove_prefix(1);
  while (v.ends_with('.')) v.remove_suffix(1);
  if (!valid_rule_domain(v)) return std::nullopt;
  return std::string(v);
}

// One bad domain fails the whole list, with the text as typed in the error. Duplicates are judged
// after normalising and the first wins: Example.com to direct followed by *.example.com to proxy
// leaves one direct rule. Any target other than proxy becomes direct.
Result<std::vector<UserRule>> normalize_rules(const std::vector<UserRule>& typed) {
  std::vector<UserRule> out;
  std::set<std::string> seen;
  for (const auto& r : typed) {
    auto d = normalize_rule_domain(r.domain);
    if (!d) return fail_coded("HP_BAD_DOMAIN", r.domain);
    if (!seen.insert(*d).second) continue;
    out.push_back(UserRule{std::move(*d), r.out == "proxy" ? "proxy" : "direct"});
  }
  // The cut comes after the loop, so it counts distinct domains, and a bad one past the 500th
  // still fails the call.
  if (out.size() > 500) out.resize(500);
  return out;
}

// Does not normalise: a stored Example.com is an error here. start_proxy calls this before it
// touches the running proxy, so a bad rule leaves that one in service.
Status check_user_rules(const std::vector<UserRule>& rules) {
  for (const auto& r : rules)
    if (!valid_rule_domain(r.domain))
      return fail_coded("HP_BAD_RULE", fmt::format("规则里的域名不对，请改掉后再开：{}", r.domain));
  return {};
}

// With no interface name the key is left out. With one, connections are bound to that interface
// and do not follow a default route that a TUN device holds.
Json with_bind_interface(Json object, const std::optional<std::string>& iface) {
  if (iface) object["bind_interface"] = *iface;
  return object;
}

Json udp_dns_server(std::string_view tag, std::string_view address, const std::optional<std::string>& iface) {
  Json o = Json::object();
  o["type"] = "udp";
  o["tag"] = std::string(tag);
  o["server"] = std::string(address);
  return with_bind_interface(std::move(o), iface);
}

namespace {

std::vector<std::string> rule_domains(const std::vector<UserRule>& rules, std::string_view out) {
  std::vector<std::string> v;
  for (const auto& r : rules)
    if (r.out == out) v.push_back(r.domain);
  return v;
}

Json string_array(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

}  // namespace

Json build_proxy_config(const std::vector<api::AirportNode>& nodes, const std::vector<std::string>& block_domains,
                        std::uint16_t port, const net::CoreController& ctl, const std::optional<std::string>& iface,
                        const HostProxySettings& settings) {
  const std::string mode = mode_name(settings.mode);
  Json outbounds = Json::array();
  Json direct = Json::object();
  direct["type"] = "direct";
  direct["tag"] = "direct";
  direct["domain_resolver"] = "local";
  outbounds.push_back(with_bind_interface(std::move(direct), iface));

  Json node_servers = Json::array();
  Json tags = Json::array();
  std::set<std::int64_t> used;
  for (const auto& node : nodes) {
    if (!node.outbound.is_object()) continue;
    // A repeated id would name two outbounds alike, which the core refuses: the first stays.
    if (!used.insert(node.id).second) continue;
    Json copy = node.outbound;
    const std::string tag = "n-" + std::to_string(node.id);
    copy["tag"] = tag;
    copy.erase("detour");
    auto own_dns = net::node_dns_servers(copy, node_servers, iface);
    copy["domain_resolver"] = own_dns ? *own_dns : std::string("local");
    tags.push_back(tag);
    std::optional<Json> twin;
    // A node with its own DNS gets a second outbound that resolves through the public server, made
    // before copy is moved from. For id 7 the tags are n-7 and n-7-pub, the two names control.cpp
    // builds to test and choose between.
    if (own_dns) twin = net::set_domain_resolver(copy, "local");
    outbounds.push_back(with_bind_interface(std::move(copy), iface));
    if (twin) {
      tags.push_back(tag + "-pub");
      outbounds.push_back(with_bind_interface(std::move(*twin), iface));
    }
  }
  Json auto_group = Json::object();
  auto_group["type"] = "urltest";
  auto_group["tag"] = "auto";
  auto_group["outbounds"] = tags;
  auto_group["url"] = std::string(net::CONNECTIVITY_TEST_URL);
  auto_group["interval"] = "5m";
  // The tolerance is in milliseconds: with 120 in use, another node takes over only when it is
  // below 70. Such a switch leaves open connections alone, whereas a changed choice in the
  // selector below cuts them.
  auto_group["tolerance"] = 50;
  auto_group["interrupt_exist_connections"] = false;
  outbounds.push_back(std::move(auto_group));

  // The default stays auto when the pick is empty, not a number or the id of no listed node. It is
  // never a -pub twin; select_proxy makes that choice once the core runs.
  std::string chosen = "auto";
  if (!settings.pick.empty() && settings.pick != "auto")
    if (auto id = parse_pick(settings.pick))
      for (const auto& node : nodes)
        if (node.id == *id) chosen = "n-" + settings.pick;
  Json members = Json::array({"auto"});
  for (const auto& t : tags) members.push_back(t);
  Json selector = Json::object();
  selector["type"] = "selector";
  selector["tag"] = "proxy";
  selector["outbounds"] = std::move(members);
  selector["default"] = chosen;
  selector["interrupt_exist_connections"] = true;
  outbounds.push_back(std::move(selector));

  std::vector<std::string> blocked;
  for (const auto& d : block_domains) {
    auto t = text::trim_unicode(d);
    if (!t.empty()) blocked.emplace_back(t);
  }
  // The first rule that names an outbound or rejects ends the search, so the order is the policy.
  // Sniffing leads because it finds the domain name when a connection carries only an address, and
  // build_tun_config counts on it being at index 0. Blocking stands before the mode rules and so
  // holds in each mode; private addresses stay direct even in Global.
  Json rules = Json::array();
  rules.push_back(Json{{"action", "sniff"}});
  if (!blocked.empty()) rules.push_back(Json{{"domain_suffix", string_array(blocked)}, {"action", "reject"}});
  rules.push_back(Json{{"ip_is_private", true}, {"outbound", "direct"}});
  rules.push_back(Json{{"clash_mode", "Direct"}, {"outbound", "direct"}});
  rules.push_back(Json{{"clash_mode", "Global"}, {"outbound", "proxy"}});
  if (auto d = rule_domains(settings.rules, "direct"); !d.empty())
    rules.push_back(Json{{"domain_suffix", string_array(d)}, {"outbound", "direct"}});
  if (auto p = rule_domains(settings.rules, "proxy"); !p.empty())
    rules.push_back(Json{{"domain_suffix", string_array(p)}, {"outbound", "proxy"}});
  // Comes last so that a user's rule overrides the built-in list: qq.com set to proxy matches
  // above.
  if (!settings.no_builtin) rules.push_back(Json{{"domain_suffix", string_array(builtin_direct())}, {"outbound", "direct"}});

  Json servers = Json::array();
  // This document names no final DNS server, so the core uses the first one, and local has to lead
  // the list.
  servers.push_back(udp_dns_server("local", net::kPublicDns1, iface));
  servers.push_back(udp_dns_server("local2", net::kPublicDns2, iface));
  for (auto& s : node_servers) servers.push_back(std::move(s));

  Json doc = Json::object();
  doc["log"] = Json{{"level", "warn"}, {"timestamp", false}};
  doc["dns"] = Json{{"servers", std::move(servers)}, {"strategy", "ipv4_only"}};
  doc["inbounds"] = Json::array(
      {Json{{"type", "mixed"}, {"tag", "in"}, {"listen", "127.0.0.1"}, {"listen_port", port}}});
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = Json{{"rules", std::move(rules)}, {"final", "proxy"}, {"default_domain_resolver", "local"}};
  doc["experimental"] = Json{{"clash_api", Json{{"external_controller", fmt::format("127.0.0.1:{}", ctl.port)},
                                                {"secret", ctl.secret},
                                                {"default_mode", clash_mode_name(mode)}}}};
  return doc;
}

std::vector<std::string> own_process_names() {
  std::vector<std::string> names;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_filename()) {
    auto name = exe.filename().string();
    if (text::valid_utf8(name)) names.push_back(std::move(name));
  }
  // The core, then the hypervisor's processes as this system names them.
  for (const char* n : {"pexil-core", "VBoxHeadless", "VirtualBoxVM", "VBoxSVC", "VirtualBox", "VBoxNetDHCP",
                        "VBoxNetNAT"}) {
    if (names.empty() || names.back() != n) names.emplace_back(n);
  }
  return names;
}

// The last @ ends the user part, so a password may contain one. The last colon starts the port, so
// [::1]:1080 gives port 1080 and a host that keeps its brackets, which ip_literal takes off.
std::optional<std::pair<std::string, std::uint16_t>> strip_userinfo(std::string_view address) {
  std::string_view s = text::trim(address);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = s.substr(colon + 1);
  // Read into 32 bits so that 65536 is seen and refused; cast straight to 16 bits it would turn
  // into 0.
  std::uint32_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || port == 0 || port > 65535)
    return std::nullopt;
  return std::pair{std::string(s.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

namespace {

bool ip_literal(std::string_view host) {
  std::string h(host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

// Lists each host once, lower-cased and without trailing dots, because build_tun_config matches
// these names exactly: a relay at Relay.Example.com.:1080 gives relay.example.com. IP literals are
// left out, as they need no lookup.
std::vector<std::string> local_host_names(const app::State& state) {
  std::vector<std::string> names;
  auto add = [&](std::string_view host) {
    std::string h(text::trim(host));
    while (!h.empty() && h.back() == '.') h.pop_back();
    h = text::to_lower_ascii(h);
    if (h.empty() || ip_literal(h) || std::find(names.begin(), names.end(), h) != names.end()) return;
    names.push_back(std::move(h));
  };
  for (const auto& vm : state.vms) {
    // Gateway and alternative entries are "host:port" with an optional "@ip" after them: the
    // host is the part before, never the address after the "@". A malformed entry is used by
    // no route, so it names no host either.
    for (const auto* list : {&vm.fwd_upstreams, &vm.alt_upstreams})
      for (const auto& entry : *list)
        if (auto e = app::parse_upstream_entry(entry)) add(e->host);
    if (auto hp = strip_userinfo(vm.relay_upstream)) add(hp->first);
  }
  return names;
}

// Expects a fresh document from build_proxy_config and adds to it, so a second call on the same
// one would repeat the device and the rules. start_tun builds a new document when it tries again
// without IPv6.
void build_tun_config(Json& doc, const std::vector<std::string>& own_names, const std::vector<std::string>& local_hosts,
                      const HostProxySettings& settings, bool ipv6) {
  Json tun = Json::object();
  tun["type"] = "tun";
  tun["tag"] = "tun";
  tun["address"] = ipv6 ? Json::array({"198.18.0.1/30", kTunIpv6Address}) : Json::array({"198.18.0.1/30"});
  tun["mtu"] = 9000;
  tun["auto_route"] = true;
  tun["strict_route"] = false;
  tun["stack"] = "mixed";
  tun["route_exclude_address"] =
      Json::array({"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10", "169.254.0.0/16", "224.0.0.0/4",
                   "255.255.255.255/32", "fc00::/7", "fe80::/10", "ff00::/8"});
  tun["interface_name"] = kTunDevice;
  doc["inbounds"].push_back(std::move(tun));

  auto& rules = doc["route"]["rules"];
  Json own = Json{{"process_name", string_array(own_names)}, {"outbound", "direct"}};
  // The positions matter: the result is sniff, own processes, DNS hijack, then the earlier rules.
  // Hijacking needs the protocol that sniffing finds, and the own processes come before it so that
  // their DNS queries go straight out.
  rules.insert(rules.begin() + 1, std::move(own));
  rules.insert(rules.begin() + 2, Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  doc["route"]["auto_detect_interface"] = true;
  doc["route"]["find_process"] = true;

  std::vector<std::string> direct = rule_domains(settings.rules, "direct");
  // The built-in domains join the user's direct list here, so the proxied list has to be tested
  // first below: qq.com set to proxy is then resolved by remote.
  if (!settings.no_builtin) direct.insert(direct.end(), builtin_direct().begin(), builtin_direct().end());
  const std::vector<std::string> proxied = rule_domains(settings.rules, "proxy");
  Json dns_rules = Json::array();
  // Stands ahead of the mode rules, so these hosts are resolved by local even in Global mode.
  if (!local_hosts.empty()) dns_rules.push_back(Json{{"domain", string_array(local_hosts)}, {"server", "local"}});
  dns_rules.push_back(Json{{"clash_mode", "Direct"}, {"server", "local"}});
  dns_rules.push_back(Json{{"clash_mode", "Global"}, {"server", "remote"}});
  if (!proxied.empty()) dns_rules.push_back(Json{{"domain_suffix", string_array(proxied)}, {"server", "remote"}});
  if (!direct.empty()) dns_rules.push_back(Json{{"domain_suffix", string_array(direct)}, {"server", "local"}});

  doc["dns"]["servers"].push_back(Json{{"type", "https"}, {"tag", "remote"}, {"server", "1.1.1.1"}, {"detour", "proxy"}});
  doc["dns"]["rules"] = std::move(dns_rules);
  doc["dns"]["final"] = "remote";
}

}  // namespace pexil::hostproxy
