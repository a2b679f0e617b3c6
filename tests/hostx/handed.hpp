#pragma once
// The host bridge built alone on a test's machine store, with the test's pauses and its own
// answer to whether a machine runs; its commands bound into its own registry.
#include <atomic>
#include <string>
#include <utility>

#include "pexil/cmd/registry.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::test {

// Pauses short enough for a test to see a session retry and notice a change.
inline hostx::Timing quick_timing() {
  using namespace std::chrono_literals;
  hostx::Timing t;
  t.error_pause = 100ms;
  t.waiting_pause = 100ms;
  t.watch = 100ms;
  return t;
}

class HandedHostX {
 public:
  // The machine named `running` runs while `up` is set (none: no machine runs).
  explicit HandedHostX(app::Store& store, std::string running = {}, hostx::Timing timing = quick_timing())
      : machine_(std::move(running)),
        hostx(store, vbox, timing,
              [this](const std::string& m) { return up.load() && !machine_.empty() && m == machine_; }) {
    hostx.bind(registry);
  }
  HandedHostX(const HandedHostX&) = delete;
  HandedHostX& operator=(const HandedHostX&) = delete;

 private:
  const std::string machine_;

 public:
  std::atomic<bool> up{true};
  virtualbox::Hypervisor vbox;
  hostx::HostX hostx;
  cmd::Registry registry;
};

}  // namespace pexil::test
