#pragma once
// A loopback listener that hands every accepted connection to the bridge's server on a
// thread of its own: the stand-in for the forwarded channels in tests and benchmarks.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "../support/loopback.hpp"
#include "pexil/hostx/hostexec.hpp"

namespace pexil::test {

class LoopbackServer {
 public:
  LoopbackServer(hostx::ServerConfig cfg, hostx::HostExecHandler tmpl)
      : cfg_(std::move(cfg)), tmpl_(std::move(tmpl)) {
    fd_ = loopback_listener(64);
    port_ = port_of(fd_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (stop_) return;
          continue;
        }
        // A forwarded channel arrives through a socket pair; on TCP, Nagle's delay would
        // hold back the small replies that keep a pipelined client going.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lk(mu_);
        workers_.emplace_back([this, c] { hostx::serve_fd(pexil::UniqueFd(c), cfg_, tmpl_); });
      }
    });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& w : workers_) w.join();
  }
  int port() const { return port_; }

 private:
  hostx::ServerConfig cfg_;
  hostx::HostExecHandler tmpl_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> workers_;
};

}  // namespace pexil::test
