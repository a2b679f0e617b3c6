#pragma once
// Checks and diagnostics: the diagnostics object (the switch, the queue with its daily
// statistics and upload, the connection check, latency, the export, the network watcher and
// the failure reports' net check), and the record and route queries the machine start-up
// uses of them.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/diag/netwatch.hpp"

namespace pexil::net {
class Net;
}
namespace pexil::virtualbox {
class Hypervisor;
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

// The current time, the kind and code, this client's version and platform, and the
// computer's processor count.
Event new_event(std::string_view kind, std::string_view code);
// ASCII letters, digits, space and "_.()-" only, at most 32 kept, then trimmed.
std::string sanitize_name(std::string_view name);

// False when the user switched diagnostics off (the marker `off` in the diagnostics folder).
bool diag_enabled();

// The queue `queue.jsonl`, oldest first. Bounded by age (7 days), count (50) and size
// (64 KiB); rewritten whole, atomically, under the diagnostics object's lock.
std::filesystem::path queue_path();
std::vector<Event> load_queue();
void prune_queue(std::vector<Event>& q);
Status save_queue(const std::vector<Event>& q);

enum class DailyCounter { Success = 0, Failure = 1, Drop = 2, Up = 3 };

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
std::optional<FirstUpstream> first_upstream(const app::VmEntry& vm);

struct RouteState {
  bool tested = false;  // the route core has tested its route at least once
  bool passed = false;
  std::optional<int> delay_ms;
};

// A machine's forwarder paths as one line ("bound=3 default=0 alt=2"; "-" when nothing went
// out yet).
std::string route_summary_text(const std::map<std::string, std::uint64_t>& paths);

// The words of a failure segment for the log.
std::string failure_segment(std::string_view seg);

// What a failure report hands the net check.
struct NetCheckInput {
  std::string exit_state;               // the exit-hop code
  std::optional<FirstUpstream> target;  // the gateway entry probed
  std::string vm_name;
  std::string vm_id;
  std::optional<std::string> tun;  // the TUN adapter holding the default route, as found
  std::string service_host;        // the service's host, for the fake-ip test
};

struct FilesState;
struct Background;

// The diagnostics object: its files' lock and what it keeps between calls (the up time not
// written yet, the accepted events the queue still holds, the spacing of the connection
// check's events, the network watcher's table), the probes' view of this computer, and the
// front end's commands.
class Diagnostics {
 public:
  // The probes read this computer (the routes' physical adapter) and the outside addresses of
  // `api`'s settings; the machines' facts come from `vbox`.
  Diagnostics(app::Store& store, api::Service& api, net::Net& net, const virtualbox::Hypervisor& vbox);
  // The probes read `sources` (tests stand in for this computer).
  Diagnostics(app::Store& store, api::Service& api, net::Net& net, const virtualbox::Hypervisor& vbox,
              Sources sources);
  ~Diagnostics();
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  void bind(cmd::Registry& registry);

  const Sources& sources() const { return sources_; }

  // ---- the switch and the queue ----
  // The command diag_enabled.
  bool enabled() const { return diag_enabled(); }
  // Off writes the marker and drops the unsent queue; on removes the marker. Either takes
  // effect whole or fails with the reason ("DIAG_OFF|…", "DIAG_QUEUE|…", "DIAG_ON|…"), the
  // switch as it was.
  Status set_enabled(bool on);
  // Appends one event when diagnostics are on.
  void push_event(Event e);
  // Counts one event of today; true when a finished earlier day was queued as an event. The
  // file is rewritten when a count it reports changes: up time in whole minutes. Blocking.
  bool record_daily(DailyCounter which);
  // Sends the queued events; its failures are its own. The task holds the files' state, not
  // this object: an upload started in the background may outlive it.
  rt::Task<void> upload(std::shared_ptr<api::ApiSession> session);

  // ---- failure reports ----
  // The route code of the machine's current connection, for reports: "e2e", "core_failed",
  // "core_reality", "core_alt", "core_relay", "core_airport" or empty.
  rt::Task<std::string> route_code(std::string vm_id);
  // The last route test through the machine's route core.
  rt::Task<RouteState> route_state(std::string vm_id);
  // The machine's forwarder paths ("bound", "default", "proxy") with the totals of its
  // "#alt" and "#relay" forwarders ("alt", "relay").
  rt::Task<std::map<std::string, std::uint64_t>> route_paths(std::string vm_id);
  // The entry forwarder's share of an event: whether a physical interface is known to bind
  // to, the failed count, the failures by kind and the connections by path.
  rt::Task<void> forwarder_facts(std::string vm_id, Event& ev);
  // Where a failed connection breaks: "recovered", "host", "after_entry", "exit", or empty
  // when the machine has no healthy route core.
  rt::Task<std::string> probe_segment(std::string vm_id);
  // Completes a failure report's event with what the host can still measure, queues it
  // and uploads the queue. Started, not awaited, by the failure report: the task holds what
  // it uses, not this object.
  rt::Task<void> net_check(std::shared_ptr<api::ApiSession> session, Event event, NetCheckInput input);

  // ---- the connection check, latency and the export (commands) ----
  // check_connection: the report of one machine.
  rt::Task<Result<json::Value>> check_connection(std::string id);
  // This computer to the entry of the machine's current route, in whole ms (at most 9999).
  rt::Task<std::optional<std::uint32_t>> entry_latency(std::string id);
  rt::Task<json::Value> vm_latency(std::string id);
  rt::Task<json::Value> vm_full_latency(std::string id);
  rt::Task<json::Value> vm_gateway_exit_latency(std::string id);
  // The plain-text diagnostics report, saved where the user says (or, without a save
  // dialog, in the data folder's "diagnostics"); the file's path, or null when the user
  // cancelled.
  rt::Task<Result<json::Value>> export_diagnostics();
  // The report's text, with every secret this client holds replaced.
  rt::Task<std::string> diagnostics_report();

  // ---- the network watcher ----
  // One drop of the machine's connection. Never fails.
  rt::Task<void> record_drop(app::AppHandle* handle, std::string id, std::string reason);
  // The machine's notice while it is current (made, not dismissed, at most 899 whole
  // seconds old).
  std::optional<CurrentNotice> current_notice(std::string_view id);
  // The user put the machine's notice away; the half-hour limit still counts from when it
  // was made. Creates nothing for a machine that never dropped.
  void dismiss_unstable(std::string id);

 private:
  // True when the connection check may make a "net_check" event now (it then counts as made).
  bool take_event_slot();
  rt::Task<std::optional<json::Value>> netinfo();
  Background background() const;
  // A guest status property "/pexil/status/<key>"; empty when missing or unreadable.
  rt::Task<std::string> guest_status(std::string machine, std::string key);

  app::Store& store_;
  api::Service& api_;
  net::Net& net_;
  const virtualbox::Hypervisor& vbox_;
  const Sources sources_;
  const std::shared_ptr<FilesState> files_;
  std::mutex spacing_mu_;
  std::optional<std::chrono::steady_clock::time_point> last_net_check_event_;
  const std::shared_ptr<WatchTable> watch_;
};

}  // namespace pexil::diag
