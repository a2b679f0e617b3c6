/*
 * Defines the records that service replies are read into, and the tables that tie JSON names to
 * their members. A table marks each member as required, optional or loose, which decides whether a
 * missing or bad value fails the record. Strictness works outwards: a failed inner record fails
 * the one around it unless the outer table lists it as loose. Airport nodes go through their own
 * reader, which drops bad nodes instead of failing. The tables stand with inner records before the
 * outer ones that use them, and a new member needs an entry there to be read.
 */
#pragma once
// Records the service sends: account, bills, announcements, device registration with the
// network configuration, and airport nodes. All are read by the strict record reader;
// the extras of the network configuration are read loosely (a bad value reads as absent).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json.hpp"

namespace pexil::api {

// ---- account and bills ----
struct Capabilities {
  // The default is on, so a reply that doesn't mention renewal leaves it enabled.
  bool auto_renew = true;
  bool operator==(const Capabilities&) const = default;
};

struct Me {
  // Optional in the table, so 0 can also mean that the service sent no id; the two counts below
  // are required.
  std::int64_t user_id = 0;
  std::string email;
  std::uint32_t vm_count = 0;
  std::uint32_t device_count = 0;
  Capabilities capabilities;
  bool operator==(const Me&) const = default;
};

// The table requires all six members, so the defaults here don't stand in for missing ones.
struct BillingRecord {
  std::string order_id;
  std::string plan_name;
  std::uint32_t quantity = 0;
  // An integer, so sums carry no floating-point rounding.
  std::uint64_t amount_cents = 0;
  std::int64_t paid_at = 0;
  std::string status;
  bool operator==(const BillingRecord&) const = default;
};

struct Billing {
  std::vector<BillingRecord> records;
  // A whole reply body; one bad record fails the whole list.
  static Result<Billing> deserialize(std::string_view body);
};

// ---- announcements ----
struct Announcement {
  // No member of this record is required, so code that shows it must cope with an empty title,
  // body or level.
  std::string title;
  std::string body;
  std::string level;
  std::string audience = "client";
  // 0 can mean that no id was sent, so it does not reliably tell two announcements apart.
  std::int64_t id = 0;
  bool personal = false;
  bool operator==(const Announcement&) const = default;
};

// A missing member gives an empty list here, whereas Billing requires its list.
struct AnnouncementList {
  std::vector<Announcement> announcements;
};

// ---- airport nodes ----
struct AirportNode {
  std::int64_t id = 0;
  std::string name;
  std::string region;
  // Kept as generic JSON. The type admits any value; it is parse_airport_nodes that insists on an
  // object.
  json::Value outbound;
  // When this is empty, outbound gets no "_pexil_dns"; with ["a", "b"] it gets that list as well
  // as this field.
  std::vector<std::string> dns;
  bool operator==(const AirportNode&) const = default;
};

// The nodes of `value`'s member "nodes": elements that do not read as a node, or whose
// outbound is not an object, are left out; a node's non-empty dns list is copied into its
// outbound as "_pexil_dns". Never fails.
std::vector<AirportNode> parse_airport_nodes(const json::Value& value);

// The "airport" member of a network configuration: read through parse_airport_nodes.
struct AirportNodes : std::vector<AirportNode> {
  using std::vector<AirportNode>::vector;
};

// ---- device registration and network configuration ----
struct Gateway {
  // The seven members from here to fingerprint are required: a gateway without, say, sni fails,
  // and with it the server list and the whole reply.
  std::string host;
  std::uint16_t port = 0;
  std::string flow;
  std::string sni;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  // These last three are loose, so a region sent as a number reads as absent and the gateway is
  // kept.
  std::optional<std::string> region;
  std::optional<std::string> ip;
  std::optional<std::string> label;
};

// Nothing here is required. Of the members only dns is loose; the others are read strictly when
// present.
struct Exit {
  std::string country;
  std::string city;
  std::optional<std::string> ip;
  std::optional<std::string> timezone;
  std::optional<std::string> locale;
  std::optional<std::string> dns;
};

// Neither host nor port is required, so an entry can read with an empty host and port 0; test both
// before connecting.
struct AltServer {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> ip;
  std::optional<std::string> label;
};

// NetConfig reads this loosely, so a malformed server fails the list, then this record, and ends
// as an absent alt while the reply still reads.
struct AltConfig {
  std::string method;
  std::string key;
  std::vector<AltServer> servers;
};

// All four members are required, but the record is loose in NetConfig: a relay without a password
// becomes an absent exit_relay, not an error. Required strings may still be empty.
struct ExitRelay {
  std::string host;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

struct NetConfig {
  std::string protocol;
  // The table demands the member, not an entry in it, so code that takes the first gateway must
  // check for an empty list.
  std::vector<Gateway> servers;
  // Not a std::optional: a configuration without an exit looks the same as one whose exit has only
  // empty members.
  Exit exit;
  std::optional<std::string> profile_seed;
  std::optional<std::string> wallpaper_url;
  std::optional<std::string> sso_url;
  // Loose with a default of false, so a value of the wrong type, such as the string "yes", leaves
  // it off.
  bool root_enabled = false;
  std::optional<AltConfig> alt;
  bool host_core = false;
  std::optional<ExitRelay> exit_relay;
  AirportNodes airport;
};

// detail::decode sends this type to read_device_reply instead of json::read, which would skip the
// exit relay's usability test.
struct DeviceReply {
  std::string device_id;
  NetConfig config;
};

// A registration reply body: strict core, loose extras, the exit relay's usability test.
Result<DeviceReply> read_device_reply(std::string_view body);

}  // namespace pexil::api

PEXIL_JSON_RECORD(pexil::api::Capabilities, "Capabilities", optional("auto_renew", &pexil::api::Capabilities::auto_renew));
// For example, email "x", vm_count 2 and device_count 1 alone are enough: user_id stays 0 and
// auto_renew stays true.
PEXIL_JSON_RECORD(pexil::api::Me, "Me",
                  optional("user_id", &pexil::api::Me::user_id),
                  required("email", &pexil::api::Me::email),
                  required("vm_count", &pexil::api::Me::vm_count),
                  required("device_count", &pexil::api::Me::device_count),
                  optional("capabilities", &pexil::api::Me::capabilities));
PEXIL_JSON_RECORD(pexil::api::BillingRecord, "BillingRecord",
                  required("order_id", &pexil::api::BillingRecord::order_id),
                  required("plan_name", &pexil::api::BillingRecord::plan_name),
                  required("quantity", &pexil::api::BillingRecord::quantity),
                  required("amount_cents", &pexil::api::BillingRecord::amount_cents),
                  required("paid_at", &pexil::api::BillingRecord::paid_at),
                  required("status", &pexil::api::BillingRecord::status));
// An empty object is an error, while an empty "records" array is a valid list without bills.
PEXIL_JSON_RECORD(pexil::api::Billing, "Billing", required("records", &pexil::api::Billing::records));
PEXIL_JSON_RECORD(pexil::api::Announcement, "Announcement",
                  optional("title", &pexil::api::Announcement::title),
                  optional("body", &pexil::api::Announcement::body),
                  optional("level", &pexil::api::Announcement::level),
                  optional("audience", &pexil::api::Announcement::audience),
                  optional("id", &pexil::api::Announcement::id),
                  optional("personal", &pexil::api::Announcement::personal));
PEXIL_JSON_RECORD(pexil::api::AnnouncementList, "R",
                  optional("announcements", &pexil::api::AnnouncementList::announcements));
// A node may also come as [id, name, region, outbound(, dns)].
template <>
struct pexil::json::PositionalRecord<pexil::api::AirportNode> : std::true_type {};
// Keep these entries in the order of the array form above, where id comes first and dns last.
PEXIL_JSON_RECORD(pexil::api::AirportNode, "AirportNode",
                  required("id", &pexil::api::AirportNode::id),
                  optional("name", &pexil::api::AirportNode::name),
                  optional("region", &pexil::api::AirportNode::region),
                  required("outbound", &pexil::api::AirportNode::outbound),
                  optional("dns", &pexil::api::AirportNode::dns));
PEXIL_JSON_RECORD(pexil::api::Gateway, "Gateway",
                  required("host", &pexil::api::Gateway::host),
                  required("port", &pexil::api::Gateway::port),
                  required("flow", &pexil::api::Gateway::flow),
                  required("sni", &pexil::api::Gateway::sni),
                  required("public_key", &pexil::api::Gateway::public_key),
                  required("short_id", &pexil::api::Gateway::short_id),
                  required("fingerprint", &pexil::api::Gateway::fingerprint),
                  loose("region", &pexil::api::Gateway::region),
                  loose("ip", &pexil::api::Gateway::ip),
                  loose("label", &pexil::api::Gateway::label));
PEXIL_JSON_RECORD(pexil::api::Exit, "Exit",
                  optional("country", &pexil::api::Exit::country),
                  optional("city", &pexil::api::Exit::city),
                  optional("ip", &pexil::api::Exit::ip),
                  optional("timezone", &pexil::api::Exit::timezone),
                  optional("locale", &pexil::api::Exit::locale),
                  loose("dns", &pexil::api::Exit::dns));
// A bad ip or label costs only that value, but a bad host or port fails the server.
PEXIL_JSON_RECORD(pexil::api::AltServer, "AltServer",
                  optional("host", &pexil::api::AltServer::host),
                  optional("port", &pexil::api::AltServer::port),
                  loose("ip", &pexil::api::AltServer::ip),
                  loose("label", &pexil::api::AltServer::label));
PEXIL_JSON_RECORD(pexil::api::AltConfig, "AltConfig",
                  optional("method", &pexil::api::AltConfig::method),
                  optional("key", &pexil::api::AltConfig::key),
                  optional("servers", &pexil::api::AltConfig::servers));
PEXIL_JSON_RECORD(pexil::api::ExitRelay, "ExitRelay",
                  required("host", &pexil::api::ExitRelay::host),
                  required("port", &pexil::api::ExitRelay::port),
                  required("username", &pexil::api::ExitRelay::username),
                  required("password", &pexil::api::ExitRelay::password));

// The airport member never refuses: whatever its value, parse_airport_nodes decides.
template <>
struct pexil::json::detail::Reader<pexil::api::AirportNodes> {
  // Repeated members are resolved by dedupe before the conversion to a generic value. The status
  // is success even when no node is usable, which leaves an empty list.
  static Status read(const Node& n, pexil::api::AirportNodes& out, const Ctx&) {
    auto nodes = pexil::api::parse_airport_nodes(to_generic(dedupe(n)));
    // Replaces whatever out held; the nodes are moved because the local list is not used again.
    out.assign(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
    return {};
  }
};

// Only protocol and servers must be present. The loose entries keep a bad extra from costing the
// device its configuration; airport can be plain optional because its reader reports no error.
PEXIL_JSON_RECORD(pexil::api::NetConfig, "NetConfig",
                  required("protocol", &pexil::api::NetConfig::protocol),
                  required("servers", &pexil::api::NetConfig::servers),
                  optional("exit", &pexil::api::NetConfig::exit),
                  loose("profile_seed", &pexil::api::NetConfig::profile_seed),
                  loose("wallpaper_url", &pexil::api::NetConfig::wallpaper_url),
                  loose("sso_url", &pexil::api::NetConfig::sso_url),
                  loose("root_enabled", &pexil::api::NetConfig::root_enabled),
                  loose("alt", &pexil::api::NetConfig::alt),
                  loose("host_core", &pexil::api::NetConfig::host_core),
                  loose("exit_relay", &pexil::api::NetConfig::exit_relay),
                  optional("airport", &pexil::api::NetConfig::airport));
// Both members are required, so a configuration that fails to read fails the registration reply
// even when device_id is present.
PEXIL_JSON_RECORD(pexil::api::DeviceReply, "DeviceReply",
                  required("device_id", &pexil::api::DeviceReply::device_id),
                  required("config", &pexil::api::DeviceReply::config));
