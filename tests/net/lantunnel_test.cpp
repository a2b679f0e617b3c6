// LAN tunnels against a real machine: Debian's OpenSSH sshd (sim/machine/sshd-rig) on a
// loopback port grants the remote forwards; a program "inside the machine" connects to
// 127.0.0.1:vm_port and reaches an echo service on this computer through the tunnel.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <random>
#include <thread>

#include "../support/log_match.hpp"
#include "../support/log_watch.hpp"
#include "../support/loopback.hpp"
#include "../support/off_runtime.hpp"
#include "../support/sshd_rig.hpp"
#include "../support/stall_relay.hpp"
#include "../support/temp_dir.hpp"
#include "handed.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/store.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/hostx/vm_ssh.hpp"
#include "pexil/net/lantunnel.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace fs = std::filesystem;
namespace lt = pexil::net;
using namespace std::chrono_literals;
using pexil::test::echo_round_trip;
using pexil::test::eventually;
using pexil::test::dial;
using pexil::test::EchoServer;
using pexil::test::free_port;
using pexil::test::logged;
using pexil::test::Rig;

namespace {

constexpr const char* kTunnelVm = "5e6f7a8b";
constexpr const char* kMachine = "PEXIL-5e6f7a8b";
constexpr const char* kTunnelCredential = "7d2c9a10-4b3e-4f21-98f0-1c6e7d8f9a0b";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    auto v = g();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

bool listening(std::uint16_t port) {
  int fd = dial(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

pexil::app::LanService service(std::string id, std::string name, std::uint16_t port, std::uint16_t vm_port) {
  return pexil::app::LanService{std::move(id), std::move(name), "127.0.0.1", port, vm_port, true};
}

// A session's pauses, short for the tests.
lt::LanTiming quick() {
  lt::LanTiming t;
  t.waiting_pause = 100ms;
  t.error_pause = 100ms;
  t.tick = 100ms;
  t.retry_base = 300ms;
  return t;
}

class LanTunnel : public ::testing::Test {
 protected:
  void SetUp() override {
    pexil::rt::start();
    pexil::platform::set_credential_store(&store_);
    ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kTunnelVm, kTunnelCredential));
  }
  void TearDown() override {
    save({});
    EXPECT_TRUE(eventually([this] { return !lan.session_running(kTunnelVm); }));
    rig_.reset();
    pexil::platform::set_credential_store(nullptr);
    // The state file and the credential store were used off the runtime's threads only.
    EXPECT_EQ(off_runtime_.seen(), std::vector<std::string>{});
  }
  void start_machine() {
    rig_ = std::make_unique<Rig>(free_port(), pexil::app::vm_ssh_password(kTunnelCredential));
    rig_->start();
  }
  void save(std::vector<pexil::app::LanService> lan) {
    pexil::app::State s;
    s.email = "me@example.com";
    pexil::app::VmEntry v;
    v.id = kTunnelVm;
    v.name = "测试机";
    v.machine = kMachine;
    v.ssh_port = ssh_port_ ? *ssh_port_ : rig_ ? static_cast<std::uint16_t>(rig_->port()) : 0;
    v.lan = std::move(lan);
    s.vms.push_back(v);
    ASSERT_TRUE(pexil::test::put_state(data_.store(), s));
  }
  lt::LanStatus status_of(const std::string& svc) {
    return lan.stored_status(std::string(kTunnelVm) + "/" + svc).value_or(lt::LanStatus{});
  }

  std::atomic<bool> running_{true};
  pexil::test::DataDir data_;
  // The machine runs while running_ is set.
  pexil::virtualbox::Hypervisor vbox_;
  pexil::hostx::Connector connector_{vbox_, {}, [this](const std::string& m) { return m == kMachine && running_.load(); }};
  lt::LanTunnels lan{data_.store(), connector_, quick()};
  pexil::platform::MemoryCredentialStore store_;
  std::unique_ptr<Rig> rig_;
  std::optional<std::uint16_t> ssh_port_;  // the machine's SSH port as saved, when not the rig's own
  pexil::test::OffRuntimeWatch off_runtime_;
};

TEST_F(LanTunnel, CarriesLargePayloadsBothWaysByteExactAndEndsWhenDisabled) {
  start_machine();
  EchoServer echo;
  auto vm_port = free_port();
  save({service("e1", "echo", echo.port(), vm_port)});
  lan.start(kTunnelVm);
  lan.start(kTunnelVm);  // a second start leaves the one session
  ASSERT_TRUE(eventually([this] { return status_of("e1").status == "ok"; })) << status_of("e1").why;
  EXPECT_EQ(status_of("e1").why, fmt::format("虚拟机 127.0.0.1:{} → 127.0.0.1:{}", vm_port, echo.port()));
  EXPECT_TRUE(logged({.text = "内网服务：已连上虚拟机的 ssh"}));
  EXPECT_TRUE(logged({.text = fmt::format("内网服务「echo」：虚拟机 127.0.0.1:{} → 127.0.0.1:{}", vm_port, echo.port())}));

  // Two connections at once, each its own channel: 24 MiB and 3 MiB, every byte back in order.
  const auto big = random_bytes(24u << 20, 1), small = random_bytes(3u << 20, 2);
  std::string got_big, got_small;
  std::thread t1([&] { got_big = echo_round_trip(vm_port, big); });
  std::thread t2([&] { got_small = echo_round_trip(vm_port, small); });
  t1.join();
  t2.join();
  EXPECT_EQ(got_big.size(), big.size());
  EXPECT_TRUE(got_big == big);
  EXPECT_EQ(got_small.size(), small.size());
  EXPECT_TRUE(got_small == small);
  // An empty exchange: the half-close alone comes back as end of data.
  EXPECT_EQ(echo_round_trip(vm_port, ""), "");

  // Disabling the last service: the session disconnects, forgets the statuses and ends;
  // the machine no longer listens.
  auto svc = service("e1", "echo", echo.port(), vm_port);
  svc.enabled = false;
  save({svc});
  ASSERT_TRUE(eventually([this] { return !lan.session_running(kTunnelVm); }));
  EXPECT_FALSE(lan.stored_status(std::string(kTunnelVm) + "/e1"));
  EXPECT_EQ(lan.service_status(kTunnelVm, svc), (lt::LanStatus{"off", "", ""}));
  EXPECT_TRUE(eventually([&] { return !listening(vm_port); }));
}

TEST_F(LanTunnel, ASilentMachineIsDroppedAndTheTunnelBuiltAgain) {
  connector_.timing().keepalive = 100ms;
  start_machine();
  pexil::test::StallRelay relay(rig_->port());
  ssh_port_ = static_cast<std::uint16_t>(relay.port());
  EchoServer echo;
  auto vm_port = static_cast<std::uint16_t>(free_port());
  save({service("e1", "echo", echo.port(), vm_port)});
  lan.start(kTunnelVm);
  ASSERT_TRUE(eventually([this] { return status_of("e1").status == "ok"; })) << status_of("e1").why;
  EXPECT_EQ(echo_round_trip(vm_port, "ping"), "ping");

  // The machine pauses: three keep-alives go unanswered and the connection is given up.
  auto drops = [] {
    return pexil::test::count_logged({.text = "内网服务的 ssh 连接：ssh 连接断开", .match = pexil::test::LogText::whole});
  };
  auto before = drops();
  relay.silence();
  ASSERT_TRUE(eventually([&] { return drops() > before; }));
  // It resumes: the old connection's end reaches it, and the new connection forwards again.
  relay.wake();
  ASSERT_TRUE(eventually([&] { return status_of("e1").status == "ok" && echo_round_trip(vm_port, "pong") == "pong"; }))
      << status_of("e1").why;
}

// A LAN service that sends `data` to each connection, then end of data. `stuck` while a
// connection's write would block, that is while everything between it and its reader is full
// (the probe's connections end at once and count no longer).
class Sender {
 public:
  explicit Sender(std::string data) : data_(std::move(data)) {
    fd_ = pexil::test::loopback_listener(4);
    port_ = pexil::test::port_of(fd_);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) return;
        conns_.emplace_back([this, c] { send_all(c); });
      }
    });
  }
  ~Sender() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  bool stuck() const { return stuck_.load() > 0; }

 private:
  void send_all(int c) {
    bool counted = false;
    for (std::size_t off = 0; off < data_.size();) {
      ssize_t w = ::write(c, data_.data() + off, data_.size() - off);
      if (w > 0) {
        off += static_cast<std::size_t>(w);
      } else if (w < 0 && errno == EAGAIN) {
        if (!counted) stuck_.fetch_add(1);
        counted = true;
        pollfd p{c, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else {
        break;
      }
    }
    if (counted) stuck_.fetch_sub(1);
    ::close(c);
  }

  std::string data_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> conns_;
  std::atomic<int> stuck_{0};
};

TEST_F(LanTunnel, AReaderInTheMachineThatStallsPastTheSshTimeLimitLosesNothing) {
  // Writing into a full channel waits for the machine's window at most this long.
  connector_.timing().connect_limit = 1s;
  start_machine();
  const auto data = random_bytes(48u << 20, 3);
  Sender sender(data);
  auto vm_port = free_port();
  save({service("s1", "sender", sender.port(), vm_port)});
  lan.start(kTunnelVm);
  ASSERT_TRUE(eventually([this] { return status_of("s1").status == "ok"; })) << status_of("s1").why;

  int fd = dial(vm_port);
  ASSERT_GE(fd, 0);
  // The program in the machine reads nothing until the whole way is full, and on past the
  // limit: a write that waited for the window must not give up on the rest of its bytes.
  ASSERT_TRUE(eventually([&] { return sender.stuck(); }));
  std::this_thread::sleep_for(1500ms);
  std::string in;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r <= 0) break;
    in.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  EXPECT_EQ(in.size(), data.size());
  EXPECT_TRUE(in == data);
}

