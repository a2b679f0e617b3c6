// The machine route core's configuration document.
#include <asio/ip/address.hpp>

#include "pexil/base/text.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net {

// Puts the other side's port into a copy and then compares whole values, so a difference in the
// listening port alone still counts as the same core. A field added to the struct counts as a
// difference as soon as its operator== compares it.
bool VmCoreParams::same_core(const VmCoreParams& o) const {
  VmCoreParams a = *this;
  a.port = o.port;
  return a == o;
}

// The conditions here mirror those that fill the "pick" selector in build_vm_core_config. Change
// both together, or a route may be offered that the selector does not hold.
std::vector<RouteKind> available_routes(const VmCoreParams& p) {
  std::vector<RouteKind> out{kReality};
  if (p.alt) out.push_back(kRealityAlt);
  if (p.airport && !p.airport->nodes.empty()) out.push_back(kAirport);
  if (p.relay) out.push_back(kExitRelay);
  return out;
}

// The server is the local loopback address, and callers vary the tag, port and detour. The airport
// route without air_ss overwrites "server" afterwards.
Json vless_reality_outbound(std::string_view tag, const VmCoreParams& p, std::uint16_t port,
                            std::optional<std::string_view> detour) {
  Json o = Json::object();
  // Without a detour the key is left out rather than written as null, and the core dials the
  // server directly.
  if (detour) o["detour"] = std::string(*detour);
  o["flow"] = p.flow;
  o["server"] = "127.0.0.1";
  o["server_port"] = port;
  o["tag"] = std::string(tag);
  Json tls = Json::object();
  tls["enabled"] = true;
  tls["reality"] = Json{{"enabled", true}, {"public_key", p.public_key}, {"short_id", p.short_id}};
  tls["server_name"] = p.server_name;
  tls["utls"] = Json{{"enabled", true}, {"fingerprint", p.fingerprint}};
  o["tls"] = std::move(tls);
  o["type"] = "vless";
  o["uuid"] = p.uuid;
  return o;
}

Json public_dns_server(const AirportParams& a, std::string_view tag, std::string_view server) {
  Json o = Json::object();
  o["type"] = "udp";
  o["tag"] = std::string(tag);
  o["server"] = std::string(server);
  if (a.bind_interface) o["bind_interface"] = *a.bind_interface;
  return o;
}

namespace {

struct SockAddr {
  std::string host;  // usual form, IPv6 without brackets
  std::uint16_t port = 0;
};

// Accepts an IPv4 address with a port, or an IPv6 address in brackets with a port. Host names fail
// because the asio parsers take literal addresses only, so the result never needs a lookup of its
// own.
std::optional<SockAddr> parse_socket_addr(std::string_view s) {
  std::error_code ec;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    // The bracket must be followed at once by a colon. Checking the size first keeps the index
    // close + 1 inside the text, and the port then starts at close + 2.
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    auto a = asio::ip::make_address_v6(std::string(s.substr(1, close - 1)), ec);
    auto port = text::parse_port(s.substr(close + 2));
    if (ec || !port) return std::nullopt;
    return SockAddr{a.to_string(), *port};
  }
  // An IPv6 address without brackets gets past this search, but what stands before its last colon
  // is no IPv4 address, so it is refused below.
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = asio::ip::make_address_v4(std::string(s.substr(0, colon)), ec);
  auto port = text::parse_port(s.substr(colon + 1));
  if (ec || !port) return std::nullopt;
  return SockAddr{a.to_string(), *port};
}

}  // namespace

