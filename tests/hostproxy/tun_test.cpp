// The TUN take: the helper seen from outside (this test program started again with
// --tun-helper, spoken to by a client written from the protocol), and the client's side
// in-process: the elevated launch through the pkexec stand-in, a local impostor refused, the
// start and its failures, and the watcher when the helper or its core ends.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>

#include <fstream>

#include "hp_fixture.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "support/loopback.hpp"

namespace pexil::test {
namespace {

using json::Value;
using hostcore::Json;

std::filesystem::path self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }
// The core this build ships, where the client installs it.
std::filesystem::path trusted_core() {
  const auto core = test_root() / "resources" / "core" / "pexil-core.exe";
  std::filesystem::create_directories(core.parent_path());
  std::filesystem::copy_file(sim_bin_dir() / "pexil-core.exe", core, std::filesystem::copy_options::overwrite_existing);
  return core;
}

// A client of the helper written from the protocol.
class HelperPeer {
 public:
  HelperPeer(std::filesystem::path core, std::string secret,
             std::vector<std::pair<std::string, std::string>> env = {})
      : secret_(std::move(secret)) {
    listen_ = loopback_socket(0, true);
    proc::Spec spec;
    spec.program = self_exe().string();
    spec.args = {"--tun-helper", std::to_string(port_of(listen_)), token_, core.string()};
    spec.env_add = std::move(env);
    child_ = proc::Child::start(spec, {proc::Stdio::Pipe, proc::Stdio::Null, proc::Stdio::Null}).value();
    (void)child_.write_stdin(secret_.empty() ? "" : secret_ + "\n");
    child_.close_stdin();
  }
  ~HelperPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_);
    child_.kill_tree();
    (void)child_.wait();
  }
  // The helper's connection, once it has come.
  void accept_it() {
    pollfd p{listen_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kHangGuard.count())), 1);
    fd_ = ::accept(listen_, nullptr, nullptr);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected_at_once() {
    pollfd p{listen_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The next line as JSON; null at the end of the connection.
  Json next() {
    std::string line;
    char c;
    for (;;) {
      ssize_t n = ::read(fd_, &c, 1);
      if (n <= 0) return nullptr;
      if (c == '\n') break;
      line += c;
    }
    return Json::parse(line);
  }
  void close_connection() {
    ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view line) { (void)!::write(fd_, line.data(), line.size()); }
  // Hello, then the proofs both ways; the helper's proof is checked.
  void authenticate() {
    accept_it();
    Json hello = next();
    ASSERT_EQ(hello["hello"], token_);
    ASSERT_TRUE(hello["nonce"].is_string());
    send(Json{{"auth", tun::proof(secret_, "client", hello["nonce"].get<std::string>())}, {"nonce", "c0ffee"}}.dump() +
         "\n");
    EXPECT_EQ(next(), (Json{{"auth", tun::proof(secret_, "helper", "c0ffee")}}));
  }
  int exit_code() { return child_.wait().value().exit_code; }
  const std::string token_ = "0123456789abcdef0123456789abcdef";

 private:
  std::string secret_;
  int listen_ = -1;
  int fd_ = -1;
  proc::Child child_;
};

std::string cfg_line(const Json& doc) { return Json{{"cfg", doc}}.dump() + "\n"; }

// The next "exit" report, the "log" lines before it collected.
Json next_exit(HelperPeer& h, std::vector<std::string>* logs = nullptr) {
  for (;;) {
    Json m = h.next();
    if (m.is_null() || m.contains("exit")) return m;
    if (logs && m.contains("log")) logs->push_back(m["log"]);
  }
}

TEST(TunHelperProcess, ReportsACoresEndOnceAndOnlyForTheCurrentGeneration) {
  // Every core writes four lines and ends with code 1.
  HelperPeer h(trusted_core(), "s3cret", {{"PEXIL_SIM_CORE_STDERR", "A\\nB\\nC\\nD"}, {"PEXIL_SIM_CORE_EXIT", "1"}});
  ASSERT_NO_FATAL_FAILURE(h.authenticate());
  // Lines that are not objects, or objects it does not know, are skipped.
  h.send("[1,2]\n\n{\"other\":1}\r\n");
  h.send(cfg_line(Json{{"any", "document"}}));
  std::vector<std::string> logs;
  Json first = next_exit(h, &logs);
  EXPECT_EQ(first, (Json{{"exit", "exit code: 1 B | C | D"}, {"gen", 1}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"A", "B", "C", "D"}));

  // Twenty documents in a row race the ends of their cores: a core's end is reported at most
  // once, never after a later document was acted on, and the last core's end always comes.
  for (int i = 0; i < 20; ++i) h.send(cfg_line(Json{{"n", i}}));
  std::uint64_t last = 1;
  for (;;) {
    Json m = next_exit(h);
    ASSERT_FALSE(m.is_null());
    const auto gen = m["gen"].get<std::uint64_t>();
    EXPECT_GT(gen, last);
    EXPECT_EQ(m["exit"], "exit code: 1 B | C | D");
    last = gen;
    if (gen == 21) break;
  }
  // "stop" with any value, even beside a "cfg", ends the helper.
  h.send(R"({"cfg": {}, "stop": false})" "\n");
  EXPECT_TRUE(h.next().is_null());
  EXPECT_EQ(h.exit_code(), 0);
}

TEST(TunHelperProcess, RefusesWhoCannotProveItselfAndWhatItMustNotRun) {
  {
    // A client without the secret gets nothing done.
    HelperPeer h(trusted_core(), "s3cret");
    h.accept_it();
    Json hello = h.next();
    h.send(Json{{"auth", tun::proof("guess", "client", hello["nonce"].get<std::string>())}, {"nonce", "1"}}.dump() +
           "\n" + cfg_line(Json::object()));
    EXPECT_TRUE(h.next().is_null());
    EXPECT_EQ(h.exit_code(), 0);
  }
  {
    // Without a secret on its standard input it never connects.
    HelperPeer h(trusted_core(), "");
    EXPECT_EQ(h.exit_code(), 1);
    EXPECT_FALSE(h.connected_at_once());
  }
  {
    // An endless line closes the connection.
    HelperPeer h(trusted_core(), "s3cret");
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    h.send(std::string(tun::kMaxLine + 10, 'x'));
    EXPECT_TRUE(h.next().is_null());
    EXPECT_EQ(h.exit_code(), 0);
  }
  {
    // A core path it is merely given, and a document that would write files as
    // administrator, are refused with a clear report; the helper goes on.
    const auto other = test_root() / "other" / "pexil-core.exe";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(trusted_core(), other, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(other, std::ios::app) << "# changed\n";
    HelperPeer h(other, "s3cret");
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    h.send(cfg_line(Json::object()));
    Json m = next_exit(h);
    EXPECT_TRUE(m["exit"].get<std::string>().starts_with("不运行这个内核：")) << m;
  }
  {
    HelperPeer h(trusted_core(), "s3cret");
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    h.send(cfg_line(Json{{"log", {{"level", "warn"}, {"output", "/etc/cron.d/x"}}}}));
    Json m = next_exit(h);
    EXPECT_NE(m["exit"].get<std::string>().find("log.output"), std::string::npos) << m;
    EXPECT_EQ(m["gen"], 1);
  }
}

TEST(TunHelperProcess, AClientThatGoesEndsTheRunningCore) {
  HelperPeer h(trusted_core(), "s3cret");
  ASSERT_NO_FATAL_FAILURE(h.authenticate());
  const hostcore::CoreController ctl{free_port(), "ctl-secret"};
  hostproxy::HostProxySettings s;
  Json doc = hostproxy::build_proxy_config({}, {}, free_port(), ctl, std::nullopt, s);
  h.send(cfg_line(doc));
  ASSERT_TRUE(wait_port(ctl.port));
  h.close_connection();
  // The helper has ended its core (killed and waited for) before it exits.
  EXPECT_EQ(h.exit_code(), 0);
  int fd = dial(ctl.port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace pexil::test
