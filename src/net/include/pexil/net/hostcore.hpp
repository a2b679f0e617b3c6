#pragma once
// Route cores: the proxy core program and its controller, the per-machine configuration
// document, the table of running cores with their supervisors, and the route kinds.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::net {

class Forwarders;
struct CoreWake;
struct CoreRecord;

using Json = nlohmann::ordered_json;

// ---- the core process and its controller ------------------------------------------
inline constexpr std::string_view kCoreExe = "pexil-core";
// Digest of the one core executable this build accepts; set by the build (PEXIL_CORE_DIGEST).
std::string_view builtin_core_digest();

// The connectivity-check address every delay test uses.
inline constexpr std::string_view CONNECTIVITY_TEST_URL = "https://cp.pexil.net/generate_204";

// "NO_CORE|没有可用的内置内核": no core program this client accepts.
Error no_core_error();

struct CoreController {
  std::uint16_t port = 0;
  std::string secret;
};

// Owns one started core: dropping it ends that process (and only it, by its own process group).
class CoreProcess {
 public:
  struct Impl;
  explicit CoreProcess(std::unique_ptr<Impl> impl);
  ~CoreProcess();
  CoreProcess(const CoreProcess&) = delete;
  CoreProcess& operator=(const CoreProcess&) = delete;
  int pid() const;
  // Waits (cancellably) for the process to end; its exit status text ("exit code: 3").
  rt::Task<std::string> wait_exit();

 private:
  std::unique_ptr<Impl> impl_;
};

struct CoreOutputTail {
  std::mutex mu;
  std::vector<std::string> lines;  // at most 5, oldest first
  std::string joined();
  void push(std::string line);
};

struct CoreClockSkew {
  std::chrono::steady_clock::time_point seen_at;
  std::int64_t diff_seconds = 0;
};
// The clock difference that cores' output reported last.
class ClockSkewRecord {
 public:
  // A report seen now.
  void note(std::int64_t diff_seconds);
  std::optional<CoreClockSkew> last() const;

 private:
  mutable std::mutex mu_;
  std::optional<CoreClockSkew> last_;
};

// The core program this client accepts: the file core/pexil-core of the resources whose
// SHA-256 is `digest` (the build's by default). Looked for once; later calls answer the same.
class CoreProgram {
 public:
  explicit CoreProgram(std::string digest = std::string(builtin_core_digest())) : digest_(std::move(digest)) {}
  CoreProgram(const CoreProgram&) = delete;
  CoreProgram& operator=(const CoreProgram&) = delete;

  rt::Task<std::optional<std::filesystem::path>> find(std::optional<std::filesystem::path> resource_dir);

 private:
  const std::string digest_;
  rt::AsyncMutexOf<std::optional<std::optional<std::filesystem::path>>> found_;
};

std::string random_secret();

// The cores this client starts, the routes' and the host proxy's, and their end at the
// client's exit. The routes' object owns it and hands it to its core table; the host proxy
// reaches it through the routes (`Net::own_cores`).
class OwnCores {
 public:
  OwnCores() = default;
  OwnCores(const OwnCores&) = delete;
  OwnCores& operator=(const OwnCores&) = delete;

  // Ends every core this client started, with their children, at exit; no other process of
  // the core's name. Failures ignored. From then on no core is started, and a core's end is
  // not one to start it again after.
  void end_all();
  // True once end_all has begun: the client is ending.
  bool ending() const { return ending_.load(); }

 private:
  std::atomic<bool> ending_{false};
};

// Starts the core with `config` on its standard input and waits (8 s at most) until its
// controller answers; none once `own` is ending. Clock-difference reports of its output go to
// `skew` when given.
rt::Task<Result<std::unique_ptr<CoreProcess>>> spawn_core(const OwnCores& own, std::filesystem::path core_path,
                                                          CoreController ctl, Json config,
                                                          std::shared_ptr<ClockSkewRecord> skew = nullptr);
// The ports a core is started on are free when picked but not held until the core binds them:
// another program may take one meanwhile, and the core then ends at once saying so. True of
// such a failed start.
bool core_port_taken(const Error& e);
// Starts a core on ports that `pick` chooses, with its controller and the document built on
// them (it may also keep what it chose): when another program took a port first, the ports
// are picked again, three starts at most.
struct CorePick {
  CoreController ctl;
  Json config;
};
rt::Task<Result<std::unique_ptr<CoreProcess>>> spawn_core_on_picked_ports(const OwnCores& own, std::filesystem::path core_path,
                                                                          std::function<Result<CorePick>()> pick,
                                                                          std::shared_ptr<ClockSkewRecord> skew = nullptr);