// Takes the private "_pexil_dns" list out of the outbound and uses its first readable entry.
// Returns the tag of the matching server in `servers`, or nothing, in which case the caller falls
// back to "air-dns".
std::optional<std::string> node_dns_servers(Json& outbound, Json& servers,
                                            const std::optional<std::string>& bind_interface) {
  if (!outbound.is_object() || !outbound.contains("_pexil_dns")) return std::nullopt;
  // Copied before the erase, since a reference into the outbound would dangle. The key is erased
  // even when its value is not a list, so it does not reach the core's document.
  Json list = outbound["_pexil_dns"];
  outbound.erase("_pexil_dns");
  if (!list.is_array()) return std::nullopt;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    const std::string& t = item.get_ref<const std::string&>();
    // Finding "://" at index 3 means the scheme has exactly three characters, so the address
    // starts at 3 + 3 = 6.
    if (t.find("://") != 3) continue;
    std::string scheme = t.substr(0, 3);
    if (scheme != "udp" && scheme != "tcp" && scheme != "tls") continue;
    auto addr = parse_socket_addr(std::string_view(t).substr(6));
    if (!addr) continue;
    std::string tag = "air-pdns-" + addr->host;
    // The prefix "air-pdns-" is 9 characters long, so the replacement starts at the first
    // character of the host.
    for (std::size_t i = 9; i < tag.size(); ++i)
      if (tag[i] == '.' || tag[i] == ':') tag[i] = '-';
    // Nodes that name the same host share one server entry, as a second entry with the same tag is
    // not added.
    bool present = false;
    for (const auto& s : servers)
      if (s.is_object() && s.contains("tag") && s["tag"] == tag) present = true;
    if (!present) {
      Json o = Json::object();
      o["type"] = scheme;
      o["tag"] = tag;
      o["server"] = addr->host;
      o["server_port"] = addr->port;
      if (scheme == "tls") o["tls"] = Json{{"enabled", true}, {"insecure", true}};
      if (bind_interface) o["bind_interface"] = *bind_interface;
      servers.push_back(std::move(o));
    }
    return tag;
  }
  return std::nullopt;
}

// Makes a second outbound beside the given one, which stays unchanged. A tag "air-7" becomes
// "air-7-pub", so both can stand in one document.
Json set_domain_resolver(const Json& outbound, std::string_view resolver_tag) {
  Json copy = outbound;
  std::string tag;
  if (outbound.contains("tag") && outbound["tag"].is_string()) tag = outbound["tag"].get<std::string>();
  copy["tag"] = tag + "-pub";
  copy["domain_resolver"] = std::string(resolver_tag);
  return copy;
}

