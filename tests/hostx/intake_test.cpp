// The bridge's intake of connections from a machine: every one is a host thread, so the
// machine's connections are capped before they take one, a connection that does not log in
// in time is ended, and the lines a flood would repeat are written once a minute.
#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "../support/log_match.hpp"
#include "../support/sshd_rig.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/hostx/threads.hpp"
#include "pexil/hostx/vm_ssh.hpp"

using namespace std::chrono_literals;
using pexil::hostx::ConnGate;
using pexil::test::eventually;

namespace {

std::size_t lines_with(std::string_view text) { return pexil::test::count_logged({.tag = "hostx", .text = text}); }

// An SSH client of the machine's on one intake stream (libssh, as the machine's OpenSSH would).
struct Client {
  ssh_session s = ssh_new();
  explicit Client(int fd) {
    ssh_options_set(s, SSH_OPTIONS_FD, &fd);
    ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
    ssh_options_set(s, SSH_OPTIONS_USER, "host");
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  }
  ~Client() {
    ssh_disconnect(s);
    ssh_free(s);
  }
  bool handshake() { return ssh_connect(s) == SSH_OK; }
  bool log_in(const std::string& private_key) {
    ssh_key k = nullptr;
    if (ssh_pki_import_privkey_base64(private_key.c_str(), nullptr, nullptr, nullptr, &k) != SSH_OK) return false;
    int rc = ssh_userauth_publickey(s, nullptr, k);
    ssh_key_free(k);
    return rc == SSH_AUTH_SUCCESS;
  }
};

// Reads until the server closes the stream; false when it is still open after `limit`.
bool ends(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = pexil::hostx::generate_ed25519();
    auto client = pexil::hostx::generate_ed25519();
    auto other = pexil::hostx::generate_ed25519();
    ASSERT_TRUE(host && client && other);
    key_ = client->private_key;
    other_key_ = other->private_key;
    h_.server = std::make_shared<pexil::hostx::ServerConfig>();
    h_.server->host_key = host->private_key;
    h_.server->reject_delay_ms = 0;
    h_.server->login_limit_ms = 1500;
    h_.context.vm_name = "测试机";
    h_.context.client_key = client->public_line;
    h_.context.gate = gate_;
    h_.will_listen(22022);
  }
  int open() { return h_.open(22022); }

  std::shared_ptr<ConnGate> gate_ = std::make_shared<ConnGate>(ConnGate::Limits{.open = 3, .unauthenticated = 2});
  pexil::hostx::BridgeHandler h_;
  std::string key_, other_key_;
};

TEST_F(Intake, ConnectionsBeyondTheCapsTakeNoThreadAndLateLoginsAreEnded) {
  const int threads = h_.context.threads.live();
  // Two connections that never log in hold the two places before login: one says nothing,
  // one finishes the key exchange and stops there. A third is refused and takes no thread.
  int silent = open();
  int stalled = open();
  ASSERT_GE(silent, 0);
  ASSERT_GE(stalled, 0);
  Client waiting(stalled);
  ASSERT_TRUE(waiting.handshake());
  EXPECT_EQ(open(), -1);
  EXPECT_EQ(h_.context.threads.live(), threads + 2);
  EXPECT_EQ(lines_with("测试机：本机执行的连接太多（2 条，其中 2 条还没登录），新连接被拒绝"), 1u);

  // The login limit ends both (their streams close), and their places come free.
  EXPECT_TRUE(ends(silent, 20s));
  EXPECT_TRUE(eventually([&] { return gate_->unauthenticated() == 0 && gate_->open() == 0; }));
  EXPECT_TRUE(eventually([&] { return h_.context.threads.live() == threads; }));
  ::close(silent);

  // A connection that logs in no longer counts against the login cap, only the total: two
  // logged in and one waiting fill the three places.
  std::vector<std::unique_ptr<Client>> in;
  for (int i = 0; i < 2; ++i) {
    int fd = open();
    ASSERT_GE(fd, 0);
    in.push_back(std::make_unique<Client>(fd));
    ASSERT_TRUE(in.back()->handshake());
    ASSERT_TRUE(in.back()->log_in(key_));
  }
  EXPECT_EQ(gate_->unauthenticated(), 0u);
  int third = open();
  EXPECT_GE(third, 0);
  EXPECT_EQ(open(), -1);
  in.clear();
  EXPECT_TRUE(ends(third, 20s));
  ::close(third);
  EXPECT_TRUE(eventually([&] { return gate_->open() == 0; }));
}

TEST_F(Intake, RefusedKeysAreLoggedOnceAMinute) {
  pexil::ManualClock clock;
  pexil::set_clock(&clock);
  struct Restore {
    ~Restore() { pexil::set_clock(nullptr); }
  } restore;
  const std::string line = "测试机：本机执行拒绝了一次登录：虚拟机那边用的不是这次连接生成的密钥";
  auto before = lines_with(line);
  auto refuse = [&] {
    int fd = open();
    ASSERT_GE(fd, 0);
    Client c(fd);
    ASSERT_TRUE(c.handshake());
    EXPECT_FALSE(c.log_in(other_key_));
  };
  // Each refused connection's server ends on its own thread: its place comes free then.
  auto refuse_and_wait = [&] {
    refuse();
    ASSERT_TRUE(eventually([&] { return gate_->open() == 0; }));
  };
  for (int i = 0; i < 5; ++i) refuse_and_wait();
  EXPECT_EQ(lines_with(line), before + 1);
  // A minute later the next one is written, with the count of those held back.
  clock.advance(ConnGate::kLogEvery);
  refuse_and_wait();
  EXPECT_EQ(lines_with(line), before + 2);
  EXPECT_EQ(lines_with("测试机：同样的提示 60 秒内只记一次，之前又有 4 次没有记"), 1u);
}

}  // namespace
