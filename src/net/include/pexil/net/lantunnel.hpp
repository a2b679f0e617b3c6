#pragma once
// LAN tunnels: a program inside a machine connects to 127.0.0.1:vm_port, the machine's SSH
// server carries it back over a remote forward, and this computer relays it to the service
// on the user's network. One session task per machine with an enabled LAN service.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::hostx {
class Connector;
}

namespace pexil::net {

// What a session needs of a machine, read afresh from the client state each time.
struct TunnelInfo {
  std::string machine;
  std::string password;  // empty when the machine has no usable device credential
  std::vector<app::LanService> services;  // the enabled ones, in stored order; never empty
  std::uint16_t ssh_port = 0;
};

// Pauses of a session (tests shorten them).
struct LanTiming {
  std::chrono::milliseconds waiting_pause{10000};  // machine not running
  std::chrono::milliseconds error_pause{5000};     // after a connection returned
  std::chrono::milliseconds tick{3000};            // a connected session's pass
  std::chrono::milliseconds probe_every{60000};
  std::chrono::milliseconds target_limit{5000};    // connecting to a LAN target
  std::chrono::milliseconds retry_base{3000};      // first retry of a refused forward
};

// The pause before the next forward request after `failures` refusals in a row:
// 3 s doubling, at most 300 s (scaled by the timing's retry_base).
std::chrono::milliseconds retry_delay(const LanTiming& timing, std::uint32_t failures);

// "address:port" as lan_add reads it: (host without brackets, port), or none.
std::optional<std::pair<std::string, std::uint16_t>> parse_target(std::string_view text);
// The other way round: "host:port", an IPv6 host in brackets.
std::string format_host_port(std::string_view host, std::uint16_t port);

// The reason of an enabled service that has no outcome yet. While its machine runs, the
// session is on its way to asking for the forward and trying the target; otherwise it waits
// for the machine.
std::string pending_reason(bool machine_running, const app::LanService& svc);

// A service's state as the machine list shows it.
struct LanStatus {
  std::string status;  // "ok", "waiting", "unreachable", "denied" or "off"
  std::string why;     // the reason, in Chinese
  // For "unreachable", why the target did not answer, as a word the page words in its own
  // language ("refused", "timeout", "no_route", "no_host", "reset"); empty for any other cause.
  std::string cause;
  bool operator==(const LanStatus&) const = default;
};

// The LAN services of the machines (their commands) and the sessions that carry them.
// Sessions run on after a command returns: they hold what they share with this object.
class LanTunnels {
 public:
  // Its sessions connect to the machines through `connector` (the host bridge's).
  LanTunnels(app::Store& store, hostx::Connector& connector, LanTiming timing = {});
  LanTunnels(const LanTunnels&) = delete;
  LanTunnels& operator=(const LanTunnels&) = delete;

  // Starts the machine's session unless one runs or it has no enabled LAN service.
  void start(std::string_view id);
  // The service's state for the machine list.
  LanStatus service_status(std::string_view id, const app::LanService& svc) const;
  // The stored entry of "<id>/<service id>", if any (the machine list's raw view).
  std::optional<LanStatus> stored_status(std::string_view key) const;
  bool session_running(std::string_view id) const;

  // ---- the commands ----
  rt::Task<Status> lan_add(std::string id, std::string name, std::string target, std::uint16_t vm_port);
  rt::Task<Status> lan_set_enabled(std::string id, std::string svc, bool enabled);
  rt::Task<Status> lan_remove(std::string id, std::string svc);

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace pexil::net
