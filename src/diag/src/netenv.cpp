// The network environment around the hop probes: proxy program, desktop proxy, local proxy
// ports, fake-ip resolution; the advice and the direct rule made from them; the event fields
// and log line of a probe's result.
#include <algorithm>

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "diag_internal.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/platform/desktop.hpp"
#include "pexil/net/forward_io.hpp"

// The page's form of the network part of a check report.
PEXIL_JSON_RECORD(pexil::diag::Hop, "Hop", required("id", &pexil::diag::Hop::id),
                  required("level", &pexil::diag::Hop::level), required("code", &pexil::diag::Hop::code),
                  required("ms", &pexil::diag::Hop::ms));
PEXIL_JSON_RECORD(pexil::diag::NetProxy, "NetProxy", required("app", &pexil::diag::NetProxy::app),
                  required("tun", &pexil::diag::NetProxy::tun),
                  required("sys_proxy", &pexil::diag::NetProxy::sys_proxy),
                  required("fake_ip", &pexil::diag::NetProxy::fake_ip),
                  required("ports", &pexil::diag::NetProxy::ports));
// to_json writes a NetEnv through this list, with the nested proxy and hop records, so a field
// left out here does not reach the page.
PEXIL_JSON_RECORD(pexil::diag::NetEnv, "NetEnv", required("proxy", &pexil::diag::NetEnv::proxy),
                  required("hops", &pexil::diag::NetEnv::hops), required("stuck", &pexil::diag::NetEnv::stuck),
                  required("advice", &pexil::diag::NetEnv::advice),
                  required("rule_kind", &pexil::diag::NetEnv::rule_kind),
                  required("rule", &pexil::diag::NetEnv::rule), required("gw", &pexil::diag::NetEnv::gw),
                  required("gw_kind", &pexil::diag::NetEnv::gw_kind));

