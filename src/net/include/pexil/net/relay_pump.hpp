#pragma once
// Moves a relayed connection's bytes on a few threads of their own, each with its own epoll
// set: splice through a pipe (the bytes stay in the kernel), or read and write through a
// large buffer where a pipe cannot be had. Nothing is handed between threads per chunk; the
// awaiting task is resumed once, at the end.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "pexil/base/fd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::net::pump {

// Shared by the pump and the relay's idle watch: milliseconds since `t0` (the injectable
// clock) at the last byte moved either way.
struct Activity {
  std::chrono::steady_clock::time_point t0;
  std::atomic<std::uint64_t> last_ms{0};
  std::uint64_t now_ms() const;
  std::uint64_t idle_ms() const { return now_ms() - std::min(now_ms(), last_ms.load()); }
};

// Relays both ways between two connected sockets until both directions have ended (each end
// of stream passed on as a half-close) or either fails. Takes both descriptors: the pump
// closes them when the relay ends, also when the awaiting task is cancelled (at once).
rt::Task<void> relay(UniqueFd a, UniqueFd b, std::shared_ptr<Activity> activity);

// What the relays hold now: pipes in use or kept spare, and copy buffers in use.
struct Usage {
  std::size_t pipes_in_use = 0;
  std::size_t spare_pipes = 0;
  std::size_t buffers_in_use = 0;
  std::size_t relays = 0;
};
Usage usage();
// Tests: no pipe can be had (as when the process runs out of descriptors).
void refuse_pipes_for_tests(bool refuse);

}  // namespace pexil::net::pump
