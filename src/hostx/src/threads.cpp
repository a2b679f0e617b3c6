// The bridge's counted threads and the client's quit.
#include "pexil/hostx/threads.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>

#include "pexil/app/logbuf.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"

namespace pexil::hostx {

namespace {

std::atomic<bool> g_quit{false};

// Never destroyed: a thread that outlives the exit's wait still finds them.
struct Count {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
};
Count& count() {
  static auto* c = new Count();
  return *c;
}

}  // namespace

const std::atomic<bool>& quit_flag() { return g_quit; }

namespace detail {

bool thread_begin() {
  auto& c = count();
  std::lock_guard lk(c.mu);
  if (quitting()) return false;
  ++c.n;
  return true;
}

void thread_end() {
  // The thread's OpenSSL state (libssh's random generators) goes now: left to the thread's
  // exit, it would race the process's exit once quit() has let that go on.
  OPENSSL_thread_stop();
  auto& c = count();
  std::lock_guard lk(c.mu);
  --c.n;
  c.cv.notify_all();
}

}  // namespace detail

int live_threads() {
  auto& c = count();
  std::lock_guard lk(c.mu);
  return c.n;
}

bool quit(std::chrono::milliseconds limit) {
  {
    // Under the count's lock: a thread either started before (and is waited for) or sees the flag.
    std::lock_guard lk(count().mu);
    g_quit.store(true, std::memory_order_release);
  }
  shut_down_live_connections();
  forget_sessions();
  auto& c = count();
  std::unique_lock lk(c.mu);
  return c.cv.wait_for(lk, limit, [&] { return c.n == 0; });
}

void stop() {
  if (!quit(std::chrono::seconds(4)))
    logbuf::warn("hostx", fmt::format("退出时本机执行还有 {} 个后台线程没结束", live_threads()));
}

}  // namespace pexil::hostx
