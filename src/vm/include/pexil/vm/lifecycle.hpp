#pragma once
// Taking machines down: the host side of a machine's network, ending host processes by
// id, the fusion client table, and the lifecycle commands (stop, delete, reset, upgrade)
// with the machine display preferences.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "pexil/app/fwd.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::net {
class Net;
}

namespace pexil::vm {

// Stops the machine's route core (with its "#alt" and "#relay" forwarders), then its
// entry forwarder. Never fails; a machine with neither is left as it is.
rt::Task<void> stop_vm_network(net::Net& routes, std::string id);

// Ends a host process that this client started, with all of its descendants (its process
// group and every process below it). 0 does nothing. Blocks until the signals are sent.
void kill_process_tree(std::uint32_t pid);

// The fusion windows' host processes: (machine id, fusion app key) → process id. The fusion
// launcher (the chat's) records a client and its end removes it; stop_vm ends a machine's
// clients. The machines own it and share it with the launcher, whose background work holds it.
using FusionKey = std::pair<std::string, std::string>;
class FusionClients {
 public:
  void record(const std::string& id, const std::string& which, std::uint32_t pid);
  // Removes the entry and ends its process (an earlier client of the same program).
  void take(const std::string& id, const std::string& which);
  // Removes the entry while it is still this process's.
  void forget(const std::string& id, const std::string& which, std::uint32_t pid);
  bool recorded(std::uint32_t pid) const;
  // Removes every entry of the machine and ends its processes; other machines' stay.
  void close(const std::string& id);
  std::map<FusionKey, std::uint32_t> entries() const;

 private:
  mutable rt::Guarded<std::map<FusionKey, std::uint32_t>> table_;
};

// The size of a machine's data disk, in MB.
inline constexpr std::uint32_t kDataDiskMb = 51200;

// The VirtualBox name of an upgraded clone: "PEXIL-" + id + "-" + Unix seconds.
std::string unix_secs_text();

}  // namespace pexil::vm