namespace pexil::diag {

using namespace std::chrono_literals;

namespace {

struct AppPattern {
  std::string_view pattern;
  std::string_view app;
};
// The order is a ranking, because app_row takes the first row that matches. Longer names stand
// before those they contain: "clash-verge" and "flclash" also contain "clash", and "v2rayn"
// contains "v2ray", so moving the short one up would hide the other. The generic "other" rows come
// last so that a named program wins over them.
constexpr AppPattern kAppPatterns[] = {
    {"flclash", "flclash"},   {"clash-verge", "clash_verge"}, {"clash verge", "clash_verge"},
    {"verge-mihomo", "clash_verge"}, {"mihomo", "mihomo"},    {"clash-meta", "mihomo"},
    {"clash.meta", "mihomo"}, {"stash", "stash"},             {"clash", "clash"},
    {"v2rayn", "v2rayn"},     {"nekoray", "nekoray"},         {"nekobox", "nekoray"},
    {"hiddify", "hiddify"},   {"sing-box", "singbox"},        {"singbox", "singbox"},
    {"sfm", "singbox"},       {"surge", "surge"},             {"shadowrocket", "shadowrocket"},
    {"v2ray", "other"},       {"xray", "other"},              {"trojan", "other"},
    {"shadowsocks", "other"}, {"ss-local", "other"},          {"quantumult", "other"},
    {"loon", "other"},
};

// Reduces a process name or path to a lower-case base name and returns its row. Both slash styles
// end a folder, so "C:\Apps\Clash-Verge.EXE" becomes "clash-verge" and finds the clash_verge row.
std::optional<std::size_t> app_row(std::string_view raw) {
  std::string name = text::to_lower_ascii(text::trim_unicode(raw));
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name.erase(0, cut + 1);
  if (name.size() > 3 && name.ends_with(".exe")) name.resize(name.size() - 4);
  for (std::size_t i = 0; i < std::size(kAppPatterns); ++i) {
    const auto p = kAppPatterns[i].pattern;
    // Patterns of up to four characters must equal the whole name, since "sfm", "xray" or "loon"
    // could easily sit inside an unrelated one: "balloon" does not match. Longer patterns may
    // occur anywhere in the name.
    if (p.size() > 4 ? name.find(p) != std::string::npos : name == p) return i;
  }
  return std::nullopt;
}

bool local_proxy_host(std::string_view entry) {
  std::string_view h = text::trim(entry);
  for (bool again = true; again;) {
    again = false;
    for (std::string_view scheme : {"http://", "https://", "socks5://", "socks://"})
      if (h.starts_with(scheme)) {
        h.remove_prefix(scheme.size());
        again = true;
      }
  }
  if (h.starts_with('[')) {
    h.remove_prefix(1);
    // Drops the closing bracket and any port after it; without a closing bracket the rest is kept
    // as it is.
    h = h.substr(0, h.find(']'));
  }
  return h == "::1" || h == "127.0.0.1" || h == "localhost" || (h.size() >= 4 && h.starts_with("127."));
}

rt::Task<std::vector<std::uint16_t>> open_ports(std::vector<std::uint16_t> ports) {
  using namespace asio::experimental::awaitable_operators;
  std::vector<std::uint16_t> open;
  if (ports.size() == 1) {
    auto r = co_await net::probe_local_port(ports[0]);
    if (r.first) open.push_back(r.second);
    co_return open;
  }
  // Without this stop an empty list would split into two empty halves and recurse without end.
  if (ports.empty()) co_return open;
  // Halves probed side by side: every port at once, each cancelled with its caller.
  const auto mid = ports.begin() + static_cast<std::ptrdiff_t>(ports.size() / 2);
  // Five ports split into two and three, and so on down to single ports. Each half gets its own
  // vector, so neither task refers to the caller's list.
  auto left = open_ports(std::vector<std::uint16_t>(ports.begin(), mid));
  auto right = open_ports(std::vector<std::uint16_t>(mid, ports.end()));
  auto both = std::move(left) && std::move(right);
  auto [a, b] = co_await std::move(both);
  // Left before right keeps the open ports in the order they were given.
  open = std::move(a);
  open.insert(open.end(), b.begin(), b.end());
  co_return open;
}

rt::Task<bool> service_fake_ip(Sources src, std::string host) {
  std::error_code ec;
  (void)asio::ip::make_address(host, ec);
  // Parsing without an error means the host is already an address. No name is resolved then, so it
  // can show nothing about fake-ip.
  if (host.empty() || !ec) co_return false;
  auto lq = lookup_timeout(std::move(src), std::move(host), 443);
  auto lookup = co_await std::move(lq);
  // A failed or timed-out lookup is not evidence of fake-ip and counts as false. When addresses
  // are found, one in the fake range is enough.
  if (lookup.state != LookupState::Found) co_return false;
  co_return std::any_of(lookup.addrs.begin(), lookup.addrs.end(), [](const auto& a) { return in_fake_range(a); });
}

// The part of the environment that does not depend on the gateway.
struct Detected {
  std::string app;
  std::string sys_proxy;
  std::vector<std::uint16_t> ports;
  bool fake_ip = false;
};

// Runs the four checks side by side, so the wait is about that of the slowest and not their sum.
rt::Task<Detected> detect_environment(Sources src, std::string service_host) {
  using namespace asio::experimental::awaitable_operators;
  auto proxy_job = [desktop = src.desktop_proxy] { return sys_proxy_kind(desktop()); };
  auto processes = list_processes(src);
  auto sys = rt::blocking(std::move(proxy_job));
  auto ports = open_ports(src.ports);
  auto fake = service_fake_ip(src, std::move(service_host));
  auto all = std::move(processes) && std::move(sys) && std::move(ports) && std::move(fake);
  // The names on the left follow the order of the operands joined by && above; reordering one side
  // means reordering the other.
  auto [names, sys_proxy, open, fake_ip] = co_await std::move(all);
  Detected d;
  d.app = find_proxy_app(names);
  d.sys_proxy = std::move(sys_proxy);
  std::sort(open.begin(), open.end());
  // Sorted first, so the cut keeps the eight lowest ports whatever order the probes gave.
  if (open.size() > 8) open.resize(8);
  d.ports = std::move(open);
  d.fake_ip = fake_ip;
  co_return d;
}

// Host names go into text the user pastes into a proxy program's configuration: only the
// characters a host name has may pass.
bool plain_host_name(std::string_view h) {
  // A quote or a line break in the name could end the string or line it is placed in and change
  // the generated configuration. 253 is the longest a DNS name can be in text form.
  return !h.empty() && h.size() <= 253 && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

}  // namespace

std::vector<std::uint16_t> proxy_ports() {
  return std::vector<std::uint16_t>(std::begin(net::COMMON_PORTS), std::end(net::COMMON_PORTS));
}

rt::Task<std::vector<std::string>> list_processes(Sources src) {
  auto job = [list = std::move(src.processes)] { return list(); };
  try {
    co_return co_await rt::blocking(std::move(job));
  } catch (...) {
    // A process list that cannot be read counts as empty. If the exception escaped, it would end
    // the whole detection that awaits this task, and the other three results would be lost.
    co_return std::vector<std::string>{};
  }
}

// The best-ranked row wins, not the first process: with "xray" and "v2rayn" both running the
// answer is "v2rayn", whichever is listed first. Empty when nothing matches.
std::string find_proxy_app(const std::vector<std::string>& names) {
  std::optional<std::size_t> best;
  for (const auto& n : names)
    if (auto row = app_row(n); row && (!best || *row < *best)) best = row;
  return best ? std::string(kAppPatterns[*best].app) : std::string();
}

// Gives "none", "local", "remote" or "pac", and never an empty string. In manual mode one local
// entry among the three decides for "local", even when another points elsewhere; entries with a
// blank host are skipped. Automatic mode without a URL counts as "none".
std::string sys_proxy_kind(const std::optional<platform::DesktopProxy>& p) {
  if (!p) return "none";
  if (p->mode == "manual") {
    bool any = false;
    for (const auto* s : {&p->http, &p->https, &p->socks}) {
      if (text::trim(s->host).empty()) continue;
      if (local_proxy_host(s->host)) return "local";
      any = true;
    }
    return any ? "remote" : "none";
  }
  if (p->mode == "auto" && !text::trim(p->autoconfig_url).empty()) return "pac";
  return "none";
}

// A "remote" or "pac" desktop proxy does not count by itself, while one open proxy port on this
// computer is enough. The answer changes which advice is given and whether a rule is shown.
bool is_proxied(const NetProxy& p) {
  return !p.app.empty() || !p.tun.empty() || p.fake_ip || p.sys_proxy == "local" || !p.ports.empty();
}

// A ladder where the first match decides, so the order of the tests is part of the result. An
// empty string means no advice.
std::string advice_of(const GatewayProbe& g, const Hops& h, bool proxied) {
  std::string tcp_code;
  std::string exit_code;
  for (const auto& hop : h.hops) {
    if (hop.id == "tcp") tcp_code = hop.code;
    if (hop.id == "exit") exit_code = hop.code;
  }
  const bool fake_gw = g.dns_code == "fake_ip" && g.gw_kind == "domain";
  const bool taken = tcp_code == "intercepted" || tcp_code == "default_only";
  // A fake-ip answer for the gateway's name comes before the general rule, because a name that
  // keeps resolving to a fake address needs its own filter entry.
  if (fake_gw && (!h.stuck.empty() || taken)) return "fake_ip_filter";
  // Tested before `stuck`, so a connection taken over by a proxy is reported even when no hop got
  // stuck.
  if (taken) return "proxy_rule";
  if (h.stuck.empty()) return "";
  if (proxied && h.stuck == "dns") return "check_network";
  // With a proxy present, any stuck hop other than DNS is put down to the proxy: stuck at "tls"
  // gives "proxy_rule" here but "blocked" without one.
  if (proxied) return "proxy_rule";
  if (h.stuck == "dns" || h.stuck == "tcp") return "check_network";
  if (h.stuck == "tls") return "blocked";
  if (exit_code == "gateway_unreachable") return "check_network";
  if (exit_code == "exit_unreachable") return "exit_down";
  // Reached when the stuck hop is none of those above and the exit code is neither of the two
  // known ones.
  return "reconnect";
}

std::string rule_kind_of(std::string_view app, std::string_view tun) {
  if (app == "clash" || app == "stash" || app == "mihomo" || app == "flclash" || app == "clash_verge") return "clash";
  if (app == "v2rayn") return "v2rayn";
  if (app == "singbox" || app == "nekoray" || app == "hiddify") return "singbox";
  if (app == "surge" || app == "shadowrocket") return "surge";
  // The program found decides first; the TUN adapter's name is a fallback for when none was found
  // or it has no format of its own. No program with an adapter called "Meta" gives "clash".
  const auto t = text::to_lower_ascii(tun);
  if (t.find("clash") != std::string::npos || t.find("meta") != std::string::npos ||
      t.find("mihomo") != std::string::npos)
    return "clash";
  if (t.find("sing") != std::string::npos) return "singbox";
  return "generic";
}

// Writes a direct rule for the gateway in the syntax of `kind`, using the address, the name or
// both, whichever is given. The caller must have checked `domain`, since it is inserted without
// escaping.
std::string rule_text(std::string_view kind, std::string_view resolved, std::string_view domain, bool fake_ip) {
  std::string cidr;
  // A single host: a colon marks IPv6 and gives /128, otherwise /32.
  if (!resolved.empty()) cidr = fmt::format("{}/{}", resolved, resolved.find(':') != std::string_view::npos ? 128 : 32);
  std::string out;
  auto pieces = [&](std::string_view cidr_piece, std::string_view domain_piece) {
    std::string joined;
    // The patterns arrive as arguments, so fmt cannot check them at compile time and needs
    // runtime(). Each must contain exactly one {}; a literal brace in it would have to be doubled.
    if (!cidr.empty()) joined += fmt::format(fmt::runtime(cidr_piece), cidr);
    if (!domain.empty()) {
      if (!joined.empty()) joined += ", ";
      joined += fmt::format(fmt::runtime(domain_piece), domain);
    }
    return joined;
  };
  if (kind == "clash") {
    out = "rules:\n";
    if (!cidr.empty()) out += fmt::format("  - IP-CIDR,{},DIRECT,no-resolve\n", cidr);
    if (!domain.empty()) out += fmt::format("  - DOMAIN,{},DIRECT\n", domain);
    // The rule above applies to traffic that has already entered the proxy program; this entry
    // keeps the address out of its TUN routes altogether.
    if (!cidr.empty()) out += fmt::format("tun:\n  route-exclude-address:\n    - {}\n", cidr);
    // The filter makes the program answer this name with its real address, which matters only
    // while fake-ip is in use.
    if (!domain.empty() && fake_ip) out += fmt::format("dns:\n  fake-ip-filter:\n    - {}\n", domain);
  } else if (kind == "surge") {
    if (!cidr.empty()) out += fmt::format("IP-CIDR,{},DIRECT,no-resolve\n", cidr);
    if (!domain.empty()) out += fmt::format("DOMAIN,{},DIRECT\n", domain);
  } else if (kind == "v2rayn") {
    out = fmt::format("{{ \"outboundTag\": \"direct\", {} }}\n", pieces("\"ip\": [\"{}\"]", "\"domain\": [\"full:{}\"]"));
  } else if (kind == "singbox") {
    out = fmt::format("{{ {}, \"outbound\": \"direct\" }}\n", pieces("\"ip_cidr\": [\"{}\"]", "\"domain\": [\"{}\"]"));
    if (!cidr.empty()) out += fmt::format("\"route_exclude_address\": [\"{}\"]\n", cidr);
  } else {
    if (!cidr.empty()) out += cidr + "\n";
    if (!domain.empty()) out += std::string(domain) + "\n";
  }
  return out;
}

rt::Task<NetEnv> probe_network_env(Sources src, std::string exit_state, std::optional<ProbeTarget> target,
                                   std::optional<std::string> tun, std::string service_host) {
  using namespace asio::experimental::awaitable_operators;
  // Detection takes a copy of src before run_probes receives the original by move; swapping these
  // two lines would hand detection an emptied one. target is copied because it is read again
  // below.
  auto detect = detect_environment(src, std::move(service_host));
  auto probes = run_probes(std::move(src), std::move(exit_state), target);
  auto both = std::move(detect) && std::move(probes);
  auto [d, g] = co_await std::move(both);

  NetEnv env;
  env.proxy.app = d.app;
  env.proxy.tun = tun.value_or("");
  env.proxy.sys_proxy = d.sys_proxy;
  env.proxy.ports = d.ports;
  // Either sign is enough: the service's name or the gateway's own resolving into the fake range.
  env.proxy.fake_ip = d.fake_ip || g.dns_code == "fake_ip";
  auto h = hops_of(g);
  // Reads the proxy fields, so they must all be filled in by now.
  const bool proxied = is_proxied(env.proxy);
  // Must come before the hops and the stuck hop are moved out of h, both of which it reads.
  env.advice = advice_of(g, h, proxied);
  env.hops = std::move(h.hops);
  env.stuck = std::move(h.stuck);
  env.rule_kind = rule_kind_of(env.proxy.app, env.proxy.tun);
  // A detected proxy gets a rule even when nothing is stuck, so that the user can add it
  // beforehand. Otherwise the rule stays empty.
  if (env.advice == "proxy_rule" || env.advice == "fake_ip_filter" || proxied) {
    std::string domain;
    // A name that fails the check is left out, and the rule then rests on the resolved address
    // alone.
    if (g.gw_kind == "domain" && target && plain_host_name(target->host)) domain = target->host;
    env.rule = rule_text(env.rule_kind, g.resolved, domain, env.proxy.fake_ip);
  }
  env.gw_kind = g.gw_kind;
  // The resolved address if there is one, else the host as configured, else empty when there was
  // no target.
  env.gw = !g.resolved.empty() ? g.resolved : (target ? target->host : std::string());
  co_return env;
}

json::Value to_json(const NetEnv& e) { return json::to_value(e); }

// Overwrites the event's network fields with this probe's result and clears old hops first, so
// that none from an earlier probe remain. Hops are stored by id: were an id to repeat, the later
// code would stay.
void net_event(Event& e, const NetEnv& env) {
  e.gw_kind = env.gw_kind;
  e.proxy_app = env.proxy.app;
  e.sys_proxy = env.proxy.sys_proxy;
  e.fake_ip = env.proxy.fake_ip;
  e.proxy_ports = env.proxy.ports;
  e.hops.clear();
  for (const auto& h : env.hops) e.hops[h.id] = h.code;
  e.stuck = env.stuck;
  // A TUN name the event already carries is kept. Only the one filled in here is cleaned, because
  // adapter names are free text.
  if (e.tun.empty()) e.tun = sanitize_name(env.proxy.tun);
}

// One log line with the hops as id=code pairs and "-" for empty values. The desktop proxy needs no
// dash, as sys_proxy_kind always returns a word. Ports 7890 and 7891 print as "[7890, 7891]", and
// none as "[]".
std::string net_summary(const NetEnv& env) {
  auto dash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  std::string hops;
  for (const auto& h : env.hops) {
    if (!hops.empty()) hops += ' ';
    hops += fmt::format("{}={}", h.id, h.code);
  }
  std::string ports = "[";
  for (std::size_t i = 0; i < env.proxy.ports.size(); ++i) ports += (i ? ", " : "") + std::to_string(env.proxy.ports[i]);
  ports += "]";
  return fmt::format("网络自检：{}；代理软件={} TUN={} 系统代理={} fake-ip={} 端口={}；卡在={} 建议={}", hops,
                     dash(env.proxy.app), dash(env.proxy.tun), env.proxy.sys_proxy, env.proxy.fake_ip ? "true" : "false",
                     ports, dash(env.stuck), dash(env.advice));
}

}  // namespace pexil::diag
