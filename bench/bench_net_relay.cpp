// The entry forwarder's relay on the loopback path against a direct connection to the same
// upstream and against socat in front of it. In rounds, each turn's order rotated from round
// to round: throughput of one and of eight parallel streams, connect-plus-first-byte latency
// (p50/p99); then the memory each relay holds per idle relayed connection (the forwarder: the
// bench process's resident growth; socat: the proportional memory of its process tree).
// The upstream counts what each stream brought and answers the count through the same path: a
// stream that did not arrive whole fails its round, which is reported and gives no figure (the
// bench then ends 1). Prints every round, the medians, and the median, lowest and highest
// paired ratio.
//
//   bench_net_relay [MiB per stream] [rounds]        default 1024 MiB, 5 rounds
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../tests/net/net_fixtures.hpp"
#include "pexil/base/process.hpp"
#include "pexil/net/forward.hpp"
#include "rounds.hpp"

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

// Upstream: reads everything (answering each first byte of a connection with one byte); at
// the client's end of stream it answers the count of bytes it received (8 bytes, host order),
// so the client learns that every byte it sent reached the far end, then closes.
void serve(int lfd) {
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) return;
    std::thread([c] {
      std::vector<char> buf(1 << 18);
      bool answered = false;
      std::uint64_t got = 0;
      for (;;) {
        ssize_t n = ::read(c, buf.data(), buf.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
        if (!answered) answered = ::write(c, "k", 1) == 1;
      }
      (void)!::write(c, &got, sizeof got);
      ::close(c);
    }).detach();
  }
}

// MiB/s of `streams` parallel streams of `mib` each; none unless the upstream counted every
// byte of every stream.
pexil::bench::Figure stream_mib(std::uint16_t port, int streams, std::size_t mib) {
  const std::size_t total = mib << 20;
  std::atomic<int> short_streams{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i)
    ts.emplace_back([port, total, &short_streams] {
      int fd = dial(port);
      if (fd < 0) {
        ++short_streams;
        return;
      }
      std::vector<char> buf(1 << 18, 'x');
      std::size_t sent = 0;
      while (sent < total) {
        ssize_t w = ::write(fd, buf.data(), std::min(buf.size(), total - sent));
        if (w <= 0) break;
        sent += static_cast<std::size_t>(w);
      }
      ::shutdown(fd, SHUT_WR);
      // The first byte's answer, then the upstream's count.
      char back[16];
      std::size_t have = 0;
      for (ssize_t n; have < sizeof back && (n = ::read(fd, back + have, sizeof back - have)) > 0;)
        have += static_cast<std::size_t>(n);
      ::close(fd);
      std::uint64_t counted = 0;
      if (have == 1 + sizeof counted) std::memcpy(&counted, back + 1, sizeof counted);
      if (have != 1 + sizeof counted || back[0] != 'k' || counted != total) {
        std::fprintf(stderr, "port %u: the upstream counted %llu of %zu bytes\n", port,
                     static_cast<unsigned long long>(counted), total);
        ++short_streams;
      }
    });
  for (auto& t : ts) t.join();
  double secs = duration<double>(Clock::now() - t0).count();
  if (short_streams > 0) return std::nullopt;
  return streams * double(mib) / secs;  // MiB/s
}

// Connect-plus-first-byte times of `n` connections; none when one went unanswered.
std::optional<std::vector<double>> latencies_us(std::uint16_t port, int n) {
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    int fd = dial(port);
    char c = 0;
    const bool answered = fd >= 0 && ::write(fd, "p", 1) == 1 && ::read(fd, &c, 1) == 1 && c == 'k';
    us.push_back(duration<double, std::micro>(Clock::now() - t0).count());
    if (fd >= 0) ::close(fd);
    if (!answered) {
      std::fprintf(stderr, "port %u: a connection went unanswered\n", port);
      return std::nullopt;
    }
  }
  return us;
}

double pct(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

// A field of /proc/<pid>/<file> in KiB ("VmRSS:", "Pss:").
long proc_kib(int pid, const char* file, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(f, line))
    if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
  return 0;
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream f(t.path() / "children");
    for (int c; f >> c;) out.push_back(c);
  }
  return out;
}

