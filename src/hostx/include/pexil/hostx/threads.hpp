#pragma once
// The bridge's own threads (connections to machines, server sessions, downloads) and the
// client's quit: every thread is counted, and quitting ends them all before the process
// tears down what they use.
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace pexil::hostx {

// Set once the client quits; long operations of the bridge watch it (a pexil::Stop can too).
const std::atomic<bool>& quit_flag();
inline bool quitting() { return quit_flag().load(std::memory_order_acquire); }

// At exit: sets the flag, ends every live connection to a machine (their sockets are shut
// down, so a login or a script in progress fails at once), forgets the session records and
// rewrites vms.txt without them, then waits at most `limit` for every counted thread to
// end. True when none is left.
bool quit(std::chrono::milliseconds limit);
// The subsystem's stop at exit: quit() with the time the exit allows the bridge.
void stop();
// Threads counted now.
int live_threads();

namespace detail {
bool thread_begin();  // false once quitting: nothing starts then
void thread_end();
}  // namespace detail

// Runs `fn` on a counted thread of its own. Once quitting it starts nothing, returns false
// and leaves `fn` as it was (the caller decides what becomes of what it holds).
template <class F>
bool start_thread(F&& fn) {
  if (!detail::thread_begin()) return false;
  try {
    std::thread([f = std::forward<F>(fn)]() mutable {
      {
        auto g = std::move(f);  // what the job holds goes before the thread counts as ended
        g();
      }
      detail::thread_end();
    }).detach();
  } catch (...) {
    detail::thread_end();
    return false;
  }
  return true;
}

}  // namespace pexil::hostx
