#pragma once
// A loopback TCP relay in front of a server, whose connections can be made to fall silent as
// a paused machine does: from then on no byte moves either way, yet both sockets stay open.
// Connections made after that flow normally.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "loopback.hpp"

namespace pexil::test {

class StallRelay {
 public:
  explicit StallRelay(int target_port) : target_(target_port) {
    fd_ = loopback_listener();
    port_ = port_of(fd_);
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(target_));
        if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(c);
          ::close(t);
          continue;
        }
        std::lock_guard lk(mu_);
        auto& p = pairs_.emplace_back(std::make_unique<Pair>());
        p->a = c;
        p->b = t;
        p->worker = std::thread([this, q = p.get()] { pump(*q); });
      }
    });
  }
  ~StallRelay() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) {
      ::shutdown(p->a, SHUT_RDWR);
      ::shutdown(p->b, SHUT_RDWR);
      p->worker.join();
      ::close(p->a);
      ::close(p->b);
    }
  }
  int port() const { return port_; }
  // Every connection open now falls silent, until wake().
  void silence() {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) p->silent = true;
  }
  // The silent connections carry on (the machine resumes): what was held back flows.
  void wake() {
    std::lock_guard lk(mu_);
    for (auto& p : pairs_) p->silent = false;
  }

 private:
  struct Pair {
    int a = -1, b = -1;
    std::atomic<bool> silent{false};
    std::thread worker;
  };
  void pump(Pair& p) {
    char buf[65536];
    while (!stop_) {
      if (p.silent) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      pollfd f[2] = {{p.a, POLLIN, 0}, {p.b, POLLIN, 0}};
      if (::poll(f, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(f[i].revents & (POLLIN | POLLHUP | POLLERR)) || p.silent) continue;
        ssize_t n = ::read(f[i].fd, buf, sizeof buf);
        int to = i == 0 ? p.b : p.a;
        if (n <= 0) {
          ::shutdown(to, SHUT_WR);
          return;
        }
        for (ssize_t off = 0; off < n;) {
          ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
          if (w <= 0) return;
          off += w;
        }
      }
    }
  }
  int target_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::unique_ptr<Pair>> pairs_;
};

}  // namespace pexil::test
