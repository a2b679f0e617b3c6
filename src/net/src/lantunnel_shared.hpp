#pragma once
// What the LAN tunnel object shares with its sessions. Private to src/net.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "pexil/net/lantunnel.hpp"

namespace pexil::net {

struct LanTunnels::Shared {
  Shared(app::Store& s, hostx::Connector& c, LanTiming t) : store(s), connector(c), timing(t) {}

  void set_status(std::string_view id, std::string_view svc, std::string_view status, std::string_view why,
                  std::string_view cause = {});
  // The machine exists and has an enabled LAN service (memory only).
  bool wanted(std::string_view id) const;
  // The machine's enabled services and SSH login; reads the credential store (blocking).
  std::optional<TunnelInfo> connection_info(std::string_view id) const;

  app::Store& store;
  hostx::Connector& connector;
  const LanTiming timing;
  // Machines with a session.
  mutable std::mutex tunnels_mu;
  std::set<std::string, std::less<>> tunnels;
  // "<id>/<service id>" -> its state.
  mutable std::mutex status_mu;
  std::map<std::string, LanStatus, std::less<>> statuses;
};

}  // namespace pexil::net