// Ends the cores that an earlier run of the client started and left running; the cores of a
// client that still runs (this one included) and every other program's stay.
void end_cores_left_behind();
std::string clean_core_line(std::string_view line);
// The clock-difference report of one cleaned line, when it carries one.
std::optional<std::int64_t> parse_clock_skew(std::string_view cleaned);
// Feeds one raw output line into the tail (clean, clock check into `skew`, log, keep).
void take_core_line(CoreOutputTail& tail, std::string_view raw, ClockSkewRecord* skew = nullptr);

struct ControllerReply {
  int status = 0;
  std::string reason;
  std::string body;
};
// One request to 127.0.0.1:<port> with the bearer secret; no proxy; overall time limit.
rt::Task<Result<ControllerReply>> controller_request(CoreController ctl, std::string method, std::string path,
                                                     std::optional<std::string> json_body,
                                                     std::chrono::milliseconds limit);
// A chunked HTTP/1.1 body as it has arrived so far: none while more is needed, the body
// once the last chunk (and any trailer) is in; an error for a malformed chunk.
Result<std::optional<std::string>> decode_chunked(std::string_view in);
// GET with a 2-second limit; the body of a 2xx reply, else "404 Not Found" or the transport error.
rt::Task<Result<std::string>> controller_get(CoreController ctl, std::string path);

// Compact JSON with the keys of every object in ascending byte order.
std::string dump_sorted(const Json& v);

// ---- route kinds --------------------------------------------------------------------
using RouteKind = std::string_view;  // one of the canonical static names below
inline constexpr RouteKind kReality = "reality";
inline constexpr RouteKind kRealityAlt = "reality-alt";
inline constexpr RouteKind kAirport = "airport";
inline constexpr RouteKind kExitRelay = "exit-relay";

std::optional<RouteKind> parse_route_kind(std::string_view text);
std::string_view route_label(std::string_view kind);

// ---- configuration ------------------------------------------------------------------
struct RelayParams {
  std::string username;
  std::uint16_t port = 0;
  std::string password;
  bool operator==(const RelayParams&) const = default;
};
struct AltParams {
  std::uint16_t port = 0;
  std::string key;
  bool operator==(const AltParams&) const = default;
};
struct AirSsParams {
  std::string server;
  std::uint16_t port = 0;
  std::string password;
  bool operator==(const AirSsParams&) const = default;
};
struct AirportRouteNode {
  std::string name;
  std::int64_t id = 0;
  Json outbound;
  bool operator==(const AirportRouteNode&) const = default;
};
struct AirportParams {
  std::string server;
  std::vector<AirportRouteNode> nodes;
  std::optional<std::string> bind_interface;
  std::optional<AirSsParams> air_ss;
  std::uint16_t port = 0;
  bool operator==(const AirportParams&) const = default;
};
struct VmCoreParams {
  std::string core_key;
  std::string uuid;
  std::string flow;
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
  std::optional<RelayParams> relay;
  std::optional<AirportParams> airport;
  std::optional<AltParams> alt;
  std::uint16_t port = 0;
  std::uint16_t fwd_port = 0;
  bool core_aead = false;
  bool operator==(const VmCoreParams&) const = default;
  // Equal in every field but `port`.
  bool same_core(const VmCoreParams& o) const;
};

// The two public resolvers behind "air-dns" and "air-dns2".
inline constexpr std::string_view kPublicDns1 = "223.5.5.5";
inline constexpr std::string_view kPublicDns2 = "119.29.29.29";

Json build_vm_core_config(const VmCoreParams& p, const CoreController& ctl);
Json vless_reality_outbound(std::string_view tag, const VmCoreParams& p, std::uint16_t port,
                            std::optional<std::string_view> detour);
Json public_dns_server(const AirportParams& a, std::string_view tag, std::string_view server);
std::optional<std::string> node_dns_servers(Json& outbound, Json& servers,
                                            const std::optional<std::string>& bind_interface);
Json set_domain_resolver(const Json& outbound, std::string_view resolver_tag);
std::vector<RouteKind> available_routes(const VmCoreParams& p);

// ---- status and the table ------------------------------------------------------------
struct CoreStatus {
  std::string route = "reality";
  std::optional<std::string> pin;
  std::vector<std::string> routes;
  std::optional<bool> ok;
  std::optional<std::uint32_t> delay_ms;
  std::optional<std::string> air_node;
  std::optional<std::int64_t> air_index;
  std::uint32_t switches = 0;
  std::uint32_t restarts = 0;
  std::uint16_t port = 0;
  std::optional<std::string> error;
  // Pins given (every has_route counts one) and the last of them the supervisor has acted
  // on: switched to it, or tried and failed.
  std::uint64_t pins_given = 0;
  std::uint64_t pins_acted = 0;
  // Evaluations completed.
  std::uint64_t evaluations = 0;
  bool operator==(const CoreStatus&) const = default;
};

// A pin given through pin_route, to learn what the supervisor made of it.
struct PinTicket {
  std::shared_ptr<CoreRecord> core;
  std::uint64_t number = 0;
};

