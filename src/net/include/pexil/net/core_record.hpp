#pragma once
// One row of the route core table (AppState::cores) and what its supervisor shares.
#include <cstdint>
#include <memory>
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

struct CoreRecord {
  hostcore::VmCoreParams params;
  std::uint16_t controller_port = 0;
  std::string controller_secret;
  std::shared_ptr<rt::Guarded<hostcore::CoreStatus>> status;
  std::shared_ptr<CoreWake> wake;
  std::shared_ptr<aio::TaskHandle> task;
  std::shared_ptr<PortLease> ports;
};

}  // namespace pexil::net