TEST_F(LanTunnel, RefusedPortAndUnreachableTargetLeaveTheOtherServiceWorking) {
  start_machine();
  EchoServer echo;
  // A port already taken where the machine would listen: sshd refuses that forward.
  int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(taken, 1);
  socklen_t n = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &n);
  auto taken_port = ntohs(a.sin_port);
  auto ok_port = free_port();
  auto dead_vm_port = free_port();
  const pexil::test::RefusingPort refusing;
  auto dead_target = refusing.port();
  save({service("d1", "占用", echo.port(), taken_port), service("e1", "echo", echo.port(), ok_port),
        service("u1", "gone", dead_target, dead_vm_port)});
  // Whoever reads the refusal's line finds the service's status saying so.
  pexil::test::LogWatch<std::string> watch([](const pexil::log::Entry& e) { return e.tag == "lan"; },
                                           [this] { return status_of("d1").status; });
  lan.start(kTunnelVm);

  ASSERT_TRUE(eventually([this] { return status_of("d1").status == "denied"; }));
  EXPECT_EQ(status_of("d1").why,
            fmt::format("虚拟机拒绝在 127.0.0.1:{} 监听：这个端口在虚拟机里被占用，或虚拟机系统还没更新到允许转发的版本",
                        taken_port));
  ASSERT_TRUE(eventually([this] { return status_of("e1").status == "ok"; }));
  ASSERT_TRUE(eventually([this] { return status_of("u1").status == "unreachable"; }));
  EXPECT_TRUE(status_of("u1").why.starts_with(fmt::format("这台电脑连不上 127.0.0.1:{}（", dead_target)))
      << status_of("u1").why;
  // The page words the cause in its own language: the system's text is English on both.
  EXPECT_EQ(status_of("u1").cause, "refused");
  EXPECT_EQ(echo_round_trip(ok_port, "through the tunnel"), "through the tunnel");

  // A connection from the machine to the unreachable service: closed, and logged.
  EXPECT_EQ(echo_round_trip(dead_vm_port, "hello"), "");
  EXPECT_TRUE(eventually([&] { return logged({.text = fmt::format("内网服务「gone」：这台电脑连不上 127.0.0.1:{}（", dead_target)}); }));

  // The refused forward is retried on the same connection, its warning written once.
  const auto warn = fmt::format("内网服务「占用」：虚拟机端口 {} 转发失败", taken_port);
  // The watch hears a line after the log's ring holds it: wait for the watch.
  EXPECT_TRUE(eventually([&] { return watch.at(warn).has_value(); })) << logged({.text = warn}).message();
  EXPECT_EQ(watch.at(warn), std::optional<std::string>("denied"));
  ::close(taken);
  // Once the port is free, the retry (0.3 s, 0.6 s, ...) gets the forward.
  ASSERT_TRUE(eventually([this] { return status_of("d1").status == "ok"; })) << status_of("d1").why;
  EXPECT_EQ(echo_round_trip(taken_port, "late but there"), "late but there");
  std::size_t warns = 0;
  for (const auto& e : pexil::log::recent(500))
    if (e.msg.find(warn) != std::string::npos) ++warns;
  EXPECT_EQ(warns, 1u);
  EXPECT_EQ(echo_round_trip(ok_port, "still there"), "still there");

  // Removing a service cancels its forward on the machine; the others stay.
  save({service("d1", "占用", echo.port(), taken_port), service("u1", "gone", dead_target, dead_vm_port)});
  EXPECT_TRUE(eventually([&] { return !listening(ok_port); }));
  EXPECT_EQ(echo_round_trip(taken_port, "kept"), "kept");
}