// A start by the route monitor's revival: the port and which entry it made (or kept).
struct Revived {
  std::uint16_t port = 0;
  std::uint64_t serial = 0;
};

// The machines' route cores, one per machine id, each with its supervisor; the loopback
// ports they hold and the clock difference their output reported last.
class Cores {
 public:
  // A machine's core goes with its "<id>#alt" and "<id>#relay" forwarders; its cores are
  // started through `own`.
  Cores(Forwarders& forwarders, const OwnCores& own);
  Cores(const Cores&) = delete;
  Cores& operator=(const Cores&) = delete;

  // The core's inbound port. A running core with equal parameters is kept.
  rt::Task<Result<std::uint16_t>> start(std::string id, std::filesystem::path core_path, VmCoreParams params);
  rt::Task<std::optional<CoreStatus>> info(std::string id);
  // Pins as pin_route does; false when the machine has no core.
  rt::Task<bool> has_route(std::string id, std::optional<std::string> kind);
  // Stops the machine's core and its alternative and relay forwarders.
  rt::Task<void> stop(std::string id);
  // Logout: every machine's core, each awaited.
  rt::Task<void> stop_all();

  // Pins a route kind the core offers (any other unpins) and wakes its supervisor; the
  // pin's ticket, none when the machine has no core.
  rt::Task<std::optional<PinTicket>> pin_route(std::string id, std::optional<std::string> kind);
  // Waits until the supervisor has acted on the pin (switched to it, or tried and failed);
  // the status then. None when the core ended first.
  static rt::Task<std::optional<CoreStatus>> pin_outcome(PinTicket ticket);
  // Puts `previous` back as the machine's pin, unless another pin was given since the ticket's
  // or the core was replaced.
  rt::Task<void> restore_pin(std::string id, PinTicket ticket, std::optional<std::string> previous);
  // Gives a machine's new core the user's stored choice (`route_pref`; empty or unknown:
  // automatic) and waits until the supervisor has acted on it. A route this core does not
  // offer leaves it on automatic choice, with a WARN line naming the machine `name`.
  rt::Task<void> apply_route_pref(std::string id, std::string name, std::string route_pref);

  // The route monitor's revival of a machine's core whose supervisor gave up: it starts the
  // core only while the machine's entry is still the one the monitor saw (`seen`: its serial,
  // 0 for none) and `go()` holds, both judged under the machine's gate, so that a start by
  // anyone else since then wins; the new core starts with `pin`. None when it stood down.
  rt::Task<Result<std::optional<Revived>>> revive(std::string id, std::filesystem::path core_path, VmCoreParams params,
                                                  std::optional<std::string> pin, std::uint64_t seen,
                                                  std::function<bool()> go);
  // Stops the machine's core when its entry is still the one of `serial`.
  rt::Task<void> stop_if(std::string id, std::uint64_t serial);

  // The machine's entry, none when it has no core; every entry. An entry keeps its loopback
  // ports leased while anyone holds it.
  rt::Task<std::shared_ptr<const CoreRecord>> record(std::string id);
  rt::Task<std::vector<std::shared_ptr<const CoreRecord>>> records();
  // Every supervisor evaluates its routes now.
  rt::Task<void> wake_all();

  ClockSkewRecord& clock_skew() { return *skew_; }

 private:
  struct Revival;
  rt::Task<Result<std::optional<Revived>>> start_core(std::string id, std::filesystem::path core_path,
                                                      VmCoreParams params, const Revival* revival);
  rt::Task<bool> remove_core(const std::string& id, std::optional<std::uint64_t> serial);
  std::shared_ptr<rt::AsyncMutex> gate(const std::string& id);

  Forwarders& forwarders_;
  const OwnCores& own_;
  rt::AsyncMutexOf<std::unordered_map<std::string, std::shared_ptr<CoreRecord>>> table_;
  // One start or stop at a time per machine; other machines are not held up.
  rt::Guarded<std::map<std::string, std::shared_ptr<rt::AsyncMutex>>> gates_;
  // Ports handed to this table's cores stay taken until their core's entry is dropped, so
  // two starts never pick the same port between the probe bind and the core's own bind.
  std::shared_ptr<rt::Guarded<std::set<std::uint16_t>>> leased_ =
      std::make_shared<rt::Guarded<std::set<std::uint16_t>>>();
  std::atomic<std::uint64_t> serials_{0};
  std::shared_ptr<ClockSkewRecord> skew_ = std::make_shared<ClockSkewRecord>();
};

rt::Task<Status> select_route(std::string name, std::uint16_t port, std::string secret);
rt::Task<std::optional<std::uint32_t>> probe_delay(std::string proxy, std::string url, std::uint16_t port,
                                                   std::string secret);
std::string encode_test_url(std::string_view url);

}  // namespace pexil::net
