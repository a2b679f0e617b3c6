#pragma once
// Every wait longer than a moment goes through this clock, so tests can run the
// minutes-long waits of the system in virtual time (ManualClock).
#include <chrono>
#include <cstdint>

#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"

namespace pexil {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point wall() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Cancellable: a parallel group (`||`) or a cancelled parent ends the wait early.
  virtual rt::Task<void> sleep(std::chrono::nanoseconds d) = 0;
  // For code already running on a blocking thread.
  virtual void sleep_blocking(std::chrono::nanoseconds d) = 0;
};

Clock& clock();
// nullptr restores the real clock.
void set_clock(Clock* c);

// Whole seconds of Unix time, signed so that differences never wrap.
std::int64_t unix_seconds();

inline rt::Task<void> sleep_for(std::chrono::nanoseconds d) { return clock().sleep(d); }

// How often a stoppable wait looks at its stop.
inline constexpr std::chrono::milliseconds kStopPoll{100};

// Sleeps `d` on `c`, looking at `stop` every kStopPoll (of that clock's time); true when
// the stop ended the wait early (also when it was already requested).
rt::Task<bool> sleep_or_stop(Clock& c, std::chrono::nanoseconds d, Stop stop);

// Virtual time for tests: starts at the real wall time, moves only on advance().
// Destroy it only when nothing sleeps on it any more: a sleeper's wake-up goes with it.
class ManualClock final : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  std::chrono::system_clock::time_point wall() override;
  std::chrono::steady_clock::time_point now() override;
  rt::Task<void> sleep(std::chrono::nanoseconds d) override;
  void sleep_blocking(std::chrono::nanoseconds d) override;
  // Moves time forward and wakes every sleeper whose deadline has come.
  void advance(std::chrono::nanoseconds d);
  void set_wall(std::chrono::system_clock::time_point t);
  // Number of tasks and threads currently sleeping (tests wait for it to settle).
  std::size_t sleepers() const;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace pexil
