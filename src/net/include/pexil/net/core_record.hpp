#pragma once
// One row of the route core table (AppState::cores) and what its supervisor shares.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net::aio {
class TaskHandle;
}

namespace pexil::net {

// Loopback ports held for one core until its entry is dropped.
struct PortLease {
  std::vector<std::uint16_t> ports;
  PortLease() = default;
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  ~PortLease();
};

// One pending wake-up at most; giving never blocks.
struct CoreWake {
  struct Impl;
  CoreWake();
  ~CoreWake();
  void give();
  // Returns at once when a wake-up is pending (taking it), else at the next give().
  rt::Task<void> wait();
  std::unique_ptr<Impl> impl;
};

// Callers waiting for the supervisor to act on their pin (hostcore::pin_outcome): woken
// after each of its steps that may settle a pin, and when it ends.
struct PinWatch {
  std::mutex mu;
  bool ended = false;
  std::vector<std::shared_ptr<CoreWake>> waiting;
  // False when the supervisor has ended already.
  bool add(const std::shared_ptr<CoreWake>& w);
  void remove(const std::shared_ptr<CoreWake>& w);
  void wake_all();
  void end();
};

struct CoreRecord {
  // Tells one entry of a machine from a later one (never 0).
  std::uint64_t serial = 0;
  hostcore::VmCoreParams params;
  std::uint16_t controller_port = 0;
  std::string controller_secret;
  std::shared_ptr<rt::Guarded<hostcore::CoreStatus>> status;
  std::shared_ptr<CoreWake> wake;
  std::shared_ptr<PinWatch> watch;
  std::shared_ptr<aio::TaskHandle> task;
  std::shared_ptr<PortLease> ports;
};

// The route monitor's revival of a machine's core whose supervisor gave up: it starts the
// core only while the machine's entry is still the one the monitor saw (`seen`: its serial,
// 0 for none) and `go()` holds, both judged under the machine's gate, so that a start by
// anyone else since then wins; the new core starts with `pin`. None when it stood down.
struct Revived {
  std::uint16_t port = 0;
  std::uint64_t serial = 0;
};
rt::Task<Result<std::optional<Revived>>> revive_vm_core(AppState& app, std::string id, std::filesystem::path core_path,
                                                        hostcore::VmCoreParams params, std::optional<std::string> pin,
                                                        std::uint64_t seen, std::function<bool()> go);
// Stops the machine's core when its entry is still the one of `serial`.
rt::Task<void> stop_vm_core_if(AppState& app, std::string id, std::uint64_t serial);

}  // namespace pexil::net
