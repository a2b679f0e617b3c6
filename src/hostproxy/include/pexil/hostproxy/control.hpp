#pragma once
// The running core's controller as the host proxy uses it: choosing the member of the
// selector "proxy" that stands for a pick, sending a JSON body, and the latency test.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/hostproxy/runtime.hpp"

namespace pexil::hostproxy {

// The member for a pick: "auto", "n-<id>" or its public-DNS twin "n-<id>-pub" (the faster
// of the two by the core's last delays, else by the last latency test, when the core has it).
rt::Task<std::string> current_pick(HostProxyRuntime& hp, std::string pick, std::uint16_t ctl_port, std::string secret);
// PUT with a JSON body; a status outside 200-299 is an error "<code> <reason>".
rt::Task<Status> controller_send(json::Value body, std::string path, std::uint16_t ctl_port, std::string secret);
// Selects the pick's member in the core; the outcome is not looked at.
rt::Task<void> select_proxy(HostProxyRuntime& hp, std::uint16_t ctl_port, std::string secret, std::string pick);

struct NodeTest {
  std::map<std::int64_t, std::uint32_t> latency;
  std::set<std::int64_t> prefer_pub;
};
// Measures every node and its twin through the core's delay test, 32 at a time; logs one
// line with the counts. Never fails.
rt::Task<NodeTest> test_nodes(std::vector<std::int64_t> ids, std::uint16_t ctl_port, std::string secret);

}  // namespace pexil::hostproxy
