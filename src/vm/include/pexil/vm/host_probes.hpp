#pragma once
// This computer's ways to the network as the gateway check takes them, and the SSH port
// test of a machine's start. The client uses the real ones; a test hands the machines'
// object its own.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/net/forward.hpp"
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

// The real network of this computer, through its physical adapter and the user's local proxy
// (the routes' in the client).
HostNetProbes real_probes(net::Adapter adapter, net::LocalProxy local_proxy);

// A TCP listener can be bound on 127.0.0.1:port (it is closed at once). As VirtualBox binds
// its forward, with SO_REUSEADDR: the closing connections of a machine that just stopped
// (FIN-WAIT, TIME-WAIT for up to a minute) do not hold the port, another listener does.
bool ssh_port_free(std::uint16_t port);

}  // namespace pexil::vm
