// The diagnostics record: building, cleaning names, and its one JSON form.
#include <chrono>

#include "pexil/base/clock.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/version.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/platform/hostfacts.hpp"

// json::read works from this field list when deserialize parses an event, while serialize writes
// its keys by hand, so a new field has to be added in both places. The keys serialize may leave
// out are all optional here, which lets a record it wrote be read back; making one of them
// required would reject such records.
PEXIL_JSON_RECORD(pexil::diag::Event, "Event", required("t", &pexil::diag::Event::t),
                  required("kind", &pexil::diag::Event::kind), required("code", &pexil::diag::Event::code),
                  optional("agent_err", &pexil::diag::Event::agent_err),
                  optional("stage", &pexil::diag::Event::stage), required("app", &pexil::diag::Event::app),
                  required("os", &pexil::diag::Event::os), required("arch", &pexil::diag::Event::arch),
                  optional("image", &pexil::diag::Event::image), optional("engine", &pexil::diag::Event::engine),
                  optional("cpus", &pexil::diag::Event::cpus), optional("tun", &pexil::diag::Event::tun),
                  optional("bypass", &pexil::diag::Event::bypass),
                  optional("fwd_failed", &pexil::diag::Event::fwd_failed),
                  optional("fwd_errors", &pexil::diag::Event::fwd_errors),
                  optional("gw_kind", &pexil::diag::Event::gw_kind),
                  optional("proxy_app", &pexil::diag::Event::proxy_app),
                  optional("sys_proxy", &pexil::diag::Event::sys_proxy),
                  optional("fake_ip", &pexil::diag::Event::fake_ip),
                  optional("proxy_ports", &pexil::diag::Event::proxy_ports),
                  optional("hops", &pexil::diag::Event::hops), optional("stuck", &pexil::diag::Event::stuck),
                  optional("fwd_path", &pexil::diag::Event::fwd_path), optional("seg", &pexil::diag::Event::seg),
                  optional("secs", &pexil::diag::Event::secs), optional("timing", &pexil::diag::Event::timing));

namespace pexil::diag {

namespace {
template <class M>
json::Value map_value(const M& m) {
  // Starting from an object makes an empty map come out as {}; serialize relies on this for
  // timing, which it writes even when empty.
  json::Value o = json::Value::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
}  // namespace

// Writes the core fields even when they are empty, but adds the network fields only when they hold
// something. A reader must therefore take an absent fake_ip as false and an absent hops as no
// hops.
std::string Event::serialize() const {
  json::Value o = json::Value::object();
  o["t"] = t;
  o["kind"] = kind;
  o["code"] = code;
  o["agent_err"] = agent_err;
  o["stage"] = stage;
  o["app"] = app;
  o["os"] = os;
  o["arch"] = arch;
  o["image"] = image;
  o["engine"] = engine;
  o["cpus"] = cpus;
  o["tun"] = tun;
  o["bypass"] = bypass;
  o["fwd_failed"] = fwd_failed;
  if (!fwd_errors.empty()) o["fwd_errors"] = map_value(fwd_errors);
  if (!gw_kind.empty()) o["gw_kind"] = gw_kind;
  if (!proxy_app.empty()) o["proxy_app"] = proxy_app;
  if (!sys_proxy.empty()) o["sys_proxy"] = sys_proxy;
  if (fake_ip) o["fake_ip"] = true;
  if (!proxy_ports.empty()) o["proxy_ports"] = proxy_ports;
  if (!hops.empty()) o["hops"] = map_value(hops);
  if (!stuck.empty()) o["stuck"] = stuck;
  if (!fwd_path.empty()) o["fwd_path"] = map_value(fwd_path);
  if (!seg.empty()) o["seg"] = seg;
  o["secs"] = secs;
  o["timing"] = map_value(timing);
  return json::dump(o);
}

Result<Event> Event::deserialize(std::string_view text) { return json::read<Event>(text); }

Event new_event(std::string_view kind, std::string_view code) {
  Event e;
  const auto secs = unix_seconds();
  // A clock set before 1970 gives negative seconds; the event then carries 0.
  e.t = secs < 0 ? 0 : secs;
  e.kind = std::string(kind);
  e.code = std::string(code);
  e.app = std::string(build::kVersion);
  e.os = platform::os_name();
  e.arch = "x86_64";
  e.cpus = platform::processor_count();
  return e;
}

// Keeps ASCII letters, digits, space and _ . ( ) - and drops every other byte, so a name in
// another script vanishes and "Clash/Verge" becomes "ClashVerge".
std::string sanitize_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The limit counts kept characters, not input, and is applied before the trim: 32 leading
    // spaces followed by "tun" fill it and give an empty name.
    if (out.size() == 32) break;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '_' || c == '.' || c == '(' || c == ')' || c == '-';
    if (keep) out.push_back(c);
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of(' ');
  return out.substr(first, last - first + 1);
}

}  // namespace pexil::diag