// Proportional memory of a process and all its descendants.
long tree_pss_kib(int pid) {
  long sum = proc_kib(pid, "smaps_rollup", "Pss:");
  for (int c : children_of(pid)) sum += tree_pss_kib(c);
  return sum;
}

// Memory per idle relayed connection with 500 open, each relayed and answered once.
double idle_kib_per_conn(std::uint16_t port, const std::function<long()>& measure) {
  const long before = measure();
  std::vector<int> fds;
  for (int i = 0; i < 500; ++i) {
    int fd = dial(port);
    (void)::write(fd, "p", 1);
    char c;
    (void)::read(fd, &c, 1);
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));
  const long after = measure();
  for (int fd : fds) ::close(fd);
  std::this_thread::sleep_for(milliseconds(300));
  return (after - before) / 500.0;
}

}  // namespace

int main(int argc, char** argv) {
  pexil::proc::ignore_sigpipe();
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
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
  pexil::net::Forwarders forwarders{pexil::net::Adapter(), pexil::net::LocalProxy()};
  auto fwd = pexil::rt::block_on(forwarders.start("bench", {pexil::net::Upstream{"127.0.0.1", "", up_port}},
                                                  pexil::net::ForwarderSettings::relay(), 0));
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

  std::printf("load average at start: %s (%u cores)\n", pexil::bench::load_text().c_str(),
              std::thread::hardware_concurrency());
  using pexil::bench::Better;
  using pexil::bench::Figure;
  // The forwarder against the direct connection and against socat, the order turned every round.
  bool whole = true;
  auto measure = [&](const char* title, Better better, const char* format,
                     const std::function<Figure(std::uint16_t)>& run) {
    std::printf("\n%s\n", title);
    std::vector<pexil::bench::Side> sides;
    for (auto [name, port] : {std::pair{"forwarder", *fwd}, {"direct", up_port}, {"socat", socat_port}})
      sides.push_back({name, [&run, port] { return run(port); }});
    auto r = pexil::bench::run_rounds(rounds, sides, better, format, "  ");
    whole = pexil::bench::report(r, format, {}, "  ") && whole;
  };
  char title[96];
  std::snprintf(title, sizeof title, "throughput, 1 stream of %zu MiB (MiB/s)", mib);
  measure(title, Better::Higher, "%.0f", [&](std::uint16_t p) { return stream_mib(p, 1, mib); });
  std::snprintf(title, sizeof title, "throughput, 8 parallel streams of %zu MiB (MiB/s)", mib / 4);
  measure(title, Better::Higher, "%.0f", [&](std::uint16_t p) { return stream_mib(p, 8, mib / 4); });
  measure("connect + first byte p50 (us), 500 connections", Better::Lower, "%.0f", [](std::uint16_t p) -> Figure {
    auto us = latencies_us(p, 500);
    return us ? Figure(pct(*us, 50)) : std::nullopt;
  });
  measure("connect + first byte p99 (us), 500 connections", Better::Lower, "%.0f", [](std::uint16_t p) -> Figure {
    auto us = latencies_us(p, 500);
    return us ? Figure(pct(*us, 99)) : std::nullopt;
  });

  const int self = ::getpid(), socat_pid = socat->pid();
  std::printf("\nmemory per idle relayed connection (500 open)\n");
  std::printf("  forwarder (resident growth of this process): %.1f KiB\n",
              idle_kib_per_conn(*fwd, [self] { return proc_kib(self, "status", "VmRSS:"); }));
  std::printf("  socat (proportional memory of its process tree): %.1f KiB\n",
              idle_kib_per_conn(socat_port, [socat_pid] { return tree_pss_kib(socat_pid); }));
  std::printf("\nload average at end: %s\n", pexil::bench::load_text().c_str());

  socat->kill_tree();
  (void)socat->wait();
  ::kill(upstream, SIGKILL);
  ::waitpid(upstream, nullptr, 0);
  pexil::rt::block_on(forwarders.stop_all());
  return whole ? 0 : 1;
}
