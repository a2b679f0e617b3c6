/*
 * Parses service replies into records and drops the parts that cannot be used, so one bad node
 * does not cost the whole list.
 */
#include "pexil/api/records.hpp"

#include "pexil/base/text.hpp"

namespace pexil::api {

Result<Billing> Billing::deserialize(std::string_view body) { return json::read<Billing>(body); }

// A value that is no object, or has no "nodes" array, gives an empty list and not an error.
std::vector<AirportNode> parse_airport_nodes(const json::Value& value) {
  std::vector<AirportNode> out;
  if (!value.is_object()) return out;
  auto it = value.find("nodes");
  if (it == value.end() || !it->is_array()) return out;
  for (const auto& item : *it) {
    auto node = json::from_value<AirportNode>(item);
    if (!node || !node->outbound.is_object()) continue;
    // The DNS list travels inside outbound under _pexil_dns; an empty list adds no key.
    if (!node->dns.empty()) {
      json::Value dns = json::Value::array();
      for (const auto& d : node->dns) dns.push_back(d);
      node->outbound["_pexil_dns"] = std::move(dns);
    }
    out.push_back(std::move(*node));
  }
  return out;
}

Result<DeviceReply> read_device_reply(std::string_view body) {
  auto r = json::read<DeviceReply>(body);
  if (!r) return r;
  // An exit relay without a host or a port cannot be used; it reads as none.
  if (auto& relay = r->config.exit_relay; relay && (text::trim_unicode(relay->host).empty() || relay->port == 0))
    relay.reset();
  return r;
}

}  // namespace pexil::api
