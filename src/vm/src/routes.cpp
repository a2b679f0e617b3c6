/*
 * Decides which upstream servers a machine's traffic can be forwarded to and builds the key/value
 * lists that describe its connection. gateway_upstreams and alt_upstreams filter the servers of a
 * NetConfig and give either a non-empty list or nullopt. That answer decides whether
 * build_reality_props points the machine at the host's forwarder or at the gateway itself.
 * build_ss_props then takes such a list as its base and swaps only the connection keys. Optional
 * values such as DNS, seed and URLs are left out when their check fails, without failing the whole
 * list.
 */
#include "pexil/vm/routes.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <tuple>

#include "pexil/base/text.hpp"

namespace pexil::vm {

namespace {

bool dotted_ipv4(std::string_view s) {
  if (s.empty() || s.size() > 15) return false;
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(s).c_str(), &a) == 1;
}

bool blank(const std::optional<std::string>& s) { return !s || text::trim_unicode(*s).empty(); }

bool dns_ok(std::string_view s) {
  if (s.empty() || s.size() > 16) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

bool seed_ok(std::string_view s) {
  // Exactly 64 lowercase hex digits; uppercase is refused, not converted.
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_connection_key(std::string_view k) {
  // The keys that say how to connect. build_ss_props drops them from its base list, so a new
  // connection key has to be added here too, or its old value would be carried into the other
  // route.
  static constexpr std::array<std::string_view, 9> keys{key::kProtocol, key::kHost,      key::kPort,
                                                        key::kUuid,     key::kFlow,      key::kSni,
                                                        key::kPublicKey, key::kShortId, key::kFingerprint};
  for (auto c : keys)
    if (c == k) return true;
  return false;
}

}  // namespace

bool has_code(std::string_view t, std::string_view code) {
  // The '|' must follow at once: "NO_QUOTA|text" matches NO_QUOTA, while "NO_QUOTA_X|text" and a
  // bare "NO_QUOTA" do not.
  return !code.empty() && t.size() > code.size() && t.starts_with(code) && t[code.size()] == '|';
}

Result<api::DeviceReply> check_device_reply(Result<api::DeviceReply> r) {
  if (r) return r;
  // Errors with these codes pass through unchanged, so callers can still tell them apart; the rest
  // are given the code DEVICE with their message kept.
  static constexpr std::array<std::string_view, 5> pass{"NO_QUOTA", "UNAUTHORIZED", "NO_EXIT_IP",
                                                        "SUBSCRIPTION_EXPIRED", "CLIENT_TOO_OLD"};
  for (auto c : pass)
    if (has_code(r.error().text(), c)) return r;
  return fail_coded("DEVICE", r.error().message());
}

// kNatHost is the address under which machines reach the host's forwarder, so it cannot be an
// upstream of that forwarder.
bool gateway_usable(const api::Gateway& g) { return text::trim_unicode(g.host) != kNatHost && g.port != 0; }

bool alt_server_usable(const api::AltServer& s) {
  const auto h = text::trim_unicode(s.host);
  return h != kNatHost && !h.empty() && s.port != 0;
}

Upstream make_upstream(std::string_view host, std::uint16_t port, const std::optional<std::string>& ip) {
  Upstream u;
  u.host = std::string(text::trim_unicode(host));
  u.port = port;
  if (ip) {
    const auto t = text::trim_unicode(*ip);
    // A missing or malformed ip is no error: addr stays at its default and the host name is still
    // there.
    if (dotted_ipv4(t)) u.addr = std::string(t);
  }
  return u;
}

std::optional<std::vector<Upstream>> gateway_upstreams(const std::vector<api::Gateway>& gateways) {
  if (gateways.empty()) return std::nullopt;
  // The first gateway decides for the whole list: when it names kNatHost there is no forwarding,
  // even if later entries are usable.
  if (text::trim_unicode(gateways.front().host) == kNatHost) return std::nullopt;
  std::vector<Upstream> out;
  for (const auto& g : gateways)
    if (gateway_usable(g)) out.push_back(make_upstream(g.host, g.port, g.ip));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Upstream>> alt_upstreams(const api::NetConfig& c) {
  // The alternative servers depend on the main ones: without a usable gateway list they are not
  // offered either.
  if (!gateway_upstreams(c.servers)) return std::nullopt;
  if (!c.alt || c.alt->key.empty() || c.alt->servers.empty()) return std::nullopt;
  std::vector<Upstream> out;
  for (const auto& s : c.alt->servers)
    if (alt_server_usable(s)) out.push_back(make_upstream(s.host, s.port, s.ip));
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::vector<Upstream>> relay_upstreams(const std::optional<api::ExitRelay>& r) {
  if (!r) return std::nullopt;
  return std::vector<Upstream>{make_upstream(r->host, r->port, std::nullopt)};
}

std::vector<std::string> route_kinds(const api::NetConfig& c) {
  // "reality" is present whatever the config holds, and the order is fixed: a config with an
  // airport and an exit relay but no alternative servers gives reality, airport, exit-relay.
  std::vector<std::string> out{"reality"};
  if (alt_upstreams(c) && c.alt->method == "2022-blake3-aes-128-gcm") out.emplace_back("reality-alt");
  if (!c.airport.empty()) out.emplace_back("airport");
  if (c.exit_relay) out.emplace_back("exit-relay");
  return out;
}

std::optional<std::string> first_gateway_sni(const api::Gateway* g) {
  if (!g) return std::nullopt;
  return std::string(text::trim_unicode(g->sni));
}

std::optional<std::string> first_gateway_host(const api::Gateway* g) {
  if (!g) return std::nullopt;
  return std::string(text::trim_unicode(g->host));
}

std::optional<std::string> first_gateway_region(const api::Gateway* g) {
  if (!g || !g->region) return std::nullopt;
  const auto t = text::trim_unicode(*g->region);
  // 32 characters, not bytes: never split a character.
  std::string out;
  std::size_t i = 0, n = 0;
  while (i < t.size() && n < 32) {
    char32_t cp = 0;
    auto len = text::decode_utf8(t, i, cp);
    // A position that does not decode is taken as one character of one byte, so the loop moves
    // forward on malformed text too.
    if (len == 0) len = 1;
    out.append(t.substr(i, len));
    i += len;
    ++n;
  }
  return out;
}

void record_forwarder(std::vector<app::VmEntry>& vms, std::string_view id, std::uint16_t port,
                      const std::vector<Upstream>& upstreams, bool ready) {
  // Changes the first entry with this id, replacing its upstream list rather than adding to it. An
  // unknown id changes nothing.
  for (auto& v : vms) {
    if (v.id != id) continue;
    v.fwd_port = port;
    v.fwd_upstreams.clear();
    for (const auto& u : upstreams) v.fwd_upstreams.push_back(u.display());
    v.fwd_ready = ready;
    return;
  }
}

bool host_core_disabled() {
  const char* v = std::getenv("PEXIL_HOST_CORE");
  // Only "off" disables, in any ASCII case and with blanks around it, so " OFF " counts. Unset or
  // malformed text leaves the host core on.
  if (!v || !text::valid_utf8(v)) return false;
  return text::to_lower_ascii(text::trim_unicode(v)) == "off";
}

bool https_url_ok(std::string_view s) {
  if (s.size() < 9 || s.size() > 500 || !s.starts_with("https://")) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 33 || u > 126) return false;
    if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`') return false;
  }
  return true;
}

std::string cut_text(std::string_view s, std::size_t limit, std::string_view ending) {
  if (s.size() <= limit) return std::string(s);
  // Steps back over UTF-8 continuation bytes so the cut falls between characters: with two
  // three-byte characters and a limit of 4, s[4] is a continuation byte, s[3] starts a character,
  // and 3 bytes remain. The ending is added on top of the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + std::string(ending);
}

Result<PropList> build_reality_props(const api::NetConfig& c, std::string_view credential, bool forwarder_running,
                                     std::uint16_t forwarder_port) {
  if (c.protocol != "vless-reality")
    return fail_coded("CLIENT_TOO_OLD", "服务器使用了新的线路协议（" + c.protocol + "），请更新客户端");
  if (c.servers.empty()) return fail_coded("DEVICE", "服务器没有返回线路");
  const auto& g = c.servers.front();
  std::string host = g.host;
  std::uint16_t port = g.port;
  // The same test that yields the forwarder's upstreams. If there are some, the machine gets the
  // host's address and the forwarder's port, so the forwarder must already be running; otherwise
  // the gateway's own host and port stand.
  if (gateway_upstreams(c.servers)) {
    if (!forwarder_running || forwarder_port == 0) return fail_coded("FORWARDER", "入口转发器没有启动，没有下发线路");
    host = std::string(kNatHost);
    port = forwarder_port;
  }
  PropList l;
  auto add = [&](std::string_view k, std::string v) { l.emplace_back(std::string(k), std::move(v)); };
  add(key::kProtocol, "vless-reality");
  add(key::kHost, host);
  add(key::kPort, std::to_string(port));
  add(key::kUuid, std::string(credential));
  add(key::kFlow, g.flow);
  add(key::kSni, g.sni);
  add(key::kPublicKey, g.public_key);
  add(key::kShortId, g.short_id);
  add(key::kFingerprint, g.fingerprint);
  // Sent with every list built here, whatever the config says.
  add(key::kKillSwitch, "1");
  if (!blank(c.exit.timezone)) add(key::kTimezone, *c.exit.timezone);
  if (!blank(c.exit.locale)) add(key::kLocale, *c.exit.locale);
  if (c.exit.dns) {
    const auto d = text::trim_unicode(*c.exit.dns);
    if (dns_ok(d)) add(key::kDns, std::string(d));
  }
  if (c.profile_seed && seed_ok(*c.profile_seed)) add(key::kProfileSeed, *c.profile_seed);
  if (c.wallpaper_url) {
    const auto u = text::trim_unicode(*c.wallpaper_url);
    if (!u.empty() && https_url_ok(u)) add(key::kWallpaperUrl, std::string(u));
  }
  if (c.sso_url) {
    const auto u = text::trim_unicode(*c.sso_url);
    // Unlike the wallpaper URL, this one travels as base64, so the reader has to decode it.
    if (!u.empty() && https_url_ok(u)) add(key::kSsoUrl, base64_encode(u));
  }
  if (c.root_enabled) add(key::kRoot, "1");
  return l;
}

PropList build_notice_props(std::string_view country, const std::vector<api::Announcement>& announcements) {
  PropList l;
  // "us" becomes "US"; a value of another length or with a non-letter adds no property.
  if (country.size() == 2 && ascii_letter(country[0]) && ascii_letter(country[1]))
    l.emplace_back(std::string(key::kExitCountry), text::to_upper_ascii(country));
  const api::Announcement* pick = nullptr;
  // The lower tuple wins and false sorts before true, so a personal notice beats a general one and
  // a warning beats other levels only within the same group: personal non-warning (false, true)
  // comes before general warning (true, false). The strict comparison below keeps the earlier of
  // two equals.
  auto rank = [](const api::Announcement& a) { return std::tuple(!a.personal, a.level != "warning"); };
  for (const auto& a : announcements) {
    if (a.audience != "vm") continue;
    if (!pick || rank(a) < rank(*pick)) pick = &a;
  }
  if (pick) {
    const auto title = text::trim_unicode(pick->title);
    if (!title.empty()) {
      l.emplace_back(std::string(key::kNoticeTitle), base64_encode(cut_text(title, 150, "")));
      // An empty body still gets its key with an empty value, so title and body keys come as a
      // pair. The limits of 150 and 600 bytes apply before base64 makes the text longer.
      const auto body = text::trim_unicode(pick->body);
      l.emplace_back(std::string(key::kNoticeBody),
                     body.empty() ? std::string() : base64_encode(cut_text(body, 600, "……完整内容见客户端")));
    }
  }
  return l;
}

PropList build_ss_props(const PropList& base, std::uint16_t core_port, std::string_view k, std::string_view method) {
  // The new connection keys come first, then whatever in base is not a connection key, such as
  // time zone, DNS and the kill switch, so these settings stay the same on both routes.
  PropList l{{std::string(key::kProtocol), "ss-host"},
             {std::string(key::kHost), std::string(kNatHost)},
             {std::string(key::kPort), std::to_string(core_port)},
             {std::string(key::kSsMethod), std::string(method)},
             {std::string(key::kSsKey), std::string(k)}};
  for (const auto& p : base)
    if (!is_connection_key(p.first)) l.push_back(p);
  return l;
}

}  // namespace pexil::vm
