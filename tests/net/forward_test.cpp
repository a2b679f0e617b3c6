// Entry forwarders relaying to real peers on loopback: an echo upstream reached directly,
// through microsocks (SOCKS5) and through tinyproxy (HTTP CONNECT); fall-back between
// upstreams; and where the user's local proxy is found.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <netinet/tcp.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/use_future.hpp>

#include "../support/log_match.hpp"
#include "../support/log_watch.hpp"
#include "../support/waits.hpp"
#include "net_fixtures.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/process.hpp"
#include "pexil/net/forward_io.hpp"
#include "pexil/net/netprobe.hpp"
#include "pexil/platform/netif.hpp"
#include "pexil/platform/sysproxy.hpp"

namespace pexil::net {
namespace {

using test::EchoServer;
using test::logged;

// block_on for results that cannot be default-constructed (sockets).
template <class T>
rt::Task<std::optional<T>> wrap(rt::Task<T> t) {
  co_return co_await std::move(t);
}
template <class T>
T block(rt::Task<T> t) {
  return std::move(*rt::block_on(wrap(std::move(t))));
}

// A user's proxy program from Debian on a loopback port, ended with the test.
class ProxyProgram {
 public:
  static ProxyProgram microsocks() {
    ProxyProgram p;
    p.port_ = test::free_port();
    p.start({"microsocks", {"-i", "127.0.0.1", "-p", std::to_string(p.port_)}});
    return p;
  }
  static ProxyProgram tinyproxy() {
    ProxyProgram p;
    p.port_ = test::free_port();
    p.conf_ = std::filesystem::temp_directory_path() / ("pexil-tinyproxy-" + std::to_string(p.port_) + ".conf");
    std::ofstream(p.conf_) << "Port " << p.port_ << "\nListen 127.0.0.1\nAllow 127.0.0.1\nMaxClients 50\n"
                           << "LogLevel Critical\n";
    p.start({"tinyproxy", {"-d", "-c", p.conf_.string()}});
    return p;
  }
  ProxyProgram() = default;
  ProxyProgram(ProxyProgram&&) = default;
  ~ProxyProgram() {
    child_.kill_tree();
    (void)child_.wait();
    if (!conf_.empty()) std::filesystem::remove(conf_);
  }
  std::uint16_t port() const { return port_; }
  bool ready() const { return started_ && test::wait_port(port_); }

 private:
  void start(proc::Spec spec) {
    auto c = proc::Child::start(spec, {});
    started_ = c.has_value();
    if (c) child_ = std::move(*c);
  }
  proc::Child child_;
  std::uint16_t port_ = 0;
  std::filesystem::path conf_;
  bool started_ = false;
};

class EnvVar {
 public:
  EnvVar(const char* k, const std::string& v) : k_(k) { ::setenv(k, v.c_str(), 1); }
  ~EnvVar() { ::unsetenv(k_); }

 private:
  const char* k_;
};

Upstream echo_upstream(const EchoServer& e) { return Upstream{"127.0.0.1", "", e.port()}; }

// A forwarder table built alone on this computer's adapter and a local proxy of its own;
// its forwarders stopped at the end.
struct ForwarderTable : Forwarders {
  explicit ForwarderTable(bool kernel_copy = true) : Forwarders(Adapter(), LocalProxy(), kernel_copy) {}
  ~ForwarderTable() { rt::block_on(stop_all()); }
};

// Bytes move in the kernel through pipes, or through buffers where no pipe can be had.
class RelayPaths : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Forwarder, RelayPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "pipes" : "buffers"; });

TEST_P(RelayPaths, RelaysLargePayloadsBothWaysWithHalfClose) {
  EchoServer echo;
  ForwarderTable app(GetParam());
  auto port = rt::block_on(app.start("vm1", {echo_upstream(echo)}, ForwarderSettings::main(), 0));
  ASSERT_TRUE(port) << port.error().chain();
  // Several at once, each 8 MiB of random bytes, echoed back exactly after the half-close.
  std::vector<std::future<bool>> runs;
  for (unsigned i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [p = *port, i] {
      auto data = test::random_bytes(8u << 20, i);
      return test::echo_round_trip(p, data) == data;
    }));
  for (auto& r : runs) EXPECT_TRUE(r.get());
  auto info = rt::block_on(app.info("vm1"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->accepted, 4u);
  auto paths = rt::block_on(app.path_counts("vm1"));
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->at("default"), 4u);
  rt::block_on(app.stop("vm1"));
  EXPECT_FALSE(rt::block_on(app.info("vm1")));
  EXPECT_TRUE(logged({.level = "INFO", .text = fmt::format("入口转发器已停止（端口 {}）", *port)}));
}

