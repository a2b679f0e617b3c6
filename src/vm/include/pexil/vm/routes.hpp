#pragma once
// The service's network configuration turned into the property list for the machine's
// agent, and the choice of servers for the machine, the entry forwarder and the check.
// Pure functions; the boot sequence decides when they run.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/records.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/vm/guest.hpp"

namespace pexil::vm {

// The host as a machine sees it through VirtualBox NAT.
inline constexpr std::string_view kNatHost = "10.0.2.2";

// One server for the entry forwarder, the gateway check or the machine: the forwarder's
// own type, so its lists are built here and used there unchanged.
using Upstream = net::Upstream;

// The text begins with `code` followed at once by "|".
bool has_code(std::string_view text, std::string_view code);
// Registration result: success passes; a failure carrying NO_QUOTA, UNAUTHORIZED,
// NO_EXIT_IP, SUBSCRIPTION_EXPIRED or CLIENT_TOO_OLD passes unchanged; anything else
// becomes "DEVICE|<its message>".
Result<api::DeviceReply> check_device_reply(Result<api::DeviceReply> r);

bool gateway_usable(const api::Gateway& g);
bool alt_server_usable(const api::AltServer& s);
Upstream make_upstream(std::string_view host, std::uint16_t port, const std::optional<std::string>& ip);
std::optional<std::vector<Upstream>> gateway_upstreams(const std::vector<api::Gateway>& gateways);
std::optional<std::vector<Upstream>> alt_upstreams(const api::NetConfig& c);
std::optional<std::vector<Upstream>> relay_upstreams(const std::optional<api::ExitRelay>& r);
std::vector<std::string> route_kinds(const api::NetConfig& c);

std::optional<std::string> first_gateway_sni(const api::Gateway* g);
std::optional<std::string> first_gateway_host(const api::Gateway* g);
std::optional<std::string> first_gateway_region(const api::Gateway* g);

// Sets the forwarder fields of the machine with this id; an unknown id changes nothing.
void record_forwarder(std::vector<app::VmEntry>& vms, std::string_view id, std::uint16_t port,
                      const std::vector<Upstream>& upstreams, bool ready);

// PEXIL_HOST_CORE, trimmed, equals "off" in any case.
bool host_core_disabled();

bool https_url_ok(std::string_view s);
// Unchanged when within `limit` bytes; else cut at the last UTF-8 boundary at or below
// `limit`, followed by `ending`.
std::string cut_text(std::string_view s, std::size_t limit, std::string_view ending);

Result<PropList> build_reality_props(const api::NetConfig& c, std::string_view credential, bool forwarder_running,
                                     std::uint16_t forwarder_port);
PropList build_notice_props(std::string_view country, const std::vector<api::Announcement>& announcements);
PropList build_ss_props(const PropList& base, std::uint16_t core_port, std::string_view key, std::string_view method);

}  // namespace pexil::vm
