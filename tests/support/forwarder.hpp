#pragma once
// Entry forwarders for tests: the main forwarder of a machine in front of loopback ports,
// and which forwarders run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/net/forward.hpp"

namespace pexil::test {

// Starts forwarder `key` with the main settings, its upstreams 127.0.0.1 at `ports` in
// order; fails the test when it does not start.
inline void start_loopback_forwarder(net::Forwarders& forwarders, const std::string& key,
                                     const std::vector<std::uint16_t>& ports) {
  std::vector<net::Upstream> ups;
  for (auto p : ports) ups.push_back(net::Upstream{"127.0.0.1", "", p});
  auto r = rt::block_on(forwarders.start(key, ups, net::ForwarderSettings::main(), 0));
  ASSERT_TRUE(r) << r.error().chain();
}

inline std::vector<std::string> running_forwarders(net::Forwarders& forwarders) {
  auto keys = rt::block_on(forwarders.keys());
  std::sort(keys.begin(), keys.end());
  return keys;
}

inline bool forwarder_running(net::Forwarders& forwarders, const std::string& key) {
  return rt::block_on(forwarders.info(key)).has_value();
}

}  // namespace pexil::test
