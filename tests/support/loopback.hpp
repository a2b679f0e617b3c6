#pragma once
// Loopback peers for tests and benches: listening and connected sockets on 127.0.0.1, free
// ports, waiting for a port to answer, and an echo server that passes a half-close back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pexil::test {

// The listening socket, or -1.
inline int loopback_listener(int backlog = 16) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline std::uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A socket listening on 127.0.0.1:port (0: a port the system picks) or connected to it; -1.
inline int loopback_socket(std::uint16_t port, bool listen_it) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (listen_it) {
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      return -1;
    }
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  } else {
    timeval tv{60, 0};  // a broken path fails the test instead of hanging it
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  return fd;
}

// A connection to 127.0.0.1:port, or -1.
inline int dial(std::uint16_t port) { return loopback_socket(port, false); }

// A port nothing listens on (bound once, then closed). Picked below the system's range for
// the own ends of outgoing connections: a port of that range, once let go, may become some
// connection's own end before the test's peer binds it. From 23000 on: the fixed ports of
// the machine's session windows and host bridge lie below.
inline std::uint16_t free_port() {
  int low = 32768;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
  if (low > 23100) {
    thread_local std::mt19937 rng{std::random_device{}()};
    std::uniform_int_distribution<int> pick(23000, low - 1);
    for (int i = 0; i < 64; ++i) {
      const auto port = static_cast<std::uint16_t>(pick(rng));
      if (int fd = loopback_socket(port, true); fd >= 0) {
        ::close(fd);
        return port;
      }
    }
  }
  int fd = loopback_socket(0, true);
  auto p = port_of(fd);
  ::close(fd);
  return p;
}

// A port that refuses every connection for as long as this lives: a socket bound to it that
// never listens. A port merely let go can be taken meanwhile by another test's listener, or
// become the own end of an outgoing connection and so connect to itself; a port held bound
// (without SO_REUSEADDR) can be neither.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("no port could be held: " + std::to_string(errno));
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  ~RefusingPort() { ::close(fd_); }
  std::uint16_t port() const { return port_of(fd_); }

 private:
  int fd_;
};

// Waits until something accepts on the port (the peer program has started), up to 10 s.
inline bool wait_port(std::uint16_t port) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    int fd = loopback_socket(port, false);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Echoes every byte; at the client's end of stream it shuts its own sending side.
// `Both` listens on [::1] too, on the same port: a peer that dials "localhost" through a
// program that takes only the first address the name has (::1 on most computers) reaches it.
class EchoServer {
 public:
  enum Loopbacks { V4, Both };
  explicit EchoServer(Loopbacks on = V4) {
    for (int tries = 0; tries < 16; ++tries) {
      fds_[0] = loopback_socket(0, true);
      port_ = port_of(fds_[0]);
      if (on == V4 || (fds_[1] = v6_listener(port_)) >= 0) break;
      ::close(fds_[0]);
    }
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        if (::poll(p, fds_[1] >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) return;
        for (const auto& one : p) {
          if (one.fd < 0 || !one.revents) continue;
          if (one.revents & (POLLERR | POLLHUP | POLLNVAL)) return;  // shut at the end
          int c = ::accept(one.fd, nullptr, nullptr);
          if (c < 0) return;
          accepted_.fetch_add(1);
          std::thread(serve, c).detach();
        }
      }
    });
  }
  ~EchoServer() {
    for (int fd : fds_)
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  static int v6_listener(std::uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static void serve(int c) {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::read(c, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(c, buf.data() + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return (void)::close(c);
        off += w;
      }
    }
    ::shutdown(c, SHUT_WR);
    char x;
    while (::read(c, &x, 1) > 0) {
    }
    ::close(c);
  }
  int fds_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// This process's own TCP sockets whose peer is the port (one the peer has ended and this
// process still holds, in CLOSE-WAIT, included), each counted once however many descriptors it
// has. Asked of the descriptors themselves: the kernel's table (/proc/net/tcp) is read a page
// at a time while other programs' sockets come and go, so a line can show twice or not at all.
inline std::size_t own_sockets_to(std::uint16_t port) {
  std::set<ino_t> ours;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(e.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    const bool v4 = peer.ss_family == AF_INET, v6 = peer.ss_family == AF_INET6;
    if (!v4 && !v6) continue;
    const std::uint16_t p = ntohs(v4 ? reinterpret_cast<const sockaddr_in*>(&peer)->sin_port
                                     : reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_port);
    if (p == port) ours.insert(st.st_ino);
  }
  return ours.size();
}

// Writes `data` on a thread while the caller reads; half-closes after it when asked.
// Reads until the peer's end of stream, or until `want` bytes came back.
inline std::string echo_io(std::uint16_t port, const std::string& data, bool half_close, std::size_t want) {
  int fd = loopback_socket(port, false);
  if (fd < 0) return "<connect failed>";
  std::thread writer([fd, &data, half_close] {
    std::size_t off = 0;
    while (off < data.size()) {
      ssize_t w = ::write(fd, data.data() + off, data.size() - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
  });
  std::string got;
  std::vector<char> buf(65536);
  while (got.size() < want) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    got.append(buf.data(), static_cast<std::size_t>(n));
  }
  writer.join();
  ::close(fd);
  return got;
}

// Sends `data` then half-closes; returns everything read until the peer's end of stream.
inline std::string echo_round_trip(std::uint16_t port, const std::string& data) {
  return echo_io(port, data, true, std::string::npos);
}

// Sends `data` and reads as many bytes back, without half-closing first.
inline std::string echo_exchange(std::uint16_t port, const std::string& data) {
  return echo_io(port, data, false, data.size());
}

}  // namespace pexil::test
