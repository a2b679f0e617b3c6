#pragma once
// Whether this computer reaches a gateway: TCP connects straight to the endpoints within
// one overall budget, then through the user's local proxy. The ways out are a small
// table of functions so that tests can stand in for the network. Private to src/vm.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/vm/routes.hpp"

namespace pexil::vm {

struct HostNetProbes {
  // One TCP connect to the endpoint; true when it connected. Must end when cancelled.
  std::function<rt::Task<bool>(Upstream)> direct;
  // The local proxy's ports (empty: none found).
  std::function<rt::Task<std::vector<std::uint16_t>>()> detect_proxy;
  // One connect to the endpoint through the proxy; true when it connected. Must end when cancelled.
  std::function<rt::Task<bool>(std::vector<std::uint16_t>, Upstream)> via_proxy;
  // Another program's TUN adapter holding the default route. Blocking.
  std::function<std::optional<std::string>()> tun_adapter;
};

// The real network of this computer.
HostNetProbes real_probes();
// What the boot sequence uses: the real network unless a test put its own in place.
HostNetProbes current_probes();
// Tests only: nullptr restores the real network.
void set_probes_for_tests(const HostNetProbes* p);

struct GatewayLimits {
  std::chrono::milliseconds direct_total{6000};
  std::chrono::milliseconds direct_each{3000};
  std::size_t proxy_endpoints = 2;
  std::chrono::milliseconds proxy_each{4000};
};

enum class GatewayVerdict { direct, via_proxy, unreachable, cancelled };

// Waits run on clock(); a raised `stop` ends the check (within kStopPoll) as cancelled.
rt::Task<GatewayVerdict> check_gateway(std::vector<Upstream> endpoints, HostNetProbes probes, Stop stop,
                                       GatewayLimits limits = {});

}  // namespace pexil::vm