TEST_F(LanTunnel, ChangedHostKeyIsRefusedWithAClearError) {
  start_machine();
  EchoServer echo;
  auto vm_port = free_port();
  save({service("e1", "echo", echo.port(), vm_port)});
  lan.start(kTunnelVm);
  ASSERT_TRUE(eventually([this] { return status_of("e1").status == "ok"; }));
  auto pinned = pexil::hostx::pinned_host_key(kTunnelVm);
  ASSERT_TRUE(pinned);

  // The machine answers with another key on the same port: someone else is on it.
  auto port = rig_->port();
  auto dir = rig_->dir();
  running_ = false;
  rig_->stop();
  fs::remove(dir / "host_key");
  fs::remove(dir / "host_key.pub");
  rig_->start();
  running_ = true;
  ASSERT_EQ(rig_->port(), port);
  ASSERT_TRUE(eventually([this] { return status_of("e1").why.find("主机密钥") != std::string::npos; }))
      << status_of("e1").why;
  EXPECT_EQ(status_of("e1").status, "waiting");
  EXPECT_TRUE(status_of("e1").why.starts_with("连不上虚拟机的 ssh：虚拟机的 ssh 主机密钥和第一次连接时记下的不一样"));
  // The status is set before the line is written: wait for the line, not for the status.
  EXPECT_TRUE(eventually([this] { return logged({.text = "内网服务的 ssh 连接：虚拟机的 ssh 主机密钥"}); }));
  EXPECT_EQ(pexil::hostx::pinned_host_key(kTunnelVm), pinned);  // the pin stays
  EXPECT_FALSE(listening(vm_port));
}

