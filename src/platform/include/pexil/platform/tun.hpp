#pragma once
// Another program's TUN-type adapter that holds this computer's default route (a proxy or
// VPN in TUN mode). Linux: the IPv4 default routes of /proc/net/route; an adapter counts
// when it is up and its name or its kind marks a tunnel.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pexil::tun {

// Names of the programs and drivers that make such adapters, matched anywhere in the name,
// ignoring case: Wintun, TUN, TAP, Clash, Meta, sing-box, Mihomo, V2Ray, Xray, WireGuard.
bool tun_like_name(std::string_view name);

// What the system says of one adapter.
struct AdapterFacts {
  bool up = false;
  bool tunnel_kind = false;  // a tun/tap device, or a layer-3 tunnel without a link address
};

// The adapter of the lowest-metric default route (destination and mask 0, route up) in the
// text of /proc/net/route that is up and either has a TUN-like name or is of a tunnel kind.
std::optional<std::string> tun_adapter_in_routes(std::string_view route_table,
                                                 const std::function<AdapterFacts(const std::string&)>& facts);

// That adapter on this computer, or none. Blocking.
std::optional<std::string> default_routes();

}  // namespace pexil::tun
