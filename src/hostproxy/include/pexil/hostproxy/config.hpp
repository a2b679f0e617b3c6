#pragma once
// The proxy core's documents for the host proxy: the system-proxy take's (a mixed inbound on
// 127.0.0.1, one outbound per node with its public-DNS twin, the automatic group "auto" and
// the user's selector "proxy", rules with the user's domains merged in, the controller) and
// the TUN take's, made from it. Documents are sorted maps when written (net::dump_sorted).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/records.hpp"
#include "pexil/app/state.hpp"
#include "pexil/hostproxy/settings.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::hostproxy {

using Json = net::Json;

// The TUN take's device, as its document names it, and the IPv6 address it gives it.
inline constexpr std::string_view kTunDevice = "PEXIL";
inline constexpr std::string_view kTunIpv6Address = "fdfe:dcba:9876::1/126";

// "global" and "direct" as they are; anything else (the empty text, "Global") is "rule".
std::string mode_name(std::string_view mode);
// The core's spelling: "Global", "Direct" or "Rule".
std::string clash_mode_name(std::string_view mode);
// A pick as a node id: an optional sign and decimal digits within 64 bits; none otherwise.
std::optional<std::int64_t> parse_pick(std::string_view pick);
// The 64 domain suffixes of mainland-China services that go direct, in order.
const std::vector<std::string>& builtin_direct();
// A user rule's domain as a rule may hold it: 1 to 253 bytes of lower-case letters, digits,
// "-" and ".", no empty label, no leading or trailing ".".
bool valid_rule_domain(std::string_view domain);
// What the user typed for a rule (a name, or a web address with scheme, port, path) as the
// domain a rule holds; none when it does not make one.
std::optional<std::string> normalize_rule_domain(std::string_view typed);
// The rules as the user gave them, normalised, first of each domain kept, at most 500;
// "HP_BAD_DOMAIN|<domain as typed>" for the first that does not make a domain.
Result<std::vector<UserRule>> normalize_rules(const std::vector<UserRule>& typed);
// The first stored rule whose domain is malformed, refused with a coded error.
Status check_user_rules(const std::vector<UserRule>& rules);

Json with_bind_interface(Json object, const std::optional<std::string>& iface);
Json udp_dns_server(std::string_view tag, std::string_view address, const std::optional<std::string>& iface);

Json build_proxy_config(const std::vector<api::AirportNode>& nodes, const std::vector<std::string>& block_domains,
                        std::uint16_t port, const net::CoreController& ctl, const std::optional<std::string>& iface,
                        const HostProxySettings& settings);

// The client's own program, the core and the hypervisor's processes, whose traffic the TUN
// device never takes.
std::vector<std::string> own_process_names();
// An upstream address ("user@host:port", white space around it ignored) as its host and port:
// the part after the last "@", split at the last ":"; none without a port 1-65535 or a host.
std::optional<std::pair<std::string, std::uint16_t>> strip_userinfo(std::string_view address);
// The host names of the machines' routes (gateway entries, alternative servers, exit relays)
// that the TUN take always resolves through the public DNS server: trimmed, without trailing
// dots, lower case, in order; IP literals, empty and repeated names left out.
std::vector<std::string> local_host_names(const app::State& state);
void build_tun_config(Json& doc, const std::vector<std::string>& own_names, const std::vector<std::string>& local_hosts,
                      const HostProxySettings& settings, bool ipv6);

}  // namespace pexil::hostproxy
