#pragma once
// The network phase's own working state and its route-core steps. Private to src/vm.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "boot_run.hpp"
#include "pexil/net/routes.hpp"

namespace pexil::vm {

// The machine-record fields that the mode choice sets; written once the mode is settled.
struct ModeFields {
  std::uint16_t core_port = 0;
  bool core_aead = false;
  std::string gw_flow, gw_pbk, gw_sid, gw_fp;
  std::vector<std::string> alt_upstreams;
  std::string alt_key;
  std::string relay_upstream, relay_user;
  std::vector<std::string> core_routes;
};

struct NetRun {
  PropList end_to_end;  // the list as it was before the mode choice
  bool core_mode = false;
  bool sso_auto = false;
  int deliveries = 0;
  int limit = 2;
  bool taken = false;
  std::optional<std::string> vpn;  // "failed" or "up"
  std::string last_error;          // the agent's last error as reported (trimmed), or empty
  std::vector<std::string> tried_routes;
  std::uint64_t fwd_base = 0;
  std::chrono::steady_clock::time_point taken_at{};
};

// "-" when no final VPN state was read.
inline std::string vpn_shown(const NetRun& n) { return n.vpn.value_or("-"); }

struct CoreStarted {
  std::uint16_t port = 0;
  std::string key;
  ModeFields fields;
};

// Starts the machine's route core with its "#alt" and "#relay" forwarders; any failure
// means end-to-end mode for this boot.
rt::Task<Result<CoreStarted>> start_route_core(BootRun& run, bool aead);

enum class SwitchOutcome { switched, fall_back, neither };
// After a failed connection in core mode: selects the next untried route that answers, or
// says whether to fall back to end-to-end mode.
rt::Task<SwitchOutcome> switch_route(BootRun& run, NetRun& net);

// The inbound key of the machine on its route core, shared with the resumption.
using net::core_inbound_key;

}  // namespace pexil::vm
