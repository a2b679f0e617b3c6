#pragma once
// The machine routes above the core and forwarder tables: the pieces of the route monitor,
// and what the routes need of the subsystems above this one.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pexil/api/fwd.hpp"
#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net {

// The key of a machine's inbound on its route core, derived from the device credential;
// the boot sequence pushes the same key into the machine, so it never changes.
std::string core_inbound_key(std::string_view credential);

// The gateway a machine's route core connects to, as the service's configuration names it
// and the machine's record keeps it.
struct CoreGateway {
  std::string flow;
  std::string server_name;
  std::string public_key;
  std::string short_id;
  std::string fingerprint;
};
// The part of a route core's parameters that the boot and the resumption both fill: the
// inbound key and the device credential, the gateway, the core's port, the entry forwarder's
// port and the cipher. The relay, the airport and the alternative part are the caller's.
void fill_route_core(VmCoreParams& p, std::string_view credential, CoreGateway gw, std::uint16_t port,
                     std::uint16_t fwd_port, bool aead);

// The failure code of a machine's last error text: before the first ":", trimmed and
// lower-cased, kept when it is 1 to 32 of "a"-"z" and "_"; else empty.
std::string failure_code(std::string_view text);

// The host's outbound address for the log: "无", "<a>.<b>.x.x" or "IPv6".
std::string mask_local_address(std::string_view addr);

// Back-off of the monitor's attempts to bring back a core whose supervisor gave up: the
// first attempt at once, then pauses doubling from kFirst up to kCap; forgotten once the
// core has run for kCap since the last attempt.
struct DeadCore {
  VmCoreParams params;
  std::optional<std::string> pin;
};
struct ReviveBackoff {
  static constexpr std::chrono::seconds kFirst{15};
  static constexpr std::chrono::seconds kCap{15 * 60};
  std::uint32_t attempts = 0;
  std::chrono::steady_clock::time_point last_attempt{};
  std::chrono::steady_clock::time_point next_try{};
  std::string last_logged;
  // The core to bring back (its last parameters and pin), while it is down.
  std::optional<DeadCore> pending;
  bool due(std::chrono::steady_clock::time_point now) const { return attempts == 0 || now >= next_try; }
  // Counts an attempt at `now`; true for the first one of a streak.
  bool attempted(std::chrono::steady_clock::time_point now);
  // The pause after the attempts so far.
  std::chrono::seconds wait() const;
  // True when `line` differs from the line last logged (which it then becomes).
  bool log_once(const std::string& line);
  // The core runs: the streak ends once it has run for kCap since the last attempt.
  void settle(std::chrono::steady_clock::time_point now);
};

// One cycle of the route monitor runs every 15 seconds.
inline constexpr std::chrono::seconds kMonitorPeriod{15};

// What the route monitor counts for the daily connection statistics.
enum class DailyCount {
  VpnDropped,  // a machine's VPN left "up"
  VpnUpCycle,  // one cycle with a machine's VPN up
};

// Where the route monitor hands what it sees: checks and diagnostics, above this subsystem.
class MonitorSinks {
 public:
  virtual ~MonitorSinks() = default;
  // One drop of a machine's connection with its reason code (the network watcher).
  virtual rt::Task<void> drop(app::AppHandle* handle, std::string id, std::string reason) = 0;
  // Counts one event of today (file work, off the runtime's threads); true when a finished
  // earlier day was just queued.
  virtual rt::Task<bool> daily(DailyCount what) = 0;
  // Sends the queued diagnostics.
  virtual rt::Task<void> upload(std::shared_ptr<api::ApiSession> session) = 0;
};

// What the start-up recovery and the resumption after login need of the host proxy.
class HostProxyHooks {
 public:
  virtual ~HostProxyHooks() = default;
  // Puts the user's system proxy back when the client had changed it. Blocking.
  virtual void restore_system_proxy() = 0;
  // After a login: brings the host proxy back (in the background) when the user left it on;
  // its events go to the shell it was made with.
  virtual void resume_after_login() = 0;
};

}  // namespace pexil::net
