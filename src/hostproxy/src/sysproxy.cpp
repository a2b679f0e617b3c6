// The system proxy and the user's proxy variables.
#include "pexil/hostproxy/sysproxy.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pexil/base/log.hpp"
#include "pexil/base/text.hpp"

namespace pexil::hostproxy {

namespace {

// Names the snapshot's one service entry; put_back_snapshot finds it again by this text, so
// changing it orphans snapshots already saved.
constexpr std::string_view kDesktopService = "org.gnome.system.proxy";
constexpr std::string_view kNoProxyValue = "localhost,127.0.0.1,::1";
// Both spellings are set because programs differ in which one they read.
constexpr const char* kProxyVars[] = {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy"};
constexpr const char* kNoProxyVars[] = {"NO_PROXY", "no_proxy"};
// The snapshot's entry for the HTTP proxy's login switch (its user and password stay where
// the desktop keeps them; they never go into hostproxy.json).
constexpr std::string_view kAuthKind = "http-auth";

// Setting and clearing the variables both use this text; if the two differed, clearing would no
// longer recognise our values.
std::string own_value(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: "::1"
// with 8080 gives "[::1]:8080".
std::string host_text(const platform::ProxyHost& h) {
  const bool v6 = h.host.find(':') != std::string::npos;
  return v6 ? fmt::format("[{}]:{}", h.host, h.port) : fmt::format("{}:{}", h.host, h.port);
}

// "h:p" when every proxy set is the same one, else "http=h:p;https=h:p;socks=h:p".
std::string manual_address(const platform::DesktopProxy& d) {
  std::vector<std::pair<const char*, const platform::ProxyHost*>> set;
  for (auto [k, h] : {std::pair{"http", &d.http}, std::pair{"https", &d.https}, std::pair{"socks", &d.socks}})
    if (!h->host.empty()) set.emplace_back(k, h);
  if (set.empty()) return "";
  // The short form needs all three set. With only http and https on the same host, the result is
  // still "http=h:p;https=h:p".
  if (set.size() == 3 && d.http == d.https && d.https == d.socks) return host_text(d.http);
  std::string out;
  for (auto& [k, h] : set) {
    if (!out.empty()) out += ";";
    out += fmt::format("{}={}", k, host_text(*h));
  }
  return out;
}

bool iequal(std::string_view a, std::string_view b) { return text::to_lower_ascii(a) == text::to_lower_ascii(b); }

// Replaces the first entry of that name in place, or appends one, so the other variables keep
// their order.
void set_var(platform::EnvAssignments& vars, std::string_view name, std::string value) {
  for (auto& [k, v] : vars)
    if (k == name) {
      v = std::move(value);
      return;
    }
  vars.emplace_back(std::string(name), std::move(value));
}

}  // namespace

const std::vector<std::string>& own_bypass_list() {
  static const std::vector<std::string> list = {"localhost", "127.0.0.0/8",  "::1",     "10.0.0.0/8",
                                                "172.16.0.0/12", "192.168.0.0/16", "*.local"};
  return list;
}

std::optional<platform::DesktopProxy> read_system_proxy() { return platform::read_desktop_proxy(); }

// Settings that could not be read give the default view. The address is filled in even when the
// mode is not manual, because the desktop keeps hosts that are not in force; enabled tells the two
// apart.
SystemProxyView view_of(const std::optional<platform::DesktopProxy>& d) {
  SystemProxyView v;
  if (!d) return v;
  if (d->mode == "auto") {
    v.address = d->autoconfig_url.empty() ? "auto" : d->autoconfig_url;
    v.enabled = true;
    v.pac = true;
    return v;
  }
  v.address = manual_address(*d);
  v.enabled = d->mode == "manual" && !v.address.empty();
  v.http = d->http;
  v.https = d->https;
  return v;
}

SystemProxyView current_system_proxy() { return view_of(read_system_proxy()); }

// Both http and https must point at our port; socks is not compared. A PAC setup never counts as
// ours.
bool is_own_proxy(const SystemProxyView& view, std::uint16_t port) {
  const platform::ProxyHost own{"127.0.0.1", port};
  return view.enabled && !view.pac && view.http == own && view.https == own;
}

Status set_system_proxy(std::uint16_t port) {
  auto now = read_system_proxy();
  if (!now) return fail("改不了系统代理设置（读不了桌面的代理设置）");
  // Starts from the present settings so that fields not set here, such as the autoconfig URL,
  // survive the write.
  platform::DesktopProxy want = *now;
  want.mode = "manual";
  want.http = want.https = want.socks = platform::ProxyHost{"127.0.0.1", port};
  want.ignore_hosts = own_bypass_list();
  // The client's listener asks for no login: the user's proxy credentials must not go to it.
  want.use_authentication = false;
  if (auto st = platform::write_desktop_proxy(want); !st) return fail(Error("改不了系统代理设置", st.error()));
  return {};
}

// Blanks each entry that points at our port and leaves the rest. If only socks belonged to another
// program, the mode stays manual with socks alone; if nothing is left, it becomes "none".
std::optional<platform::DesktopProxy> without_own(std::optional<platform::DesktopProxy> d, std::uint16_t port) {
  if (!d) return d;
  const platform::ProxyHost own{"127.0.0.1", port};
  for (auto* h : {&d->http, &d->https, &d->socks})
    if (*h == own) *h = {};
  if (d->mode == "manual" && d->http.host.empty() && d->https.host.empty() && d->socks.host.empty()) d->mode = "none";
  return d;
}

// Stores the settings twice: as flat fields and as one service entry with each host by itself.
// put_back_snapshot takes the mode and PAC address from the flat fields and the hosts, bypass list
// and login switch from the entry.
Saved snapshot_of(const std::optional<platform::DesktopProxy>& d) {
  Saved s;
  if (!d) return s;
  s.enable = d->mode == "manual" ? 1u : 0u;
  s.server = manual_address(*d);
  std::string bypass;
  for (const auto& h : d->ignore_hosts) bypass += (bypass.empty() ? "" : ";") + h;
  s.bypass = bypass;
  // Set even when the URL is empty, since its presence alone is what brings the mode back as
  // "auto".
  if (d->mode == "auto") s.pac = d->autoconfig_url;
  MacSvc svc;
  svc.name = std::string(kDesktopService);
  // Hosts are recorded even when not in force, so restoring a "none" mode also brings back the
  // addresses the user had stored.
  for (auto [k, h] : {std::pair{"http", &d->http}, std::pair{"https", &d->https}, std::pair{"socks", &d->socks}})
    svc.kinds.emplace_back(k, d->mode == "manual" && !h->host.empty(), h->host, std::to_string(h->port));
  svc.kinds.emplace_back(std::string(kAuthKind), d->use_authentication, "", "");
  svc.bypass = d->ignore_hosts;
  s.mac.push_back(std::move(svc));
  return s;
}

Saved read_saved_snapshot() { return snapshot_of(read_system_proxy()); }

Status put_back_snapshot(const Saved& saved) {
  auto svc = std::find_if(saved.mac.begin(), saved.mac.end(), [](const MacSvc& m) { return m.name == kDesktopService; });
  // Without our service entry there are no separate hosts to write, so the desktop's proxy
  // settings are reset instead.
  if (svc == saved.mac.end()) return platform::reset_desktop_proxy();
  auto now = read_system_proxy();
  if (!now) return fail("读不了桌面的代理设置");
  platform::DesktopProxy want = *now;
  // A PAC address takes precedence over the enable flag.
  want.mode = saved.pac ? "auto" : saved.enable == 1u ? "manual" : "none";
  if (saved.pac) want.autoconfig_url = *saved.pac;
  want.ignore_hosts = svc->bypass;
  for (const auto& [kind, in_force, host, port_text] : svc->kinds) {
    auto port = text::parse_port(port_text);
    // The login entry has an empty port text, which does not parse and becomes 0; only its flag is
    // used.
    platform::ProxyHost h{host, port.value_or(0)};
    if (kind == kAuthKind) want.use_authentication = in_force;
    else if (kind == "http") want.http = h;
    else if (kind == "https") want.https = h;
    else if (kind == "socks") want.socks = h;
  }
  return platform::write_desktop_proxy(want);
}

// Runs inside update_settings_if, so the desktop and the settings file change under one settings
// lock, and nothing called here may save settings itself. The snapshot is written back only while
// the desktop still points at our port.
void restore_system_proxy() {
  (void)update_settings_if([](HostProxySettings& s) {
    // Taken from the settings, this port decides both whether the desktop's proxy is ours and
    // which variables are removed.
    const std::uint16_t port = effective_port(s);
    if (!s.saved) {
      // The client's own setting with nothing to put back (a snapshot lost before, a start
      // that found it set): the desktop must not stay on a port nobody listens on.
      const auto now = read_system_proxy();
      if (now && is_own_proxy(view_of(now), port)) {
        platform::DesktopProxy off = *now;
        off.mode = "none";
        if (auto st = platform::write_desktop_proxy(off); !st)
          log::warn("proxy", "系统代理没能关掉：" + st.error().chain());
        else
          log::info("proxy", "系统代理还指着本程序、又没有开启前的设置可改回：已关掉系统代理");
      }
      // No snapshot and no variables leave nothing to change in the file, so the write is skipped.
      if (!s.env_set) return false;
    } else if (is_own_proxy(current_system_proxy(), port)) {
      // Kept until it is written back: a desktop that cannot take it now (its settings
      // service gone at logout) gets it at the next restore.
      if (auto st = put_back_snapshot(*s.saved); !st) {
        log::warn("proxy", "系统代理没能改回开启前的设置，下次再试：" + st.error().chain());
      } else {
        s.saved.reset();
        log::info("proxy", "系统代理已改回开启前的设置");
      }
    } else {
      s.saved.reset();  // changed by someone else since: theirs stays
    }
    if (s.env_set) {
      (void)clear_user_proxy_env(port);
      s.env_set = false;
    }
    return true;
  });
}

bool set_user_proxy_env(std::uint16_t port) {
  auto vars = platform::read_session_env_file();
  if (!vars) return false;
  const std::string v = own_value(port);
  for (const char* n : kProxyVars) set_var(*vars, n, v);
  for (const char* n : kNoProxyVars) {
    // A bypass list the session already has is kept; ours fills in only where none is set.
    auto have = platform::session_env_value(n);
    if (!have || have->empty()) set_var(*vars, n, std::string(kNoProxyValue));
  }
  return platform::write_session_env_file(*vars).has_value();
}

// Removes only variables that still hold exactly what we set, ignoring case. An HTTP_PROXY on
// another port or a NO_PROXY with one more host stays.
bool clear_user_proxy_env(std::uint16_t port) {
  auto vars = platform::read_session_env_file();
  if (!vars) return false;
  const std::string v = own_value(port);
  std::erase_if(*vars, [&](const auto& kv) {
    for (const char* n : kProxyVars)
      if (kv.first == n && iequal(kv.second, v)) return true;
    for (const char* n : kNoProxyVars)
      if (kv.first == n && iequal(kv.second, kNoProxyValue)) return true;
    return false;
  });
  return platform::write_session_env_file(*vars).has_value();
}

}  // namespace pexil::hostproxy
