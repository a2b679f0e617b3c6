#pragma once
// Whether this computer reaches a gateway: TCP connects straight to the endpoints within
// one overall budget, then through the user's local proxy (the ways out: HostNetProbes).
// Private to src/vm.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/vm/host_probes.hpp"
#include "pexil/vm/routes.hpp"

namespace pexil::vm {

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