TEST_F(LanTunnel, StoppedMachineWaitsAndWrongPasswordIsALoginRefusal) {
  running_ = false;
  start_machine();
  save({service("e1", "echo", 9, free_port())});
  lan.start(kTunnelVm);
  ASSERT_TRUE(eventually([this] { return status_of("e1").status == "waiting"; }));
  EXPECT_EQ(status_of("e1").why, "虚拟机没在运行");
  // The machine runs but has not got this credential's password.
  ASSERT_TRUE(store_.write("PEXIL", std::string("credential:me@example.com:") + kTunnelVm, pexil::app::new_uuid()));
  running_ = true;
  const std::string refused = "连不上虚拟机的 ssh：ssh 登录被拒绝（虚拟机可能还没收到密码，稍后重试）";
  ASSERT_TRUE(eventually([&] { return status_of("e1").why == refused; })) << status_of("e1").why;
  ASSERT_TRUE(eventually([this] { return logged({.text = "内网服务的 ssh 连接：ssh 登录被拒绝"}); }));
  // The same error again and again is logged once.
  ASSERT_TRUE(eventually([&] { return rig_->count("Failed password") >= 3; }));
  std::size_t n = 0;
  for (const auto& e : pexil::log::recent(500))
    if (e.msg.find("内网服务的 ssh 连接") != std::string::npos) ++n;
  EXPECT_EQ(n, 1u);
}

// The machine's start, when it ends, brings the tunnel's next round at once: its pause while
// the machine was off is an hour here, and nothing else would end it.
TEST_F(LanTunnel, AStartThatEndsBringsTheTunnelUpWithoutWaitingOutThePause) {
  running_ = false;
  start_machine();
  EchoServer echo;
  save({service("e1", "echo", echo.port(), free_port())});
  auto held = quick();
  held.waiting_pause = std::chrono::hours(1);
  lt::LanTunnels slow{data_.store(), connector_, held};
  slow.start(kTunnelVm);
  auto status = [&] {
    return slow.stored_status(std::string(kTunnelVm) + "/e1").value_or(lt::LanStatus{});
  };
  ASSERT_TRUE(eventually([&] { return status().status == "waiting"; }));
  running_ = true;
  connector_.start_ended(kTunnelVm);
  ASSERT_TRUE(eventually([&] { return status().status == "ok"; })) << status().why;
  save({});
  ASSERT_TRUE(eventually([&] { return !slow.session_running(kTunnelVm); }));
}

