// What the elevated helper lets its core run: the shape of the document the client builds for
// the TUN take and nothing else. A key or value outside it is refused by its place, so no
// document can make a core running as administrator write, serve or fetch files, start
// programs or listen beyond loopback.
#include <fmt/format.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/hostproxy/tun.hpp"

namespace pexil::hostproxy {

namespace {

using net::Json;
// The first place in a value that does not fit, or none.
using Check = std::function<std::optional<std::string>(const Json&, const std::string&)>;
using Fields = std::vector<std::pair<std::string_view, Check>>;

// Turns a place into a refusal. The result always holds a value, so a check that returns it has
// refused. Places start empty at the root, and a bare empty string would tell the reader nothing,
// so the root gets a readable name instead.
std::optional<std::string> place_of(const std::string& at) { return at.empty() ? std::string("(整个文档)") : at; }

// Looks at the JSON type alone: an empty string passes, and null or a number is refused at its
// place.
Check is_text() {
  return [](const Json& v, const std::string& at) { return v.is_string() ? std::nullopt : place_of(at); };
}
// The list behind an initializer_list ends with the calling expression, while the returned check
// lives on, so the allowed words are copied into strings the closure owns. The match is exact,
// letter case included.
Check one_of(std::initializer_list<std::string_view> allowed) {
  std::vector<std::string> set(allowed.begin(), allowed.end());
  return [set](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (v.is_string())
      for (const auto& a : set)
        if (v.get_ref<const std::string&>() == a) return std::nullopt;
    return place_of(at);
  };
}
// Whole numbers from zero up. 1500 passes; -1, 1.5, 1.0 and "1500" are refused. No upper bound is
// applied here.
Check is_number() {
  return [](const Json& v, const std::string& at) {
    // The JSON library keeps signed and unsigned integers apart. Parsed text gives unsigned for a
    // non-negative number, but a value built in code from an int is signed, so that form is
    // accepted too once it is known not to be negative.
    const bool whole = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    return whole ? std::nullopt : place_of(at);
  };
}
Check is_flag() {
  return [](const Json& v, const std::string& at) { return v.is_boolean() ? std::nullopt : place_of(at); };
}
// A scalar, or a list of scalars: the options of a node that carry no file and no program.
Check is_plain() {
  // Goes one level deep: an object, a null or a list inside the list is refused. With ["h2", {}]
  // at "tls.alpn" the first item passes and the second gives "tls.alpn[1]". An empty list passes.
  return [](const Json& v, const std::string& at) -> std::optional<std::string> {
    auto scalar = [](const Json& x) { return x.is_string() || x.is_number() || x.is_boolean(); };
    if (scalar(v)) return std::nullopt;
    if (!v.is_array()) return place_of(at);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (!scalar(v[i])) return fmt::format("{}[{}]", at, i);
    return std::nullopt;
  };
}
// Runs one check over the items in order and stops at the first refusal, passing the item's index
// down in its place, as in "inbounds[0]". An empty list passes.
Check list_of(Check each) {
  return [each](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (!v.is_array()) return place_of(at);
    for (std::size_t i = 0; i < v.size(); ++i)
      if (auto bad = each(v[i], fmt::format("{}[{}]", at, i))) return bad;
    return std::nullopt;
  };
}
Check text_list() { return list_of(is_text()); }

// An object with only these keys (letter case included), each of its own kind.
Check only_keys(std::shared_ptr<const Fields> fields) {
  // The closure holds the table through a shared pointer, so copying the check, as std::function
  // does freely, shares one table instead of duplicating every nested check. The table says which
  // keys may appear, not which must: an empty object passes.
  return [fields](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (!v.is_object()) return place_of(at);
    for (auto it = v.begin(); it != v.end(); ++it) {
      // Top-level keys get no leading dot, so the root gives "route" and the next level
      // "route.final".
      const std::string place = at.empty() ? it.key() : at + "." + it.key();
      // Points into the shared table, which the closure keeps alive and which is const, so the
      // pointer stays good through the call below.
      const Check* check = nullptr;
      for (const auto& [k, c] : *fields)
        if (k == it.key()) check = &c;
      // A key outside the table is refused by name, whatever its value. This is what makes the
      // shape an allow list: a new option stays refused until it is added to a table.
      if (!check) return place;
      // Nested values are checked by the table's own checks, so the walk goes as deep as the
      // tables do and not as deep as the document does.
      if (auto bad = (*check)(it.value(), place)) return bad;
    }
    return std::nullopt;
  };
}
// For a table with a single user. The keys are string views, so they must refer to text that
// outlives the check, as the string literals in this file do.
Check only_keys(Fields fields) { return only_keys(std::make_shared<const Fields>(std::move(fields))); }

// An object whose "type" chooses which keys it may have.
Check by_type(std::vector<std::pair<std::string_view, Check>> kinds) {
  // Picks the field table by exact match on "type" and hands it the whole object, at the same
  // place. Each table given here must therefore list "type" itself, or every object of that kind
  // would be refused.
  return [kinds](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (!v.is_object()) return place_of(at);
    auto t = v.find("type");
    // A missing "type", one that is not a string and an unknown one are all refused at the same
    // place, such as "inbounds[1].type".
    if (t == v.end() || !t->is_string()) return at + ".type";
    for (const auto& [name, check] : kinds)
      if (t->get_ref<const std::string&>() == name) return check(v, at);
    return at + ".type";
  };
}

// "127.0.0.1:<port>", the only address the controller may listen on.
Check loopback_port() {
  return [](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (!v.is_string()) return place_of(at);
    std::string_view s = v.get_ref<const std::string&>();
    if (!s.starts_with("127.0.0.1:") || s.size() == 10) return place_of(at);
    for (char c : s.substr(10))
      if (c < '0' || c > '9') return place_of(at);
    return std::nullopt;
  };
}

// A proxy node as the service describes it: its server, credentials and transport, and nothing
// that names a file (certificates by path, a shadowsocks plugin program, a detour).
Check node_outbound() {
  // A key naming a file has no entry here, so "certificate_path" in the third outbound is refused
  // as "outbounds[2].tls.certificate_path". Keep it that way when adding TLS options.
  Check tls = only_keys(Fields{
      {"enabled", is_flag()},
      {"disable_sni", is_flag()},
      {"server_name", is_text()},
      {"insecure", is_flag()},
      {"alpn", is_plain()},
      {"min_version", is_text()},
      {"max_version", is_text()},
      {"cipher_suites", is_plain()},
      {"utls", only_keys(Fields{{"enabled", is_flag()}, {"fingerprint", is_text()}})},
      {"reality", only_keys(Fields{{"enabled", is_flag()}, {"public_key", is_text()}, {"short_id", is_text()}})}});
  // Header names are free, so no key table fits; just the values are held to scalars or lists of
  // scalars. Both the node itself and its transport use this check.
  Check headers = [](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (!v.is_object()) return place_of(at);
    for (auto it = v.begin(); it != v.end(); ++it)
      if (auto bad = is_plain()(it.value(), at + "." + it.key())) return bad;
    return std::nullopt;
  };
  // One table serves all five transport types, so a key meant for one of them also passes with
  // another. Whether the combination makes sense is not judged here.
  Check transport = only_keys(Fields{{"type", one_of({"http", "ws", "quic", "grpc", "httpupgrade"})},
                                     {"host", is_plain()},
                                     {"path", is_text()},
                                     {"method", is_text()},
                                     {"headers", headers},
                                     {"idle_timeout", is_text()},
                                     {"ping_timeout", is_text()},
                                     {"max_early_data", is_number()},
                                     {"early_data_header_name", is_text()},
                                     {"service_name", is_text()},
                                     {"permit_without_stream", is_flag()}});
  Check multiplex = only_keys(Fields{
      {"enabled", is_flag()},
      {"protocol", is_text()},
      {"max_connections", is_number()},
      {"min_streams", is_number()},
      {"max_streams", is_number()},
      {"padding", is_flag()},
      {"brutal", only_keys(Fields{{"enabled", is_flag()}, {"up_mbps", is_number()}, {"down_mbps", is_number()}})}});
  // Accepts either a plain flag or an object with details. Anything else, such as a string, falls
  // through to the object check and is refused there at the same place.
  Check udp_over_tcp = [](const Json& v, const std::string& at) -> std::optional<std::string> {
    if (v.is_boolean()) return std::nullopt;
    return only_keys(Fields{{"enabled", is_flag()}, {"version", is_number()}})(v, at);
  };
  // The union of the keys of all node kinds, so "uuid" passes on a trojan node as well: the table
  // limits what a node can reach, not whether it is well formed. "type" needs no word list because
  // by_type has matched it before this table is consulted.
  auto fields =
      std::make_shared<const Fields>(Fields{{"type", is_text()},
                                            {"tag", is_text()},
                                            {"server", is_text()},
                                            {"server_port", is_number()},
                                            {"server_ports", is_plain()},
                                            {"hop_interval", is_text()},
                                            {"domain_resolver", is_text()},
                                            {"bind_interface", is_text()},
                                            {"network", is_text()},
                                            {"tcp_fast_open", is_flag()},
                                            {"connect_timeout", is_text()},
                                            {"version", is_plain()},
                                            {"username", is_text()},
                                            {"password", is_text()},
                                            {"method", is_text()},
                                            {"uuid", is_text()},
                                            {"flow", is_text()},
                                            {"security", is_text()},
                                            {"alter_id", is_number()},
                                            {"global_padding", is_flag()},
                                            {"authenticated_length", is_flag()},
                                            {"packet_encoding", is_text()},
                                            {"up_mbps", is_number()},
                                            {"down_mbps", is_number()},
                                            {"obfs", only_keys(Fields{{"type", is_text()}, {"password", is_text()}})},
                                            {"congestion_control", is_text()},
                                            {"udp_relay_mode", is_text()},
                                            {"udp_over_stream", is_flag()},
                                            {"zero_rtt_handshake", is_flag()},
                                            {"heartbeat", is_text()},
                                            {"path", is_text()},
                                            {"headers", headers},
                                            {"udp_over_tcp", udp_over_tcp},
                                            {"tls", tls},
                                            {"transport", transport},
                                            {"multiplex", multiplex}});
  return only_keys(fields);
}

// Built on the first call and kept for the life of the process. The language makes that first
// build safe against concurrent callers, and the shape is const afterwards.
const Check& document_shape() {
  static const Check shape = [] {
    // Built once and copied into the nine node kinds below; the copies share one field table.
    const Check node = node_outbound();
    // Groups and "direct" have small tables of their own, and the remaining kinds share the node
    // table. A kind not listed is refused at its "type", so supporting a new protocol takes an
    // entry here as well as its keys in the node table.
    Check outbound = by_type({
        {"direct",
         only_keys(Fields{
             {"type", is_text()}, {"tag", is_text()}, {"domain_resolver", is_text()}, {"bind_interface", is_text()}})},
        {"selector", only_keys(Fields{{"type", is_text()},
                                      {"tag", is_text()},
                                      {"outbounds", text_list()},
                                      {"default", is_text()},
                                      {"interrupt_exist_connections", is_flag()}})},
        {"urltest", only_keys(Fields{{"type", is_text()},
                                     {"tag", is_text()},
                                     {"outbounds", text_list()},
                                     {"url", is_text()},
                                     {"interval", is_text()},
                                     {"tolerance", is_number()},
                                     {"interrupt_exist_connections", is_flag()}})},
        {"socks", node},
        {"http", node},
        {"shadowsocks", node},
        {"vmess", node},
        {"vless", node},
        {"trojan", node},
        {"hysteria2", node},
        {"tuic", node},
        {"anytls", node},
    });
    Check inbound = by_type({
        {"mixed", only_keys(Fields{{"type", is_text()},
                                   {"tag", is_text()},
                                   {"listen", one_of({"127.0.0.1"})},
                                   {"listen_port", is_number()}})},
        {"tun", only_keys(Fields{{"type", is_text()},
                                 {"tag", is_text()},
                                 {"address", text_list()},
                                 {"mtu", is_number()},
                                 {"auto_route", is_flag()},
                                 {"strict_route", is_flag()},
                                 {"stack", one_of({"mixed", "system", "gvisor"})},
                                 {"route_exclude_address", text_list()},
                                 {"interface_name", is_text()}})},
    });
    // Shared by the four server kinds below. Unlike a node, a DNS server may carry a "detour", as
    // text; its "tls" takes two flags and no more.
    Check server_fields =
        only_keys(Fields{{"type", is_text()},
                         {"tag", is_text()},
                         {"server", is_text()},
                         {"server_port", is_number()},
                         {"detour", is_text()},
                         {"bind_interface", is_text()},
                         {"tls", only_keys(Fields{{"enabled", is_flag()}, {"insecure", is_flag()}})}});
    Check dns_server =
        by_type({{"udp", server_fields}, {"tcp", server_fields}, {"tls", server_fields}, {"https", server_fields}});
    // Rules have no "type" to choose by, so matchers and target sit in one table. The matchers
    // take lists alone: a bare string for "domain" is refused.
    Check dns_rule = only_keys(Fields{
        {"domain", text_list()}, {"domain_suffix", text_list()}, {"clash_mode", is_text()}, {"server", is_text()}});
    // The action is limited to four words, and any other gives a place such as
    // "route.rules[0].action".
    Check route_rule = only_keys(Fields{{"action", one_of({"route", "sniff", "reject", "hijack-dns"})},
                                        {"outbound", is_text()},
                                        {"domain", text_list()},
                                        {"domain_suffix", text_list()},
                                        {"ip_is_private", is_flag()},
                                        {"clash_mode", is_text()},
                                        {"process_name", text_list()},
                                        {"protocol", is_plain()}});
    // The top level is an allow list too, so a whole section not named here is refused by its key.
    // Inside a section the same holds: "output" under "log" gives "log.output", and "external_ui"
    // gives "experimental.clash_api.external_ui".
    return only_keys(Fields{
        {"log", only_keys(Fields{{"level", is_text()}, {"timestamp", is_flag()}})},
        {"dns", only_keys(Fields{{"servers", list_of(dns_server)},
                                 {"rules", list_of(dns_rule)},
                                 {"final", is_text()},
                                 {"strategy", is_text()}})},
        {"inbounds", list_of(inbound)},
        {"outbounds", list_of(outbound)},
        {"route", only_keys(Fields{{"rules", list_of(route_rule)},
                                   {"final", is_text()},
                                   {"default_domain_resolver", is_text()},
                                   {"auto_detect_interface", is_flag()},
                                   {"find_process", is_flag()}})},
        {"experimental", only_keys(Fields{{"clash_api", only_keys(Fields{{"external_controller", loopback_port()},
                                                                         {"secret", is_text()},
                                                                         {"default_mode", is_text()}})}})},
    });
  }();
  return shape;
}

}  // namespace

// No value means the document fits; otherwise the result is the first place that does not.
// start_core calls this before starting the process and then writes out the same parsed value, so
// the core reads what was checked and not the client's raw text. That matters for repeated keys,
// which parsing has already reduced to one.
std::optional<std::string> config_refusal(const Json& doc) { return document_shape()(doc, ""); }

}  // namespace pexil::hostproxy
