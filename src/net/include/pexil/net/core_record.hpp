#pragma once
// One row of the route core table (Cores) and what its supervisor shares.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/net/hostcore.hpp"

namespace pexil::net {

namespace aio {
class TaskHandle;
}

// Loopback ports held for one core until its entry is dropped: given back to `leased`.
struct PortLease {
  std::shared_ptr<rt::Guarded<std::set<std::uint16_t>>> leased;
  std::vector<std::uint16_t> ports;
  explicit PortLease(std::shared_ptr<rt::Guarded<std::set<std::uint16_t>>> all) : leased(std::move(all)) {}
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

// Callers waiting for the supervisor to act on their pin (Cores::pin_outcome): woken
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
  VmCoreParams params;
  std::uint16_t controller_port = 0;
  std::string controller_secret;
  std::shared_ptr<rt::Guarded<CoreStatus>> status;
  std::shared_ptr<CoreWake> wake;
  std::shared_ptr<PinWatch> watch;
  std::shared_ptr<aio::TaskHandle> task;
  std::shared_ptr<PortLease> ports;
  // The supervisor runs (it has not given up or been stopped) and records no failure.
  bool alive() const;
};

}  // namespace pexil::net
