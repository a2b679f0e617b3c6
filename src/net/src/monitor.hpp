#pragma once
// The route monitor's record of what it saw in earlier cycles. Private to src/net.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexil/app/state.hpp"
#include "pexil/net/net.hpp"

namespace pexil::net {

struct Net::Monitor {
  // What the host network looked like.
  struct Snapshot {
    std::string local;
    std::optional<std::uint32_t> adapter;
    std::optional<std::uint16_t> proxy_port;
    bool operator==(const Snapshot&) const = default;
  };

  std::mutex mu;
  std::uint64_t cycles = 0;
  std::optional<Snapshot> previous;
  std::map<std::string, ReviveBackoff> revive;
  // Last seen values: outage count per forwarder key, VPN state and route test per machine.
  std::map<std::string, std::uint64_t> outages;
  std::map<std::string, std::string> vpn;
  std::map<std::string, bool> route_ok;

  static rt::Task<Snapshot> take_snapshot(Adapter adapter);
  // The steps of one cycle.
  static rt::Task<void> network_check(Net& net);
  static rt::Task<void> revive_core(Net& net, std::string id, app::VmEntry vm);
  static rt::Task<void> forwarder_drops(Net& net, app::AppHandle* handle, std::vector<std::string> keys);
  static rt::Task<void> route_drop(Net& net, app::AppHandle* handle, std::string id);
  // True when the machine's VPN is "up".
  static rt::Task<bool> vpn_drop(Net& net, app::AppHandle* handle, std::string id, std::string machine, bool busy);
  static rt::Task<void> airport_check(Net& net, app::AppHandle* handle);
};

}  // namespace pexil::net
