// The entry forwarder's relay against socat on the same loopback path: throughput of 1 and 8
// parallel 1 GiB streams, connect latency (p50/p99 over 2,000 connections), and the memory
// the client holds for 500 idle relayed connections. Prints ratios (forwarder / socat).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/net_fixtures.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/process.hpp"
#include "pexil/net/forward.hpp"

using namespace std::chrono;
using Clock = steady_clock;

namespace {

int dial(std::uint16_t port) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(milliseconds(10));
  }
  return -1;
}

int listener(std::uint16_t* port) {
  int fd = pexil::test::loopback_socket(0, true);
  *port = pexil::test::port_of(fd);
  return fd;
}

// Upstream: reads everything (answering each first byte of a connection with one byte),
// then closes at the client's end of stream.
void serve(int lfd) {
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 16);
      bool answered = false;
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        if (!answered) {
          answered = ::write(c, "k", 1) == 1;
        }
      }
      ::close(c);
    }).detach();
  }
}

double stream_gib(std::uint16_t port, int streams) {
  const std::size_t total = 1ull << 30;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i)
    ts.emplace_back([port, total] {
      int fd = dial(port);
      std::vector<char> buf(1 << 18, 'x');
      std::size_t sent = 0;
      while (sent < total) {
        ssize_t w = ::write(fd, buf.data(), std::min(buf.size(), total - sent));
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      char x[16];
      while (::read(fd, x, sizeof x) > 0) {
      }
      ::close(fd);
    });
  for (auto& t : ts) t.join();
  double secs = duration<double>(Clock::now() - t0).count();
  return streams * (total / double(1 << 20)) / secs;  // MiB/s
}

std::pair<double, double> latency(std::uint16_t port) {
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    auto t0 = Clock::now();
    int fd = dial(port);
    (void)::write(fd, "p", 1);
    char c;
    (void)::read(fd, &c, 1);
    us.push_back(duration<double, std::micro>(Clock::now() - t0).count());
    ::close(fd);
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

double idle_kib_per_conn(std::uint16_t port, int pid) {
  long before = rss_kib(pid);
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = dial(port);
    (void)::write(fd, "p", 1);  // relayed and answered: the upstream leg is open
    char c;
    (void)::read(fd, &c, 1);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  long after = rss_kib(pid);
  for (int fd : fds) ::close(fd);
  return (after - before) / 500.0;
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint16_t up_port = 0;
  int lfd = listener(&up_port);
  // The upstream runs in its own process so that its threads do not count as the client's memory.
  pid_t upstream = ::fork();
  if (upstream == 0) {
    serve(lfd);
    _exit(0);
  }
  ::close(lfd);

  pexil::rt::start();
  pexil::AppState app;
  auto fwd = pexil::rt::block_on(pexil::forward::start_entry_forwarder(
      app, "bench", {pexil::forward::Upstream{"127.0.0.1", "", up_port}}, pexil::forward::ForwarderSettings::relay(), 0));
  if (!fwd) return std::fprintf(stderr, "forwarder: %s\n", fwd.error().chain().c_str()), 1;

  std::uint16_t socat_port = 0;
  ::close(listener(&socat_port));
  pexil::proc::Spec spec;
  spec.program = "socat";
  spec.args = {"TCP-LISTEN:" + std::to_string(socat_port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=4096",
               "TCP:127.0.0.1:" + std::to_string(up_port)};
  auto socat = pexil::proc::Child::start(spec, {});
  if (!socat) return std::fprintf(stderr, "socat: %s\n", socat.error().chain().c_str()), 1;
  ::close(dial(socat_port));

  std::printf("%-34s %12s %12s %8s\n", "measure", "forwarder", "socat", "ratio");
  for (int streams : {1, 8}) {
    double f = stream_gib(*fwd, streams), s = stream_gib(socat_port, streams);
    std::printf("throughput %d x 1 GiB (MiB/s)       %12.0f %12.0f %8.2f\n", streams, f, s, f / s);
  }
  auto [f50, f99] = latency(*fwd);
  auto [s50, s99] = latency(socat_port);
  std::printf("connect+first byte p50 (us)        %12.0f %12.0f %8.2f\n", f50, s50, f50 / s50);
  std::printf("connect+first byte p99 (us)        %12.0f %12.0f %8.2f  (p99 diff %+.0f us)\n", f99, s99, f99 / s99,
              f99 - s99);
  double per = idle_kib_per_conn(*fwd, ::getpid());
  std::printf("client memory per idle relayed connection: %.1f KiB (500 connections)\n", per);
  socat->kill_tree();
  (void)socat->wait();
  ::kill(upstream, SIGKILL);
  pexil::rt::block_on(pexil::forward::stop_all_forwarders(app));
  return 0;
}
