#pragma once
// Another program's TUN-type adapter that holds this computer's default route (a proxy or
// VPN in TUN mode). Linux: the kernel's IPv4 routes of every table (policy routing included)
// to 0.0.0.0/0 and to the halves 0.0.0.0/1 and 128.0.0.0/1, with which such programs
// override the default, and the devices a route lookup for public addresses leaves by; an
// adapter counts when it is up and its name or its kind marks a tunnel.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexil::platform::tun {

// Names of the programs and drivers that make such adapters, matched anywhere in the name,
// ignoring case: Wintun, TUN, TAP, Clash, Meta, sing-box, Mihomo, V2Ray, Xray, WireGuard.
bool tun_like_name(std::string_view name);

// What the system says of one adapter.
struct AdapterFacts {
  bool up = false;
  bool tunnel_kind = false;  // a tun/tap device, or a layer-3 tunnel without a link address
};

// What the kernel's routes say about the way out.
struct RouteFacts {
  struct Route {
    std::string iface;
    std::uint32_t table = 0;
    std::uint32_t metric = 0;
  };
  std::vector<Route> defaults;       // routes to 0.0.0.0/0, 0.0.0.0/1 or 128.0.0.0/1, any table
  std::vector<std::string> lookups;  // the devices lookups for public addresses leave by
};

// The first lookup device that is up and TUN-like (what the kernel uses now), else the
// adapter of the lowest-metric such default route that is.
std::optional<std::string> tun_adapter_in_routes(const RouteFacts& routes,
                                                 const std::function<AdapterFacts(const std::string&)>& facts);
// This computer's routes, read through rtnetlink; empty when they cannot be read. Blocking.
RouteFacts read_routes();

// That adapter on this computer, or none. Blocking.
std::optional<std::string> default_routes();

}  // namespace pexil::platform::tun