// Closes a socket with a reset instead of an end of stream.
void reset_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// An upstream that reads a little of each connection, then resets it.
class ResettingUpstream {
 public:
  ResettingUpstream() : fd_(test::loopback_socket(0, true)), port_(test::port_of(fd_)) {
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        reset_close(c);
      }
    });
  }
  ~ResettingUpstream() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::thread thread_;
};

// Many short connections at once (one byte each way, then closed), connections closed
// before they send, clients and upstreams that reset mid-transfer: every relay ends (none
// left active, no crash), the client of a reset upstream sees its connection end instead of
// waiting, and the forwarder relays a large payload exactly afterwards.
TEST_P(RelayPaths, ShortAndResetConnectionsAllEnd) {
  EchoServer echo;
  ResettingUpstream resetting;
  ForwarderTable app(GetParam());
  auto port = rt::block_on(app.start("sc", {echo_upstream(echo)}, ForwarderSettings::relay(), 0));
  auto to_reset =
      rt::block_on(app.start("rs", {Upstream{"127.0.0.1", "", resetting.port()}}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port && to_reset);
  std::vector<std::future<int>> runs;
  for (int t = 0; t < 4; ++t)
    runs.push_back(std::async(std::launch::async, [p = *port, t] {
      int ok = 0;
      const auto payload = test::random_bytes(64u << 10, static_cast<unsigned>(t));
      for (int i = 0; i < 100; ++i) {
        int fd = test::loopback_socket(p, false);
        if (i % 10 == 1) {  // gone before it sends anything
          ::close(fd);
          continue;
        }
        if (i % 10 == 2) {  // a reset while its bytes are in flight
          (void)::write(fd, payload.data(), payload.size());
          reset_close(fd);
          continue;
        }
        char c = 'p';
        if (::write(fd, &c, 1) == 1 && ::read(fd, &c, 1) == 1 && c == 'p') ++ok;
        ::close(fd);
      }
      return ok;
    }));
  for (auto& r : runs) EXPECT_EQ(r.get(), 80);
  // A reset upstream: the client's connection ends while it is still sending.
  for (int i = 0; i < 5; ++i) {
    int fd = test::loopback_socket(*to_reset, false);
    const auto data = test::random_bytes(4u << 20, 7);
    std::thread writer([fd, &data] {
      for (std::size_t off = 0; off < data.size();) {
        ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
    });
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::shutdown(fd, SHUT_RDWR);  // a writer still blocked on a full socket lets go
    writer.join();
    ::close(fd);
  }
  for (const char* key : {"sc", "rs"})
    EXPECT_TRUE(test::eventually([&] { return rt::block_on(app.info(key))->active == 0; })) << key;
  const auto data = test::random_bytes(4u << 20, 11);
  EXPECT_TRUE(test::echo_round_trip(*port, data) == data);
  rt::block_on(app.stop_all());
}

// The TCP port of one side of a socket (0 when it is not an IPv4 socket with that side).
std::uint16_t socket_port(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return r == 0 && a.sin_family == AF_INET ? ntohs(a.sin_port) : 0;
}

// The descriptors of this process whose socket has these ports (0: any).
std::vector<int> sockets_with(std::uint16_t local, std::uint16_t peer) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    if ((local == 0 || socket_port(fd, false) == local) && socket_port(fd, true) == peer) out.push_back(fd);
  }
  return out;
}

// Both sockets of a relayed connection send at once (no coalescing of small writes).
TEST(Forwarder, RelayedSocketsSendWithoutDelay) {
  EchoServer echo;
  ForwarderTable app;
  auto port = rt::block_on(app.start("nd", {echo_upstream(echo)}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port);
  int fd = test::loopback_socket(*port, false);
  char x = 'a';
  ASSERT_EQ(::write(fd, &x, 1), 1);
  ASSERT_EQ(::read(fd, &x, 1), 1);  // relayed both ways: both legs are open
  const auto accepted = sockets_with(*port, socket_port(fd, false));
  const auto upstream = sockets_with(0, echo.port());
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_EQ(upstream.size(), 1u);
  for (int s : {accepted[0], upstream[0]}) {
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0) << s;
  }
  ::close(fd);
  rt::block_on(app.stop_all());
}