TEST(LanTunnelRetry, DoublesFromThreeSecondsUpToFiveMinutes) {
  const std::pair<std::uint32_t, int> cases[] = {{1, 3}, {2, 6}, {3, 12}, {4, 24}, {5, 48}, {6, 96},
                                                 {7, 192}, {8, 300}, {17, 300}, {40, 300}};
  for (auto [failures, secs] : cases)
    EXPECT_EQ(lt::retry_delay(lt::LanTiming{}, failures), std::chrono::seconds(secs)) << failures;
}

// The service commands change only the client state; the machine here never runs, so a
// session they start just waits.
class LanCommands : public LanTunnel {
 protected:
  void SetUp() override {
    LanTunnel::SetUp();
    running_ = false;
    save({});
  }
  std::vector<pexil::app::LanService> services() {
    auto st = data_.store().state();
    return st.vms.empty() ? std::vector<pexil::app::LanService>{} : st.vms[0].lan;
  }
  // The error as the page receives it ("CODE|message" when coded), empty on success.
  static std::string fail_of(const pexil::Status& r) { return r ? std::string() : r.error().wire(); }
  std::string add(std::string name, std::string target, std::uint16_t vm_port) {
    return fail_of(pexil::rt::block_on(lan.lan_add(kTunnelVm, std::move(name), std::move(target), vm_port)));
  }
};

TEST_F(LanCommands, AddReadsTheTargetAndRefusesWhatIsNotAnAddress) {
  const std::string address = "LAN_TARGET|内网地址要写成「地址:端口」，如 192.168.1.10:3306";
  struct Case {
    const char* target;
    std::uint16_t vm_port;
    std::string error;  // empty: accepted
    const char* host;
    std::uint16_t port;
    std::uint16_t stored_vm_port;
  };
  const Case cases[] = {
      {"  192.168.1.10:3306  ", 0, "", "192.168.1.10", 3306, 3306},
      {"db.example:5432", 15432, "", "db.example", 5432, 15432},
      {"[fe80::1]:22", 2222, "", "fe80::1", 22, 2222},
      {"Srv-1.lan:8080", 0, "", "Srv-1.lan", 8080, 8080},
      {"fe80::1:22", 2223, address},
      {"10.0.0.300:80", 2224, address},
      {"my_host:80", 2225, address},
      {"-db.lan:80", 2226, address},
      {"db.lan.:80", 2227, address},
      {"db.lan", 2228, address},
      {"db.lan:", 2229, address},
      {"db.lan:+80", 2230, address},
      {"db.lan:0", 2231, address},
      {"db.lan:65536", 2232, address},
      {"[fe80::1]22", 2233, address},
      {"[zz::1]:22", 2234, address},
      {"192.168.1.10:80", 0, "LAN_PORT|虚拟机里的端口要在 1024–65535 之间（80 需要管理员权限才能监听）"},
      {"192.168.1.10:8000", 15432, "LAN_TAKEN|虚拟机端口 15432 已经给了「db.example:5432」"},
  };
  // Whoever reads a service's line finds it saved: the names saved when each line was written.
  pexil::test::LogWatch<std::vector<std::string>> watch([](const pexil::log::Entry& e) { return e.tag == "lan"; },
                                                        [this] {
                                                          std::vector<std::string> names;
                                                          for (const auto& s : services()) names.push_back(s.name);
                                                          return names;
                                                        });
  // No name of their own: each is named by its target.
  std::size_t kept = 0;
  for (const auto& c : cases) {
    auto before = services().size();
    EXPECT_EQ(add(" ", c.target, c.vm_port), c.error) << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(services().size(), before) << c.target;
      continue;
    }
    auto l = services();
    ASSERT_EQ(l.size(), ++kept) << c.target;
    const auto& s = l.back();
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.vm_port, c.stored_vm_port);
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.name, fmt::format("{}:{}", s.host, s.port));
    EXPECT_EQ(s.id.size(), 12u);
    EXPECT_EQ(s.id.find_first_not_of("0123456789abcdef"), std::string::npos) << s.id;
  }
  EXPECT_TRUE(logged({.text = "添加内网服务「192.168.1.10:3306」：虚拟机 127.0.0.1:3306 → 192.168.1.10:3306"}));
  EXPECT_EQ(watch.at("添加内网服务「192.168.1.10:3306」"), std::optional(std::vector<std::string>{"192.168.1.10:3306"}));
  EXPECT_EQ(watch.at("添加内网服务「Srv-1.lan:8080」"),
            std::optional(std::vector<std::string>{"192.168.1.10:3306", "db.example:5432", "fe80::1:22",
                                                   "Srv-1.lan:8080"}));
  // A name keeps its first 40 characters.
  std::string long_name;
  for (int i = 0; i < 50; ++i) long_name += i % 2 ? "库" : "x";
  EXPECT_EQ(add(long_name, "10.0.0.1:9000", 0), "");
  EXPECT_EQ(services().back().name, long_name.substr(0, 20 * (1 + 3)));
  EXPECT_EQ(add("x", "10.0.0.1:1", 1024), "");
  EXPECT_EQ(add("x", "10.0.0.1:1", 65535), "");
  // Adding starts the machine's session, which waits for the machine.
  EXPECT_TRUE(lan.session_running(kTunnelVm));
  auto first = services().front();
  ASSERT_TRUE(eventually([&] { return lan.service_status(kTunnelVm, first).why == "虚拟机没在运行"; }));
  EXPECT_EQ(lan.service_status(kTunnelVm, first).status, "waiting");
}

