#pragma once
// Checks and diagnostics: what the machine start-up uses of them (daily connection
// statistics, the diagnostics queue and its upload, route codes for reports).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil {
struct AppState;
}
namespace pexil::app {
class AppHandle;
}
namespace pexil::api {
class ApiSession;
}

namespace pexil::diag {

// One diagnostics record. Member order is the order of its JSON form.
struct Event {
  std::int64_t t = 0;
  std::string kind;
  std::string code;
  std::string agent_err;
  std::string stage;
  std::string app;
  std::string os;
  std::string arch;
  std::string image;
  std::string engine;
  std::uint32_t cpus = 0;
  std::string tun;
  bool bypass = false;
  std::uint64_t fwd_failed = 0;
  std::map<std::string, std::uint64_t> fwd_errors;
  std::string gw_kind;
  std::string proxy_app;
  std::string sys_proxy;
  bool fake_ip = false;
  std::vector<std::uint16_t> proxy_ports;
  std::map<std::string, std::string> hops;
  std::string stuck;
  std::map<std::string, std::uint64_t> fwd_path;
  std::string seg;
  std::uint64_t secs = 0;
  std::map<std::string, std::int64_t> timing;

  bool operator==(const Event&) const = default;
  // Compact JSON; empty optional members left out.
  std::string serialize() const;
  static Result<Event> deserialize(std::string_view text);
};

// The current time, the kind and code, and this client's version and platform.
Event new_event(std::string_view kind, std::string_view code);
// ASCII letters, digits, space and "_.()-" only, at most 32 kept, then trimmed.
std::string sanitize_name(std::string_view name);

// False when the user switched diagnostics off (the marker `off` in the diagnostics folder).
bool diag_enabled();
// Off writes the marker and drops the unsent queue; on removes the marker. Either takes
// effect whole or fails with the reason, the switch as it was.
Status set_diag_enabled(bool on);

// The queue `queue.jsonl`, oldest first. Bounded by age (7 days), count (50) and size
// (64 KiB); rewritten whole, atomically, under the diagnostics lock.
std::filesystem::path queue_path();
std::vector<Event> load_queue();
void prune_queue(std::vector<Event>& q);
Status save_queue(const std::vector<Event>& q);
// Appends one event when diagnostics are on.
void push_event(Event e);

enum class DailyCounter { Success = 0, Failure = 1, Drop = 2, Up = 3 };

// Counts one event of today; true when a finished earlier day was queued as an event. The
// file is rewritten when a count it reports changes: up time in whole minutes. Blocking.
bool record_daily_stats(DailyCounter which);
// Sends the queued events; its failures are its own.
rt::Task<void> upload_diagnostics(std::shared_ptr<api::ApiSession> session);

// The entry forwarder's share of an event: whether a physical interface is known to bind
// to, the failed count, the failures by kind and the connections by path.
rt::Task<void> forwarder_facts(AppState& state, std::string vm_id, Event& ev);

// The front end's diagnostics switch commands.
void register_commands();

}  // namespace pexil::diag

namespace pexil::conncheck {

// The code part of an error text: before the first ":", trimmed, lower-cased; kept when
// 1-32 of a-z and "_", else empty.
std::string error_code(std::string_view text);
// The exit-hop code: "vm_off" when not running; else "up", the last-error code
// "exit_unreachable" or "gateway_unreachable", "failed" (vpn "down" or "failed"),
// "connecting", or empty.
std::string exit_code(bool running, std::string_view vpn, std::string_view last_error);

// The first gateway entry of a machine that parses, with the machine's TLS server name.
struct FirstUpstream {
  std::string host;
  std::string sni;
  std::uint16_t port = 0;
  bool operator==(const FirstUpstream&) const = default;
};
std::optional<FirstUpstream> first_upstream(const VmEntry& vm);

// The route code of the machine's current connection, for reports: "e2e", "core_failed",
// "core_reality", "core_alt", "core_relay", "core_airport" or empty.
rt::Task<std::string> route_code(AppState& state, std::string vm_id);

struct RouteState {
  bool tested = false;  // the route core has tested its route at least once
  bool passed = false;
  std::optional<int> delay_ms;
};
// The last route test through the machine's route core.
rt::Task<RouteState> route_state(AppState& state, std::string vm_id);

}  // namespace pexil::conncheck

namespace pexil::commands {

// The machine's forwarder paths ("bound", "default", "proxy") with the totals of its
// "#alt" and "#relay" forwarders ("alt", "relay").
rt::Task<std::map<std::string, std::uint64_t>> route_paths(AppState& state, std::string vm_id);
// The same as one line ("bound=3 default=0 alt=2"; "-" when nothing went out yet).
std::string route_summary_text(const std::map<std::string, std::uint64_t>& paths);

// Where a failed connection breaks: "recovered", "host", "after_entry", "exit", or empty
// when the machine has no healthy route core.
rt::Task<std::string> probe_segment(AppState& state, std::string vm_id);
std::string failure_segment(std::string_view seg);

// Completes a failure report's event with what the host can still measure, queues it
// and uploads the queue. Started, not awaited, by the failure report.
struct NetCheckInput {
  std::string exit_state;                          // the exit-hop code
  std::optional<conncheck::FirstUpstream> target;  // the gateway entry probed
  std::string vm_name;
  std::string vm_id;
  std::optional<std::string> tun;  // the TUN adapter holding the default route, as found
  std::string service_host;        // the service's host, for the fake-ip test
};
rt::Task<void> net_check(AppState* state, std::shared_ptr<api::ApiSession> session, diag::Event event,
                         NetCheckInput input);

}  // namespace pexil::commands