// An upstream's known address is used without looking its name up; a name is looked up once
// and kept while it answers, and looked up again once its addresses stop answering.
TEST(Forwarder, LooksANameUpOnceAndAKnownAddressNever) {
  EchoServer echo;
  ForwarderTable app;
  auto relay = ForwarderSettings::relay();  // no local proxy: direct connections only
  auto known = rt::block_on(app.start("known", {Upstream{"gw.invalid", "127.0.0.1", echo.port()}}, relay, 0));
  auto named = rt::block_on(app.start("named", {Upstream{"localhost", "", echo.port()}}, relay, 0));
  ASSERT_TRUE(known && named);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(test::echo_round_trip(*known, "k"), "k");
    EXPECT_EQ(test::echo_round_trip(*named, "n"), "n");
  }
  auto k = rt::block_on(app.state("known"));
  auto n = rt::block_on(app.state("named"));
  EXPECT_EQ(k->lookups.load(), 0u);
  EXPECT_EQ(n->lookups.load(), 1u);
  // An upstream whose addresses do not answer is looked up again by every connection, and
  // the lookup of the upstream that left the list is not kept.
  const test::RefusingPort refusing;
  const Upstream gone{"localhost", "", refusing.port()};
  ASSERT_TRUE(rt::block_on(app.start("named", {gone}, relay, 0)));
  EXPECT_TRUE(n->resolved.copy().empty());
  EXPECT_EQ(test::echo_round_trip(*named, "x"), "");
  EXPECT_EQ(test::echo_round_trip(*named, "x"), "");
  EXPECT_EQ(n->lookups.load(), 3u);
  rt::block_on(app.stop_all());
}

