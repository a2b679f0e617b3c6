// The bridge's counted threads and the client's quit.
#include "pexil/hostx/threads.hpp"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace pexil::hostx {

struct Threads::Core {
  std::atomic<bool> quit{false};
  mutable std::mutex mu;  // the count, the sockets and the flag's setting
  std::condition_variable cv;
  int n = 0;
  std::set<int> sockets;
};

Threads::Threads() : core_(std::make_shared<Core>()) {}

const std::atomic<bool>& Threads::quit_flag() const { return core_->quit; }

bool Threads::begin() const {
  std::lock_guard lk(core_->mu);
  if (quitting()) return false;
  ++core_->n;
  return true;
}

void Threads::end(Core& core) {
  // The thread's OpenSSL state (libssh's random generators) goes now: left to the thread's
  // exit, it would race the process's exit once the quit has let that go on.
  OPENSSL_thread_stop();
  std::lock_guard lk(core.mu);
  --core.n;
  core.cv.notify_all();
}

int Threads::live() const {
  std::lock_guard lk(core_->mu);
  return core_->n;
}

void Threads::begin_quit() const {
  // Under the lock: a thread or a connection either came before (and is waited for, or shut
  // down) or sees the flag.
  std::lock_guard lk(core_->mu);
  core_->quit.store(true, std::memory_order_release);
  for (int fd : core_->sockets) ::shutdown(fd, SHUT_RDWR);
}

bool Threads::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lk(core_->mu);
  return core_->cv.wait_for(lk, limit, [&] { return core_->n == 0; });
}

bool Threads::add_socket(int fd) const {
  std::lock_guard lk(core_->mu);
  if (quitting()) return false;
  core_->sockets.insert(fd);
  return true;
}

void Threads::forget_socket(int fd) const {
  std::lock_guard lk(core_->mu);
  core_->sockets.erase(fd);
}

}  // namespace pexil::hostx
