#pragma once
// The bridge's own threads (connections to machines, server sessions, downloads) and the
// client's quit: every thread is counted, and quitting ends them all before the process
// tears down what they use.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace pexil::hostx {

// One set of counted threads with its quit and the sockets of its live connections to
// machines. Copies share the set: each thread holds a copy, so the count it ends with
// outlives whoever started it.
class Threads {
 public:
  Threads();

  // Set once quitting has begun; long operations watch it (a pexil::Stop can too).
  const std::atomic<bool>& quit_flag() const;
  bool quitting() const { return quit_flag().load(std::memory_order_acquire); }

  // Runs `fn` on a counted thread of its own. Once quitting it starts nothing, returns false
  // and leaves `fn` as it was (the caller decides what becomes of what it holds).
  template <class F>
  bool start(F&& fn) const;

  // The quit's first half: sets the flag and shuts down the socket of every live
  // connection, so a login or a script in progress fails at once.
  void begin_quit() const;
  // Waits at most `limit` for every counted thread to end. True when none is left.
  bool wait(std::chrono::milliseconds limit) const;
  // Threads counted now.
  int live() const;

  // A connection's socket, shut down when quitting begins; false (not taken) once quitting.
  bool add_socket(int fd) const;
  // Out of the set before the socket closes, so a reused number is never shut down.
  void forget_socket(int fd) const;

 private:
  struct Core;
  bool begin() const;  // false once quitting: nothing starts then
  static void end(Core& core);
  std::shared_ptr<Core> core_;
};

template <class F>
bool Threads::start(F&& fn) const {
  if (!begin()) return false;
  try {
    std::thread([core = core_, f = std::forward<F>(fn)]() mutable {
      {
        auto g = std::move(f);  // what the job holds goes before the thread counts as ended
        g();
      }
      end(*core);
    }).detach();
  } catch (...) {
    end(*core_);
    return false;
  }
  return true;
}

}  // namespace pexil::hostx