// Collects the outbounds and, in step with them, the names the "pick" selector may choose. Traffic
// enters at the "vm" inbound and leaves through "pick", because the route's final outbound names
// it.
Json build_vm_core_config(const VmCoreParams& p, const CoreController& ctl) {
  Json doc = Json::object();
  Json outbounds = Json::array();
  Json pick = Json::array();
  outbounds.push_back(vless_reality_outbound("reality", p, p.fwd_port, std::nullopt));
  pick.push_back("reality");
  if (p.alt) {
    // Port 443 on the loopback address is dialled through "alt-ss", so it is reached from the far
    // end of that Shadowsocks hop and not on this machine.
    outbounds.push_back(vless_reality_outbound("reality-alt", p, 443, "alt-ss"));
    outbounds.push_back(Json{{"type", "shadowsocks"},
                             {"tag", "alt-ss"},
                             {"server", "127.0.0.1"},
                             {"server_port", p.alt->port},
                             {"method", "2022-blake3-aes-128-gcm"},
                             {"password", p.alt->key},
                             {"network", "tcp"}});
    pick.push_back("reality-alt");
  }
  if (p.airport && !p.airport->nodes.empty()) {
    const auto& a = *p.airport;
    // With air_ss the path has three layers: "airport" runs through "air-ss", which runs through
    // "air". Otherwise "airport" dials a.server and a.port through "air" directly.
    if (a.air_ss) {
      outbounds.push_back(vless_reality_outbound("airport", p, 443, "air-ss"));
      outbounds.push_back(Json{{"type", "shadowsocks"},
                               {"tag", "air-ss"},
                               {"server", a.air_ss->server},
                               {"server_port", a.air_ss->port},
                               {"method", "2022-blake3-aes-128-gcm"},
                               {"password", a.air_ss->password},
                               {"network", "tcp"},
                               {"detour", "air"}});
    } else {
      Json o = vless_reality_outbound("airport", p, a.port, "air");
      o["server"] = a.server;
      outbounds.push_back(std::move(o));
    }
    Json servers = Json::array();
    servers.push_back(public_dns_server(a, "air-dns", kPublicDns1));
    servers.push_back(public_dns_server(a, "air-dns2", kPublicDns2));
    Json members = Json::array();
    for (const auto& node : a.nodes) {
      if (!node.outbound.is_object()) continue;
      Json o = node.outbound;
      // The tag is built from the node's id, so 7 gives "air-7". Ids must differ, or two outbounds
      // would share a tag.
      std::string tag = "air-" + std::to_string(node.id);
      o["tag"] = tag;
      // A detour carried in from the node's own settings could name an outbound that this document
      // does not contain.
      o.erase("detour");
      // Must run before the twin is copied from `o`, so that the private key is gone from both. It
      // may also append to `servers`.
      auto dns = node_dns_servers(o, servers, a.bind_interface);
      o["domain_resolver"] = dns ? *dns : std::string("air-dns");
      if (a.bind_interface) o["bind_interface"] = *a.bind_interface;
      members.push_back(tag);
      if (!dns) {
        outbounds.push_back(std::move(o));
      } else {
        // A node with its own DNS server is entered twice, once with that server and once with the
        // public one, so the group can still use it if one of the two lookups fails.
        Json twin = set_domain_resolver(o, "air-dns");
        // Read before the twin is moved into the outbounds, which would leave it without its tag.
        members.push_back(twin["tag"]);
        outbounds.push_back(std::move(o));
        outbounds.push_back(std::move(twin));
      }
    }
    outbounds.push_back(Json{{"type", "urltest"},
                             {"tag", "air"},
                             {"outbounds", std::move(members)},
                             {"url", std::string(CONNECTIVITY_TEST_URL)},
                             {"interval", "5m"},
                             {"tolerance", 50},
                             {"interrupt_exist_connections", false}});
    // Written after the loop because nodes add their own servers to the list. Without an airport
    // the document has no "dns" part.
    doc["dns"] = Json{{"servers", std::move(servers)}, {"strategy", "ipv4_only"}};
    pick.push_back("airport");
  }
  if (p.relay) {
    outbounds.push_back(Json{{"type", "socks"},
                             {"tag", "exit-relay"},
                             {"server", "127.0.0.1"},
                             {"server_port", p.relay->port},
                             {"version", "5"},
                             {"username", p.relay->username},
                             {"password", p.relay->password},
                             {"network", "tcp"}});
    pick.push_back("exit-relay");
  }
  // The default "reality" is pushed unconditionally above, so it exists in every document.
  // Changing the choice cuts running connections, whereas the "air" group leaves them open when
  // its test picks another node.
  outbounds.push_back(Json{{"type", "selector"},
                           {"tag", "pick"},
                           {"outbounds", std::move(pick)},
                           {"default", "reality"},
                           {"interrupt_exist_connections", true}});
  // This is the controller that controller_request talks to, so the port and secret must be those
  // later handed to spawn_core, select_route and probe_delay.
  doc["experimental"] = Json{
      {"clash_api", Json{{"external_controller", "127.0.0.1:" + std::to_string(ctl.port)}, {"secret", ctl.secret}}}};
  doc["inbounds"] = Json::array({Json{{"listen", "127.0.0.1"},
                                      {"listen_port", p.port},
                                      {"method", p.core_aead ? "aes-128-gcm" : "2022-blake3-aes-128-gcm"},
                                      {"network", "tcp"},
                                      {"password", p.core_key},
                                      {"tag", "vm"},
                                      {"type", "shadowsocks"}}});
  doc["log"] = Json{{"level", "warn"}, {"timestamp", false}};
  doc["outbounds"] = std::move(outbounds);
  doc["route"] = Json{{"final", "pick"}};
  return doc;
}

}  // namespace pexil::net