TEST_F(LanCommands, TwentyAtMostAndUnknownMachineOrService) {
  EXPECT_EQ(add("n", "10.0.0.1:80", 2000), "");
  for (std::uint16_t i = 1; i < 20; ++i) EXPECT_EQ(add("n", "10.0.0.1:80", static_cast<std::uint16_t>(3000 + i)), "");
  // The count is checked before the port: 2000 is taken as well.
  EXPECT_EQ(add("n", "10.0.0.1:80", 2000), "LAN_MAX|每台虚拟机最多 20 个内网服务");
  EXPECT_EQ(services().size(), 20u);

  const auto svc = services()[3];
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_add("nope", "n", "10.0.0.1:80", 4000))), "找不到这台虚拟机");
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_set_enabled("nope", svc.id, false))), "找不到这台虚拟机");
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_set_enabled(kTunnelVm, "000000000000", false))),
            "LAN_MISSING|找不到这个内网服务");
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_remove("nope", svc.id))), "找不到这台虚拟机");
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_remove(kTunnelVm, "000000000000"))), "LAN_MISSING|找不到这个内网服务");

  // Off, then on again; then gone.
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_set_enabled(kTunnelVm, svc.id, false))), "");
  EXPECT_FALSE(services()[3].enabled);
  EXPECT_EQ(lan.service_status(kTunnelVm, services()[3]), (lt::LanStatus{"off", "", ""}));
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_set_enabled(kTunnelVm, svc.id, true))), "");
  EXPECT_EQ(services()[3], svc);
  EXPECT_EQ(fail_of(pexil::rt::block_on(lan.lan_remove(kTunnelVm, svc.id))), "");
  EXPECT_EQ(services().size(), 19u);
  for (const auto& s : services()) EXPECT_NE(s.id, svc.id);

  // Everything disabled: the session ends and forgets its statuses.
  for (const auto& s : services())
    ASSERT_EQ(fail_of(pexil::rt::block_on(lan.lan_set_enabled(kTunnelVm, s.id, false))), "");
  ASSERT_TRUE(eventually([this] { return !lan.session_running(kTunnelVm); }));
  EXPECT_FALSE(lan.stored_status(std::string(kTunnelVm) + "/" + services()[0].id));
  // With nothing enabled, starting does nothing.
  lan.start(kTunnelVm);
  EXPECT_FALSE(lan.session_running(kTunnelVm));
}

TEST(LanCommandsRegistry, TheThreeBodiesAreBoundWithTheirArguments) {
  pexil::test::DataDir data;
  pexil::app::AppState state;
  pexil::test::HandedNet handed(data.store(), data.api(), state);
  const std::pair<const char*, std::size_t> names[] = {{"lan_add", 4}, {"lan_set_enabled", 3}, {"lan_remove", 2}};
  for (auto [name, n] : names) {
    const auto* b = handed.registry.find(name);
    ASSERT_NE(b, nullptr) << name;
    EXPECT_TRUE(b->async) << name;
    EXPECT_EQ(b->params.size(), n) << name;
  }
  EXPECT_EQ(handed.registry.find("lan_add")->params[3].type, pexil::cmd::ArgType::U16);
}

}  // namespace
