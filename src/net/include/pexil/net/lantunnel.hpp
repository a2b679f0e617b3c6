#pragma once
// LAN tunnels: a program inside a machine connects to 127.0.0.1:vm_port, the machine's SSH
// server carries it back over a remote forward, and this computer relays it to the service
// on the user's network. One session task per machine with an enabled LAN service.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::lantunnel {

// What a session needs of a machine, read afresh from the client state each time.
struct TunnelInfo {
  std::string machine;
  std::string password;  // empty when the machine has no usable device credential
  std::vector<LanService> services;  // the enabled ones, in stored order; never empty
  std::uint16_t ssh_port = 0;
};

// Pauses of a session (tests shorten them).
struct Timing {
  std::chrono::milliseconds waiting_pause{10000};  // machine not running
  std::chrono::milliseconds error_pause{5000};     // after a connection returned
  std::chrono::milliseconds tick{3000};            // a connected session's pass
  std::chrono::milliseconds probe_every{60000};
  std::chrono::milliseconds target_limit{5000};    // connecting to a LAN target
  std::chrono::milliseconds retry_base{3000};      // first retry of a refused forward
};
Timing& timing();

// Starts the machine's session unless one runs or it has no enabled LAN service.
// (Declared in pexil/net/startup.hpp as well, for the setup step.)
void start_lan_tunnel(std::string_view id);
// (status word, reason) for the machine list.
std::pair<std::string, std::string> service_status(std::string_view id, const LanService& svc);
std::optional<TunnelInfo> connection_info(std::string_view id);
void set_status(std::string_view id, std::string_view svc, std::string_view status, std::string_view why);
// The stored entry, if any (the machine list's raw view).
std::optional<std::pair<std::string, std::string>> stored_status(std::string_view key);
bool session_running(std::string_view id);

// The pause before the next forward request after `failures` refusals in a row:
// 3 s doubling, at most 300 s (scaled by timing().retry_base).
std::chrono::milliseconds retry_delay(std::uint32_t failures);

rt::Task<void> lan_tunnel_session(std::string id);

// Registers lan_add, lan_set_enabled and lan_remove.
void register_commands();

// The commands' bodies (null or the plain message).
Status lan_add(std::string id, std::string name, std::string target, std::uint16_t vm_port);
Status lan_set_enabled(std::string id, std::string svc, bool enabled);
Status lan_remove(std::string id, std::string svc);

// "address:port" as lan_add reads it: (host without brackets, port), or none.
std::optional<std::pair<std::string, std::uint16_t>> parse_target(std::string_view text);

}  // namespace pexil::lantunnel
