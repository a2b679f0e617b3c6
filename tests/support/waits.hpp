#pragma once
// Waiting for what other threads, processes or background tasks make true.
#include <chrono>
#include <thread>

#include "pexil/base/clock.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::test {

// Waits for `pred` to hold, however long the machine takes, looking again whenever a little
// time has passed. The limit is no guess of how long that is: it only turns a hang into a
// failure before CTest's own time limit ends the program.
inline constexpr std::chrono::milliseconds kHangGuard{std::chrono::seconds(240)};
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = kHangGuard) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<bool>(pred());
}

// Before a test's virtual clock goes: background tasks that sleep on it (a failed start's
// network check) run to their end while it moves by `step`. Watchers that never end get a few
// seconds, then stay behind.
inline void drain_spawned(ManualClock& clk, std::chrono::nanoseconds step) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!rt::wait_spawned(std::chrono::milliseconds(2)) && std::chrono::steady_clock::now() < until)
    if (clk.sleepers() > 0) clk.advance(step);
}

}  // namespace pexil::test