TEST(Forwarder, FallsBackWhenAnUpstreamRefuses) {
  EchoServer echo;
  ForwarderTable app;
  const test::RefusingPort refusing;
  Upstream dead{"127.0.0.1", "", refusing.port()};
  auto port = rt::block_on(app.start("vm2", {dead, echo_upstream(echo)}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port);
  std::string data = test::random_bytes(100000, 7);
  EXPECT_TRUE(test::echo_round_trip(*port, data) == data);
  EXPECT_TRUE(logged({.level = "INFO", .text = fmt::format("入口切换到 127.0.0.1:{}（第 2 个）", echo.port())}));
  auto fails = rt::block_on(app.failure_stats("vm2"));
  ASSERT_TRUE(fails);
  EXPECT_EQ(fails->at("refused"), 1u);
  // The next connection starts at the entry that worked: no new attempt at the dead one.
  auto second = test::echo_round_trip(*port, data);
  EXPECT_TRUE(second == data) << second.size();
  EXPECT_EQ(rt::block_on(app.failure_stats("vm2"))->at("refused"), 1u);
  // Every entry down: the connection is closed and one outage warning is written.
  rt::block_on(app.stop_all());
  auto p2 = rt::block_on(app.start("vm2", {dead}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(p2);
  EXPECT_EQ(test::echo_round_trip(*p2, "x"), "");
  EXPECT_TRUE(logged({.level = "WARN", .text = "所有入口都连不上（refused），已关闭虚拟机的连接（30 秒内不再重复记录）"}));
  EXPECT_EQ(rt::block_on(app.path_summary("vm2"))->failed, 1u);
  rt::block_on(app.stop_all());
}

// The outage line comes once the machine's connection is closed: at the line, the machine's
// end reads the end of the stream. (The look waits for that end in the log's sink, so on the
// forwarder's own road: a close after the line cannot come while it waits.)
TEST(Forwarder, TheOutageLineFollowsTheClosedConnection) {
  ForwarderTable app;
  const test::RefusingPort refusing;
  auto port = rt::block_on(app.start("vm9", {Upstream{"127.0.0.1", "", refusing.port()}}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port);
  // The socket is there before the watch, and connects after it.
  const int machine = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(machine, 0);
  test::LogWatch<bool> watch(
      [](const log::Entry& e) { return e.msg.starts_with("所有入口都连不上"); },
      [machine] {
        pollfd p{machine, POLLIN, 0};
        char c;
        return ::poll(&p, 1, 10'000) == 1 && ::recv(machine, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
      });
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(*port);
  ASSERT_EQ(::connect(machine, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_TRUE(test::eventually([&] { return watch.at("所有入口都连不上").has_value(); }));
  EXPECT_EQ(watch.at("所有入口都连不上"), std::optional(true));
  ::close(machine);
  rt::block_on(app.stop_all());
}

// Stops every read of the time by another thread than the test's, one at a time, until the
// test lets it go: the test looks at the forwarder between the steps of its work.
class HeldClock final : public Clock {
 public:
  explicit HeldClock(Clock& base) : base_(base) {}
  std::chrono::system_clock::time_point wall() override {
    stop();
    return base_.wall();
  }
  std::chrono::steady_clock::time_point now() override {
    stop();
    return base_.now();
  }
  rt::Task<void> sleep(std::chrono::nanoseconds d) override { return base_.sleep(d); }
  void sleep_blocking(std::chrono::nanoseconds d) override { base_.sleep_blocking(d); }
  bool holding() {
    std::lock_guard lock(m_);
    return arrived_ > let_go_;
  }
  void let_one_go() {
    std::lock_guard lock(m_);
    ++let_go_;
    cv_.notify_all();
  }
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  void stop() {
    if (std::this_thread::get_id() == test_) return;
    std::unique_lock lock(m_);
    const auto ticket = arrived_++;
    cv_.wait(lock, [&] { return open_ || let_go_ > ticket; });
  }

  Clock& base_;
  const std::thread::id test_ = std::this_thread::get_id();
  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t arrived_ = 0, let_go_ = 0;
  bool open_ = false;
};

// A connection no entry could carry is counted before anything tells of it: whoever sees the
// machine's connection closed (or the outage line, which reads the time) sees the failure
// counted, and whoever sees that sees the outage too. The forwarder's reads of the time stop
// one by one, and at each the machine's end and the counters are looked at.
TEST(Forwarder, AFailedConnectionIsCountedBeforeItIsTold) {
  ForwarderTable app;
  const test::RefusingPort refusing;
  auto port = rt::block_on(app.start("vm8", {Upstream{"127.0.0.1", "", refusing.port()}}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port);
  auto st = rt::block_on(app.state("vm8"));
  ASSERT_TRUE(st);
  HeldClock held(clock());
  set_clock(&held);
  const int machine = test::dial(*port);
  ASSERT_GE(machine, 0);
  const auto closed = [machine] {
    pollfd p{machine, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 0) == 1 && ::recv(machine, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  };
  // At each stop, and once the connection is closed: what the machine's end and the counters
  // showed. Told before counted is a fault, wherever it is seen.
  std::vector<std::string> seen;
  bool told_first = false;
  for (bool end = false; !end;) {
    const bool stopped = test::eventually([&] { return held.holding() || closed(); });
    // Read in the reverse of the order they are due: what is seen of a later step implies
    // the earlier ones, so only a step told before its count can show as told first.
    const bool is_closed = closed();
    const auto failed = st->failed.load();
    const auto outages = st->outages.load();
    seen.push_back(fmt::format("closed {} failed {} outages {}", is_closed, failed, outages));
    told_first = told_first || (is_closed && failed == 0) || (failed > 0 && outages == 0);
    end = !stopped || (is_closed && !held.holding());
    if (held.holding()) held.let_one_go();
  }
  held.open();
  EXPECT_FALSE(told_first) << fmt::format("{}", fmt::join(seen, "; "));
  EXPECT_EQ(st->failed.load(), 1u) << fmt::format("{}", fmt::join(seen, "; "));
  EXPECT_EQ(st->outages.load(), 1u) << fmt::format("{}", fmt::join(seen, "; "));
  ::close(machine);
  rt::block_on(app.stop_all());
  set_clock(nullptr);
}

TEST(Forwarder, SamePortKeptAndTakenPortReplaced) {
  EchoServer echo;
  ForwarderTable app;
  int holder = test::loopback_socket(0, true);
  auto taken = test::port_of(holder);
  auto port = rt::block_on(app.start("vm3", {echo_upstream(echo)}, ForwarderSettings::main(), taken));
  ASSERT_TRUE(port);
  EXPECT_NE(*port, taken);
  EXPECT_TRUE(logged({.level = "INFO", .text = fmt::format("（原来的端口 {} 被占用，换了新端口）", taken)}));
  auto again = rt::block_on(app.start("vm3", {echo_upstream(echo)}, ForwarderSettings::main(), 1));
  EXPECT_EQ(*again, *port);
  ::close(holder);
  EXPECT_FALSE(rt::block_on(app.start("vm4", {}, ForwarderSettings::main(), 0)));
  rt::block_on(app.stop_all());
}

// Through the user's proxy: the forwarder prefers it (as after a direct failure) and relays
// through microsocks, then through tinyproxy, which answers SOCKS5 with nonsense first.
TEST(Forwarder, RelaysThroughTheUsersSocksAndHttpProxies) {
  for (bool socks : {true, false}) {
    EchoServer echo;
    auto proxy = socks ? ProxyProgram::microsocks() : ProxyProgram::tinyproxy();
    ASSERT_TRUE(proxy.ready()) << (socks ? "microsocks" : "tinyproxy");
    EnvVar env(socks ? "all_proxy" : "http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()));
    auto found = rt::block_on(LocalProxy().detect());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), proxy.port());
    auto tunnel = block(connect_via_local_proxy(found, echo_upstream(echo)));
    ASSERT_TRUE(tunnel) << tunnel.error().chain();
    tunnel->close();
    ForwarderTable app;
    auto port = rt::block_on(app.start("vm5", {echo_upstream(echo)}, ForwarderSettings::main(), 0));
    ASSERT_TRUE(port);
    auto st = rt::block_on(app.state("vm5"));
    st->proxy_until_ms.store(st->age_ms() + 600000);
    auto data = test::random_bytes(4u << 20, socks ? 1 : 2);
    // These proxies end both directions at the first end of stream, so the exchange reads
    // the whole echo before it closes.
    EXPECT_TRUE(test::echo_exchange(*port, data) == data) << (socks ? "microsocks" : "tinyproxy");
    EXPECT_EQ(st->via_proxy.load(), 1u);
    EXPECT_EQ(st->via_default.load(), 0u);
    rt::block_on(app.stop_all());
  }
}

TEST(Forwarder, TurnsAwayConnectionsBeyondItsLimit) {
  EchoServer echo;
  ForwarderTable app;
  auto settings = ForwarderSettings::relay();
  settings.max_connections = 1;
  auto port = rt::block_on(app.start("vm6", {echo_upstream(echo)}, settings, 0));
  ASSERT_TRUE(port);
  int held = test::loopback_socket(*port, false);
  ASSERT_EQ(::write(held, "a", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(held, &c, 1), 1);  // relayed: the permit is taken
  EXPECT_EQ(test::echo_round_trip(*port, "b"), "");
  EXPECT_EQ(rt::block_on(app.info("vm6"))->rejected, 1u);
  ::close(held);
  // Once that relay ends, the next connection is served again.
  std::string got;
  for (int i = 0; i < 100 && got.empty(); ++i) got = test::echo_round_trip(*port, "c");
  EXPECT_EQ(got, "c");
  rt::block_on(app.stop_all());
}

// A relayed connection silent in both directions ends once it has been idle for the idle
// timeout, checked every quarter of it (at least every 50 ms, at most every 60 s); traffic
// in between starts the count again. Virtual time: the clock moves in steps, and after each
// step the test waits until the idle watch has slept again or the relay has ended.
TEST(Forwarder, SilentConnectionEndsAfterTheIdleTimeout) {
  using namespace std::chrono_literals;
  using ms = std::chrono::milliseconds;
  struct Case {
    ms idle, step, traffic_at, check_every;
  } cases[] = {
      {ms(4h), ms(10s), ms(0), ms(60s)},
      {ms(100), ms(10), ms(0), ms(50)},
      {ms(2s), ms(100), ms(300), ms(500)},
      {ms(10min), ms(10s), ms(7min), ms(60s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.idle.count());
    EchoServer echo;
    ForwarderTable app;
    ManualClock mc;
    set_clock(&mc);
    auto settings = ForwarderSettings::relay();
    settings.idle_timeout = c.idle;
    auto port = rt::block_on(app.start("idle", {echo_upstream(echo)}, settings, 0));
    ASSERT_TRUE(port);
    auto st = rt::block_on(app.state("idle"));
    int fd = test::loopback_socket(*port, false);
    char x = 'a';
    ASSERT_EQ(::write(fd, &x, 1), 1);
    ASSERT_EQ(::read(fd, &x, 1), 1);  // relayed both ways: the copy phase runs
    ASSERT_TRUE(test::settle([&] { return mc.sleepers() == 1; }));
    const auto start = mc.now();
    bool traffic = c.traffic_at == ms(0);
    for (int i = 0; i < 100000 && st->active.load() == 1; ++i) {
      if (!traffic && mc.now() - start >= c.traffic_at) {
        ASSERT_EQ(::write(fd, &x, 1), 1);
        ASSERT_EQ(::read(fd, &x, 1), 1);
        traffic = true;
      }
      mc.advance(c.step);
      ASSERT_TRUE(test::settle([&] { return mc.sleepers() == 1 || st->active.load() == 0; }));
    }
    const auto ended = mc.now() - start;
    EXPECT_GE(ended, c.traffic_at + c.idle);
    EXPECT_LE(ended, c.traffic_at + c.idle + c.check_every);
    EXPECT_EQ(::read(fd, &x, 1), 0);  // the machine sees its connection end
    ::close(fd);
    rt::block_on(app.stop_all());
    set_clock(nullptr);
  }
}

// Starting a running forwarder with another list keeps the upstream in use: `current`
// follows it to its new position, or goes back to 0 when it is no longer listed.
TEST(Forwarder, ReorderedListKeepsTheUpstreamInUse) {
  EchoServer echo;
  ForwarderTable app;
  const test::RefusingPort refusing1, refusing2;
  const Upstream dead1{"127.0.0.1", "", refusing1.port()}, dead2{"127.0.0.1", "", refusing2.port()};
  const Upstream live = echo_upstream(echo);
  auto port = rt::block_on(app.start("vm7", {dead1, live}, ForwarderSettings::relay(), 0));
  ASSERT_TRUE(port);
  EXPECT_EQ(test::echo_round_trip(*port, "a"), "a");
  auto st = rt::block_on(app.state("vm7"));
  EXPECT_EQ(st->current.load(), 1u);
  const auto refused = [&] { return st->failures.copy()["refused"]; };
  EXPECT_EQ(refused(), 1u);
  struct Case {
    std::vector<Upstream> list;
    std::uint16_t requested;
    std::uint64_t current;
  } cases[] = {
      {{live, dead1}, 0, 0},
      {{dead2, dead1, live}, 0, 2},
      {{dead2, dead1, live}, 1, 2},  // the same list again, whatever port is asked for
      {{dead2, Upstream{"localhost", "", echo.port()}, live}, 0, 2},  // another host is another upstream
  };
  for (const auto& c : cases) {
    auto again = rt::block_on(app.start("vm7", c.list, ForwarderSettings::main(), c.requested));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *port);
    EXPECT_EQ(st->current.load(), c.current) << c.list.size();
    EXPECT_EQ(st->upstreams.copy(), c.list);
    // The next connection goes straight to the same upstream: no attempt at a dead one.
    EXPECT_EQ(test::echo_round_trip(*port, "b"), "b");
    EXPECT_EQ(refused(), 1u);
  }
  EXPECT_EQ(rt::block_on(app.info("vm7"))->accepted, 5u);  // the same forwarder throughout
  // The upstream in use is gone: back to the first position, and both dead ones are tried.
  ASSERT_TRUE(rt::block_on(app.start("vm7", {dead1, dead2}, ForwarderSettings::main(), 0)));
  EXPECT_EQ(st->current.load(), 0u);
  EXPECT_EQ(test::echo_round_trip(*port, "c"), "");
  EXPECT_EQ(refused(), 3u);
  rt::block_on(app.stop_all());
}

// The physical adapter's index is cached for 15 s (an empty answer too); an older value is
// served at once while exactly one background refresh runs; the name is asked again only
// for another index. The two queries are stand-ins that count their runs.
TEST(Adapter, IndexCacheTimingsAndNameCache) {
  using namespace std::chrono_literals;
  ManualClock mc;
  set_clock(&mc);
  std::atomic<int> index_runs{0}, name_runs{0};
  std::atomic<std::optional<std::uint32_t>> answer{std::optional<std::uint32_t>(7)};
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  Adapter adapter(Adapter::Queries{[&]() -> std::optional<std::uint32_t> {
                                     index_runs.fetch_add(1);
                                     std::unique_lock<std::mutex> l(mu);
                                     cv.wait(l, [&] { return !hold; });
                                     return answer.load();
                                   },
                                   [&](std::uint32_t i) -> std::optional<std::string> {
                                     name_runs.fetch_add(1);
                                     return "if" + std::to_string(i);
                                   }});
  const auto many_at_once = [&] {
    std::vector<std::future<std::optional<std::uint32_t>>> calls;
    for (int i = 0; i < 8; ++i) calls.push_back(asio::co_spawn(rt::executor(), adapter.index(), asio::use_future));
    std::vector<std::optional<std::uint32_t>> out;
    for (auto& f : calls) {
      // A caller still waiting after 10 s counts as 0 (the limit only ends a broken run).
      bool ready = f.wait_for(10s) == std::future_status::ready;
      out.push_back(ready ? f.get() : std::optional<std::uint32_t>(0));
    }
    return out;
  };
  using V = std::vector<std::optional<std::uint32_t>>;
  // First fill: the callers that find the cache empty share one query.
  EXPECT_EQ(many_at_once(), V(8, 7u));
  EXPECT_EQ(index_runs.load(), 1);
  mc.advance(14s);
  EXPECT_EQ(rt::block_on(adapter.index()), std::optional<std::uint32_t>(7));
  EXPECT_EQ(index_runs.load(), 1);
  // At 15 s: the old value at once, while one refresh (held here) runs.
  mc.advance(1s);
  answer = std::optional<std::uint32_t>(9);
  {
    std::lock_guard<std::mutex> l(mu);
    hold = true;
  }
  EXPECT_EQ(many_at_once(), V(8, 7u));
  ASSERT_TRUE(test::settle([&] { return index_runs.load() == 2; }));
  EXPECT_EQ(many_at_once(), V(8, 7u));
  EXPECT_EQ(index_runs.load(), 2);
  {
    std::lock_guard<std::mutex> l(mu);
    hold = false;
  }
  cv.notify_all();
  ASSERT_TRUE(test::settle([&] { return rt::block_on(adapter.index()) == std::optional<std::uint32_t>(9); }));
  EXPECT_EQ(index_runs.load(), 2);
  // Names: asked once per index.
  EXPECT_EQ(rt::block_on(adapter.name()), std::optional<std::string>("if9"));
  EXPECT_EQ(rt::block_on(adapter.name()), std::optional<std::string>("if9"));
  EXPECT_EQ(name_runs.load(), 1);
  // No adapter: that answer is cached like any other, and there is no name.
  answer = std::optional<std::uint32_t>();
  mc.advance(15s);
  ASSERT_TRUE(test::settle([&] { return !rt::block_on(adapter.index()); }));
  mc.advance(10s);
  EXPECT_EQ(rt::block_on(adapter.index()), std::nullopt);
  EXPECT_EQ(rt::block_on(adapter.name()), std::nullopt);
  EXPECT_EQ(index_runs.load(), 3);
  // Another adapter: its name is asked for.
  answer = std::optional<std::uint32_t>(11);
  mc.advance(5s);
  ASSERT_TRUE(test::settle([&] { return rt::block_on(adapter.index()) == std::optional<std::uint32_t>(11); }));
  EXPECT_EQ(rt::block_on(adapter.name()), std::optional<std::string>("if11"));
  EXPECT_EQ(name_runs.load(), 2);
  EXPECT_EQ(index_runs.load(), 4);
  set_clock(nullptr);
}

TEST(Probes, UpstreamDelayAndGatewayCheck) {
  EchoServer echo;
  const test::RefusingPort refusing;
  Upstream dead{"127.0.0.1", "", refusing.port()};
  auto d = rt::block_on(probe_upstream(Adapter(), std::chrono::milliseconds(3000), {dead, echo_upstream(echo)}, 0));
  ASSERT_TRUE(d);
  EXPECT_LT(d->count(), 3000);
  EXPECT_FALSE(rt::block_on(probe_upstream(Adapter(), std::chrono::milliseconds(3000), {dead}, 0)));
  EXPECT_TRUE(rt::block_on(gateway_reachable(Adapter(), LocalProxy(), {dead, echo_upstream(echo)})));
  EXPECT_FALSE(rt::block_on(gateway_reachable(Adapter(), LocalProxy(), {dead})));
}

TEST(LocalProxy, TunnelErrors) {
  Upstream up{"127.0.0.1", "", 9};
  auto none = block(connect_via_local_proxy({}, up));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "no local proxy");
  auto closed = block(connect_via_local_proxy({test::free_port()}, up));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "Connection refused");
  // microsocks refuses to reach a closed port: SOCKS5 fails, then HTTP on a second connection
  // gets no HTTP reply.
  auto ms = ProxyProgram::microsocks();
  ASSERT_TRUE(ms.ready());
  auto failed = block(connect_via_local_proxy({ms.port()}, Upstream{"127.0.0.1", "", test::free_port()}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "proxy: http connect: bad reply");
  auto bad = block(connect_via_local_proxy({ms.port()}, Upstream{std::string(256, 'a'), "", 80}));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("proxy: "));
}

TEST(LocalProxy, SystemProxySettingValues) {
  struct Case {
    std::string server;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"http=127.0.0.1:7890;https=127.0.0.1:7890", 7890}, {"[::1]:1080", 1080},
      {"localhost:0", std::nullopt},                      {"LOCALHOST:7890", std::nullopt},
      {"192.168.1.2:8080", std::nullopt},                 {"socks=10.0.0.1:1080;http=localhost:8118", 8118},
      {"http://127.0.0.1:7890", std::nullopt},            {"127.0.0.1:+8080", 8080},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_server_port(c.server), c.port) << c.server;
  std::string reg = "\r\nHKEY_CURRENT_USER\\...\r\n    ProxyEnable    REG_DWORD    0x1\r\n    ProxyServer    REG_SZ\r\n";
  EXPECT_EQ(registry_value(reg, "ProxyEnable"), std::optional<std::string>("0x1"));
  EXPECT_EQ(registry_value(reg, "ProxyServer"), std::nullopt);  // fewer than three words
}

// The desktop's proxy named by hand answers; without one, the environment.
TEST(LocalProxy, DetectionFromSettingsAndEnvironment) {
  auto listener = test::loopback_socket(0, true);  // a proxy listening on the set port
  auto sys_port = test::port_of(listener);
  platform::DesktopProxy manual;
  manual.mode = "manual";
  manual.http = {"127.0.0.1", sys_port};
  ASSERT_TRUE(platform::write_desktop_proxy(manual));
  LocalProxy local_proxy;
  {
    EnvVar ignored("http_proxy", "http://127.0.0.1:1");
    EXPECT_EQ(rt::block_on(system_proxy_address()), std::optional<std::uint16_t>(sys_port));
    auto ports = rt::block_on(local_proxy.detect());
    ASSERT_FALSE(ports.empty());
    EXPECT_EQ(ports.front(), sys_port);
  }
  ASSERT_TRUE(platform::reset_desktop_proxy());
  {
    EnvVar env("HTTPS_PROXY", "http://localhost:8118/");
    EXPECT_EQ(rt::block_on(system_proxy_address()), std::optional<std::uint16_t>(8118));
  }
  EXPECT_EQ(rt::block_on(system_proxy_address()), std::nullopt);
  EXPECT_NE(platform::internet_settings_from_env().find("ProxyEnable    REG_DWORD    0x0"), std::string::npos);
  // Kept for 30 s: a proxy that went away (and a setting that changed) is still listed.
  ::close(listener);
  auto kept = rt::block_on(local_proxy.detect());
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(kept.front(), sys_port);
}

TEST(Upstreams, DisplayFormAndConnectRules) {
  EXPECT_EQ((Upstream{"gw.example", "", 443}).display(), "gw.example:443");
  EXPECT_EQ((Upstream{"gw.example", "203.0.113.5", 443}).display(), "gw.example:443@203.0.113.5");
  EchoServer echo;
  // addr given and the host does not resolve: addr is used.
  auto r = block(connect_upstream(Adapter(), Upstream{"no-such-host.invalid", "127.0.0.1", echo.port()}, 0));
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->path, "default");
  auto own = block(connect_upstream(Adapter(), Upstream{"127.0.0.1", "", 4567}, 4567));
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "no usable address");
  auto dns = block(connect_upstream(Adapter(), Upstream{"no-such-host.invalid", "", 1}, 0));
  ASSERT_FALSE(dns);
  EXPECT_EQ(io_error_kind(dns.error()), "dns");
  EXPECT_TRUE(platform::looks_virtual_adapter("docker0"));
  EXPECT_TRUE(platform::looks_virtual_adapter("wg0"));
  EXPECT_FALSE(platform::looks_virtual_adapter("eth0"));
  EXPECT_FALSE(platform::looks_virtual_adapter("enp3s0"));
}

}  // namespace
}  // namespace pexil::net
