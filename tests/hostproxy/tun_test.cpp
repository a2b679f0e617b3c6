// The TUN take: the helper seen from outside (this test program started again with
// --tun-helper, spoken to by a client written from the protocol), and the client's side
// in-process: the elevated launch through the pkexec stand-in, a local impostor refused, the
// start and its failures, and the watcher when the helper or its core ends.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <cstring>
#include <functional>

#include <fstream>

#include "hp_fixture.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/config.hpp"
#include "pexil/hostproxy/tun.hpp"
#include "pexil/platform/tun.hpp"
#include "support/loopback.hpp"

namespace pexil::test {
namespace {

using json::Value;
using net::Json;

std::filesystem::path self_exe() { return std::filesystem::read_symlink("/proc/self/exe"); }
// The core this build ships, where the client installs it.
std::filesystem::path trusted_core() {
  const auto core = test_root() / "resources" / "core" / "pexil-core";
  std::filesystem::create_directories(core.parent_path());
  std::filesystem::copy_file(sim_bin_dir() / "pexil-core", core, std::filesystem::copy_options::overwrite_existing);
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
    send(Json{{"auth", hostproxy::proof(secret_, "client", hello["nonce"].get<std::string>())}, {"nonce", "c0ffee"}}.dump() +
         "\n");
    EXPECT_EQ(next(), (Json{{"auth", hostproxy::proof(secret_, "helper", "c0ffee")}}));
  }
  int exit_code() { return child_.wait().value().exit_code; }
  // Ends the helper outright, as a crash or a kill by hand would.
  void kill_helper() {
    ::kill(child_.pid(), SIGKILL);
    (void)child_.wait();
  }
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
  h.send(cfg_line(Json::object()));
  std::vector<std::string> logs;
  Json first = next_exit(h, &logs);
  EXPECT_EQ(first, (Json{{"exit", "exit code: 1 B | C | D"}, {"gen", 1}}));
  EXPECT_EQ(logs, (std::vector<std::string>{"A", "B", "C", "D"}));

  // Twenty documents in a row race the ends of their cores: a core's end is reported at most
  // once, never after a later document was acted on, and the last core's end always comes.
  for (int i = 0; i < 20; ++i) h.send(cfg_line(Json::object()));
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
    h.send(Json{{"auth", hostproxy::proof("guess", "client", hello["nonce"].get<std::string>())}, {"nonce", "1"}}.dump() +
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
    h.send(std::string(hostproxy::kMaxLine + 10, 'x'));
    EXPECT_TRUE(h.next().is_null());
    EXPECT_EQ(h.exit_code(), 0);
  }
  {
    // A core path it is merely given, and a document that would write files as
    // administrator, are refused with a clear report; the helper goes on.
    const auto other = test_root() / "other" / "pexil-core";
    std::filesystem::create_directories(other.parent_path());
    std::filesystem::copy_file(trusted_core(), other, std::filesystem::copy_options::overwrite_existing);
    std::ofstream(other, std::ios::app) << "# changed\n";
    HelperPeer h(other, "s3cret");
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    h.send(cfg_line(Json::object()));
    Json m = next_exit(h);
    EXPECT_TRUE(m["exit"].get<std::string>().starts_with("HP_TUN_CORE|不运行这个内核：它不是本程序带的内核")) << m;
  }
  {
    HelperPeer h(trusted_core(), "s3cret");
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    h.send(cfg_line(Json{{"log", {{"level", "warn"}, {"output", "/etc/cron.d/x"}}}}));
    Json m = next_exit(h);
    EXPECT_TRUE(m["exit"].get<std::string>().starts_with("HP_TUN_CONFIG|不运行这份内核配置：log.output ")) << m;
    EXPECT_EQ(m["gen"], 1);
  }
}

// Whether something accepts on the port now.
bool port_open(std::uint16_t port) {
  const int fd = dial(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// A file another program puts where the core was: it leaves a mark when it runs.
std::filesystem::path swapped_in(const std::filesystem::path& dir, const std::filesystem::path& mark) {
  const auto evil = dir / "evil";
  std::ofstream(evil) << "#!/bin/sh\necho ran > '" << mark.string() << "'\n";
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);
  return evil;
}

// The core is checked once, when the helper starts: a file swapped in after the handshake
// (renamed over it, or a link put in its place) is never what a later "cfg" runs.
TEST(TunHelperProcess, RunsExactlyTheCoreItCheckedAtItsStart) {
  const auto dir = test_root() / "swap";
  std::filesystem::create_directories(dir);
  const auto core = dir / "pexil-core";
  std::filesystem::copy_file(trusted_core(), core, std::filesystem::copy_options::overwrite_existing);
  const auto mark = test_root() / "swapped-ran";
  HelperPeer h(core, "s3cret");
  ASSERT_NO_FATAL_FAILURE(h.authenticate());
  hostproxy::HostProxySettings s;
  for (const bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "a link in its place" : "a file renamed over it");
    const auto evil = swapped_in(dir, mark);
    if (as_link) {
      std::filesystem::remove(core);
      std::filesystem::create_symlink(evil, core);
    } else {
      std::filesystem::rename(evil, core);
    }
    const net::CoreController ctl{free_port(), "ctl-secret"};
    h.send(cfg_line(hostproxy::build_proxy_config({}, {}, free_port(), ctl, std::nullopt, s)));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(mark) || port_open(ctl.port); }));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the swapped-in file ran";
    EXPECT_TRUE(port_open(ctl.port)) << "the core checked at the start did not run";
  }
}

// A file put into a folder (by `place`, which returns its path) where someone may or may not
// change it, with a word of the refusal expected ("" when it is accepted); `trusted`: the
// folder is the one the check is told to trust whoever owns it.
struct Placement {
  std::string name;
  std::function<std::filesystem::path(const std::filesystem::path& dir)> place;
  std::string why;
  bool trusted = false;
};
using CopyIn = std::function<std::filesystem::path(const std::filesystem::path& dir)>;
// The places where a user other than root could change a file that `copy_in` puts in a folder:
// refused by the core's check and by the helper program's alike.
std::vector<Placement> changeable_places(const CopyIn& copy_in) {
  namespace fs = std::filesystem;
  return {
      {"a folder everyone may write to",
       [copy_in](const fs::path& d) {
         fs::permissions(d, fs::perms::all);
         return copy_in(d);
       },
       "不只管理员能改"},
      {"a file others may write to",
       [copy_in](const fs::path& d) {
         auto f = copy_in(d);
         fs::permissions(f, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
         return f;
       },
       "不只管理员能改"},
      {"a link as the file",
       [copy_in](const fs::path& d) {
         fs::create_directories(d / "real");
         const auto f = copy_in(d / "real");
         fs::create_symlink(f, d / f.filename());
         return d / f.filename();
       },
       "符号链接"},
      {"a link as a folder on the way",
       [copy_in](const fs::path& d) {
         fs::create_directories(d / "real");
         const auto f = copy_in(d / "real");
         fs::create_directory_symlink(d / "real", d / "via");
         return d / "via" / f.filename();
       },
       "符号链接"},
  };
}
// Makes a folder another user's (when this test may: as root).
void give_away(const std::filesystem::path& d) {
  if (::geteuid() == 0) {
    EXPECT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  }
}

// Only a core that no other user can change is run, unless its folder is the one the build
// names: a folder or file others may write to, a folder of another user (the calling user
// of an elevated helper), or a link anywhere on the path is refused with a coded report.
TEST(TunHelperProcess, RunsNoCoreThatAnotherUserCouldChange) {
  namespace fs = std::filesystem;
  auto copy_in = [](const fs::path& dir) {
    fs::copy_file(trusted_core(), dir / "pexil-core", fs::copy_options::overwrite_existing);
    return dir / "pexil-core";
  };
  std::vector<Placement> cases = changeable_places(copy_in);
  cases.push_back({"a folder of another user",
                   [&](const fs::path& d) {
                     give_away(d);
                     return copy_in(d);
                   },
                   ::geteuid() == 0 ? "不只管理员能改" : ""});
  cases.push_back({"the folder the build names, whoever may write to it",
                   [&](const fs::path& d) {
                     fs::permissions(d, fs::perms::all);
                     return copy_in(d);
                   },
                   "", true});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test_root() / "placed" / std::to_string(n++);
    fs::create_directories(dir);
    const auto core = c.place(dir);
    std::vector<std::pair<std::string, std::string>> env;
    if (c.trusted) env.emplace_back("PEXIL_TEST_TRUSTED_CORE_DIR", dir.string());
    HelperPeer h(core, "s3cret", env);
    ASSERT_NO_FATAL_FAILURE(h.authenticate());
    const net::CoreController ctl{free_port(), "ctl-secret"};
    hostproxy::HostProxySettings s;
    h.send(cfg_line(hostproxy::build_proxy_config({}, {}, free_port(), ctl, std::nullopt, s)));
    if (c.why.empty()) {
      EXPECT_TRUE(wait_port(ctl.port));
      continue;
    }
    Json m = next_exit(h);
    ASSERT_TRUE(m.is_object());
    const std::string text = m["exit"].get<std::string>();
    EXPECT_TRUE(text.starts_with("HP_TUN_CORE|不运行这个内核：")) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
    EXPECT_FALSE(port_open(ctl.port));
  }
}

TEST(TunHelperProcess, AClientThatGoesEndsTheRunningCore) {
  HelperPeer h(trusted_core(), "s3cret");
  ASSERT_NO_FATAL_FAILURE(h.authenticate());
  const net::CoreController ctl{free_port(), "ctl-secret"};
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

// A helper killed outright cannot stop its core itself: the core, in a process group of its
// own, still ends with it.
TEST(TunHelperProcess, AKilledHelperLeavesNoCoreBehind) {
  HelperPeer h(trusted_core(), "s3cret");
  ASSERT_NO_FATAL_FAILURE(h.authenticate());
  const net::CoreController ctl{free_port(), "ctl-secret"};
  hostproxy::HostProxySettings s;
  h.send(cfg_line(hostproxy::build_proxy_config({}, {}, free_port(), ctl, std::nullopt, s)));
  ASSERT_TRUE(wait_port(ctl.port));
  h.kill_helper();
  EXPECT_TRUE(eventually([&] {
    const int fd = dial(ctl.port);
    if (fd >= 0) ::close(fd);
    return fd < 0;
  }));
}

// Processes whose parent is `parent`, and whose command line holds `needle` when given.
std::vector<int> children_of(int parent, std::string_view needle = {}) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = pexil::fs::read_file(e.path() / "stat");
    if (!stat) continue;
    // "pid (comm) state ppid ...": the name may hold blanks, so read after its ")".
    auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z')
      continue;
    auto cmdline = pexil::fs::read_file(e.path() / "cmdline").value_or("");
    if (needle.empty() || cmdline.find(needle) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}
std::vector<int> helpers() { return children_of(::getpid(), "--tun-helper"); }

class TunTake : public HostProxyFixture {
 protected:
  void SetUp() override {
    HostProxyFixture::SetUp();
    (void)trusted_core();
    // pkexec is the stand-in, first on the search path.
    const auto bin = test_root() / "pkexec-bin";
    std::filesystem::create_directories(bin);
    std::error_code ec;
    std::filesystem::create_symlink(sim_bin_dir() / "pkexec", bin / "pkexec", ec);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path_).c_str(), 1);
    (void)session();
    platform::DesktopProxy own;
    own.mode = "manual";
    own.http = own.https = {"proxy.corp.example", 3128};
    ASSERT_TRUE(platform::write_desktop_proxy(own));
    user_desktop_ = platform::read_desktop_proxy().value();
    ASSERT_TRUE(hostproxy::update_settings([](auto& s) { s.take = "tun"; }));
  }
  void TearDown() override {
    HostProxyFixture::TearDown();
    EXPECT_TRUE(eventually([] { return helpers().empty(); }));
    for (const char* k :
         {"PEXIL_SIM_PKEXEC_DENY", "PEXIL_SIM_PKEXEC_HANG", "PEXIL_SIM_PKEXEC_IMPOSTOR", "PEXIL_SIM_PKEXEC_SILENT",
          "PEXIL_SIM_PKEXEC_NO_INPUT", "PEXIL_SIM_CORE_EXIT", "PEXIL_SIM_CORE_STDERR", "PEXIL_SIM_CORE_NO_TUN_IPV6"})
      ::unsetenv(k);
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  Value status() { return run("hp_status", Value{{"refresh", false}}).value(); }
  std::string enable_error() {
    auto r = run("hp_enable", Value{{"on", true}});
    return r ? "<on>" : r.error().chain();
  }
  std::string old_path_;
  platform::DesktopProxy user_desktop_;
};

// The TUN take for real: this test runs as hostproxy_tun_netns, in a network namespace of its
// own, where the stand-in core makes the device its document names. With the take on, the
// device has its address and the routes that take the address space, and a datagram this
// process sends to an outside address arrives at the core's TUN inbound; with it off, the
// device and its routes are gone and the desktop's proxy settings are as they were.
TEST_F(TunTake, DeviceRoutesAndAPacketInAPrivateNetworkNamespace) {
  if (!std::getenv("PEXIL_TEST_NETNS")) GTEST_SKIP() << "runs as hostproxy_tun_netns, in a network namespace of its own";
  const auto record = test_root() / "tun-record.jsonl";
  ::setenv("PEXIL_SIM_CORE_TUN_RECORD", record.c_str(), 1);
  auto ip = [](std::vector<std::string> args) {
    proc::Spec spec;
    spec.program = "ip";
    spec.args = std::move(args);
    auto r = proc::run(spec);
    return r && r->success() ? r->out : std::string("<failed>");
  };
  ASSERT_EQ(enable_error(), "<on>");
  EXPECT_TRUE(status()["on_tun"].get<bool>());
  EXPECT_NE(ip({"-4", "addr", "show", "dev", "PEXIL"}).find("inet 198.18.0.1/30"), std::string::npos);
  const std::string routes = ip({"-4", "route", "show"});
  EXPECT_NE(routes.find("0.0.0.0/1 dev PEXIL"), std::string::npos) << routes;
  EXPECT_NE(routes.find("128.0.0.0/1 dev PEXIL"), std::string::npos) << routes;

  UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(udp);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5353);
  ::inet_pton(AF_INET, "203.0.113.77", &to.sin_addr);
  ASSERT_EQ(::sendto(udp.get(), "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 1) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] {
    const auto text = pexil::fs::read_file(record).value_or("");
    return text.find(R"("dst": "203.0.113.77", "dport": 5353)") != std::string::npos &&
           text.find(R"("proto": "udp", "src": "198.18.0.1")") != std::string::npos;
  })) << pexil::fs::read_file(record).value_or("<nothing recorded>");

  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  EXPECT_TRUE(eventually([&] { return ip({"link", "show", "PEXIL"}) == "<failed>"; }));
  EXPECT_EQ(ip({"-4", "route", "show"}).find("PEXIL"), std::string::npos);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  ::unsetenv("PEXIL_SIM_CORE_TUN_RECORD");
}

// Another device holds the two halves of the address space through a policy-routing table,
// beside this namespace's plain default route (on loopback: no other device kind is at hand): the readiness check names
// it, the TUN take is refused for it, and once it has gone the take comes up.
TEST_F(TunTake, AnotherDevicesSplitDefaultRoutesAreSeen) {
  if (!std::getenv("PEXIL_TEST_NETNS"))
    GTEST_SKIP() << "runs as hostproxy_tun_netns, in a network namespace of its own";
  auto ip = [](std::vector<std::string> args) {
    proc::Spec spec;
    spec.program = "ip";
    spec.args = std::move(args);
    auto r = proc::run(spec);
    EXPECT_TRUE(r && r->success()) << fmt::format("ip {}: {}", fmt::join(spec.args, " "),
                                                  r ? r->err : r.error().chain());
  };
  ip({"route", "add", "default", "dev", "lo"});  // the plain way out, on no tunnel
  ip({"tuntap", "add", "dev", "corpvpn0", "mode", "tun"});
  ip({"link", "set", "corpvpn0", "up"});
  ip({"route", "add", "0.0.0.0/1", "dev", "corpvpn0", "table", "100"});
  ip({"route", "add", "128.0.0.0/1", "dev", "corpvpn0", "table", "100"});
  ip({"rule", "add", "priority", "100", "table", "100"});

  EXPECT_EQ(platform::tun::default_routes(), "corpvpn0");
  auto check = run("hp_check");
  ASSERT_TRUE(check);
  EXPECT_TRUE(std::any_of(check->begin(), check->end(), [](const Value& i) {
    return i["kind"] == "tun" && i["detail"] == "corpvpn0";
  })) << check->dump();
  EXPECT_EQ(enable_error(), "HP_TUN_TAKEN|corpvpn0");
  // Out of the kernel's lookups, but still held in its table: still in the way.
  ip({"rule", "del", "priority", "100"});
  EXPECT_EQ(platform::tun::default_routes(), "corpvpn0");

  ip({"link", "del", "corpvpn0"});
  EXPECT_EQ(platform::tun::default_routes(), std::nullopt);
  ASSERT_EQ(enable_error(), "<on>");
  EXPECT_TRUE(status()["on_tun"].get<bool>());
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  ip({"route", "del", "default", "dev", "lo"});
}

// Local programs that connect to the client's listener first and say nothing hold up neither
// the helper nor the take; a helper that ends without proving itself is said as such, not as
// a failed elevation.
TEST_F(TunTake, SilentLocalConnectionsAndAHelperThatEndsAtOnce) {
  ::setenv("PEXIL_SIM_PKEXEC_SILENT", "3", 1);
  ASSERT_EQ(enable_error(), "<on>");
  ::unsetenv("PEXIL_SIM_PKEXEC_SILENT");
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  ::setenv("PEXIL_SIM_PKEXEC_NO_INPUT", "1", 1);  // no secret: it exits with code 1
  EXPECT_EQ(enable_error(), "HP_TUN_HELPER|管理员进程没有和客户端接上就退出了（退出码 1）");
}

// The program the client has pkexec run as the helper must be one that only root can change,
// on its whole path: another program of the user's could otherwise replace it while the
// authorisation dialog is up. A build may trust its own tree (a developer's build).
TEST(TunHelperProgram, ElevatedOnlyWhereOnlyRootCanChangeIt) {
  namespace fs = std::filesystem;
  auto copy_in = [](const fs::path& dir) {
    fs::copy_file(self_exe(), dir / "pexil", fs::copy_options::overwrite_existing);
    return dir / "pexil";
  };
  std::vector<Placement> cases = changeable_places(copy_in);
  cases.push_back({"an installed program: root's, in root's folders", [](const fs::path&) { return fs::path("/usr/bin/env"); }, ""});
  // The user's own folder (the tester's when not root) is the very place to refuse here.
  cases.push_back({"a folder of the user's",
                   [&](const fs::path& d) {
                     give_away(d);
                     return copy_in(d);
                   },
                   "不只管理员能改"});
  cases.push_back({"the build's trusted tree, whoever owns it",
                   [&](const fs::path& d) {
                     give_away(d);
                     fs::create_directories(d / "bin");
                     return copy_in(d / "bin");
                   },
                   "", true});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = test_root() / "programs" / std::to_string(n++);
    fs::create_directories(dir);
    const auto exe = c.place(dir);
    auto ok = hostproxy::helper_program_ok(exe, c.trusted ? std::optional(dir) : std::nullopt);
    if (c.why.empty()) {
      EXPECT_TRUE(ok) << ok.error().wire();
      continue;
    }
    ASSERT_FALSE(ok);
    EXPECT_TRUE(ok.error().wire().starts_with("HP_TUN_PROGRAM|不以管理员身份运行 " + exe.string() + "："))
        << ok.error().wire();
    EXPECT_NE(ok.error().wire().find(c.why), std::string::npos) << ok.error().wire();
  }
}

// Switching the take on with the client started from a folder of the user's: refused with its
// code before anything is elevated; the client's own tree (this build's) still works.
TEST_F(TunTake, AClientInAFolderOfTheUsersIsNotElevated) {
  const auto dir = test_root() / "users-bin";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(self_exe(), dir / "pexil", std::filesystem::copy_options::overwrite_existing);
  give_away(dir);
  rebuild(dir / "pexil");
  // The program itself is the first thing on its path that the user could replace.
  const auto exe = (dir / "pexil").string();
  EXPECT_EQ(enable_error(), "HP_TUN_PROGRAM|不以管理员身份运行 " + exe + "：" + exe +
                                " 不只管理员能改，全局模式只以管理员身份运行装在只有管理员能写的文件夹里的客户端");
  EXPECT_TRUE(helpers().empty());
  EXPECT_FALSE(status()["on"].get<bool>());
}

// The headless host serves as the helper as well as the desktop client does.
TEST_F(TunTake, TheHeadlessHostIsAHelperToo) {
  const char* headless = std::getenv("PEXIL_HEADLESS_BIN");
  ASSERT_TRUE(headless) << "PEXIL_HEADLESS_BIN names the pexil-headless this build made";
  rebuild(std::filesystem::path(headless));
  ASSERT_EQ(enable_error(), "<on>");
  EXPECT_TRUE(status()["on_tun"].get<bool>());
  const auto h = helpers();
  ASSERT_EQ(h.size(), 1u);
  EXPECT_NE(pexil::fs::read_file(fmt::format("/proc/{}/cmdline", h[0])).value_or("").find("pexil-headless"),
            std::string::npos);
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
}

TEST_F(TunTake, OnThroughTheHelperAfterAnImpostorIsRefusedThenTheHelperDies) {
  ::setenv("PEXIL_SIM_PKEXEC_IMPOSTOR", "1", 1);
  auto on = run("hp_enable", Value{{"on", true}});
  ASSERT_TRUE(on) << on.error().chain();
  EXPECT_EQ((*on)["on"], true);
  EXPECT_EQ((*on)["on_tun"], true);
  EXPECT_EQ((*on)["err"], "");
  // The TUN take leaves the desktop's proxy settings alone.
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  const auto h = helpers();
  ASSERT_EQ(h.size(), 1u);

  // hp_retake points the system proxy at the take's listener here too, keeping what was
  // there as the snapshot to put back.
  auto re = run("hp_retake");
  ASSERT_TRUE(re) << re.error().chain();
  const auto port = static_cast<std::uint16_t>((*re)["port"].get<int>());
  EXPECT_EQ(platform::read_desktop_proxy()->http, (platform::ProxyHost{"127.0.0.1", port}));
  EXPECT_EQ(hostproxy::load_settings().saved->server, "http=proxy.corp.example:3128;https=proxy.corp.example:3128");

  // The helper dies: the next watch stops the take, puts the user's settings back and says why.
  const auto cores = children_of(h[0]);
  const auto before = changes();
  ::kill(h[0], SIGKILL);
  for (int c : cores) ::kill(c, SIGKILL);
  ASSERT_TRUE(eventually([] { return logged("INFO", "全局模式的管理员进程已退出"); }));
  rt::block_on(host_proxy().watch_cycle());
  auto st = status();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["err"], "HP_TUN_GONE");
  EXPECT_EQ(changes(), before + 1);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  EXPECT_TRUE(hostproxy::load_settings().on);  // the user's wish stays for the next login
}

TEST_F(TunTake, DeclinedFailingAndIpv4OnlyStarts) {
  ::setenv("PEXIL_SIM_PKEXEC_DENY", "1", 1);
  EXPECT_EQ(enable_error(), "HP_TUN_DENIED|你取消了管理员权限的确认");
  EXPECT_EQ(status()["err"], "HP_TUN_DENIED|你取消了管理员权限的确认");
  ::unsetenv("PEXIL_SIM_PKEXEC_DENY");

  // The core ends before it answers: its last lines are the reason; the helper is let go.
  ::setenv("PEXIL_SIM_CORE_STDERR", "FATAL[0000] start service: boom", 1);
  ::setenv("PEXIL_SIM_CORE_EXIT", "1", 1);
  const std::string failed = enable_error();
  EXPECT_TRUE(failed.starts_with("内核退出了：exit code: 1 ")) << failed;
  EXPECT_NE(failed.find("boom"), std::string::npos) << failed;
  EXPECT_TRUE(eventually([] { return helpers().empty(); }));
  EXPECT_EQ(status()["on"], false);
  ::unsetenv("PEXIL_SIM_CORE_STDERR");
  ::unsetenv("PEXIL_SIM_CORE_EXIT");

  // A system that cannot give the device an IPv6 address: the same helper tries IPv4 only.
  ::setenv("PEXIL_SIM_CORE_NO_TUN_IPV6", "1", 1);
  EXPECT_EQ(enable_error(), "<on>");
  EXPECT_TRUE(logged("INFO", "这台电脑不支持给 TUN 配 IPv6 地址，只用 IPv4"));
  EXPECT_EQ(helpers().size(), 1u);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  EXPECT_TRUE(eventually([] { return helpers().empty(); }));
  EXPECT_FALSE(hostproxy::load_settings().on);
}

TEST_F(TunTake, NoAnswerToTheElevationPromptWithinTwoMinutes) {
  ::setenv("PEXIL_SIM_PKEXEC_HANG", "1", 1);
  ManualClock clk;
  set_clock(&clk);
  std::optional<cmd::Reply> reply;
  std::thread t([&] { reply = run("hp_enable", Value{{"on", true}}); });
  ASSERT_TRUE(eventually([&] { return clk.sleepers() > 0; }));
  clk.advance(std::chrono::seconds(119));
  EXPECT_FALSE(reply);
  clk.advance(std::chrono::seconds(1));
  t.join();
  drain_spawned(clk, std::chrono::seconds(1));
  set_clock(nullptr);
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error().chain(), "HP_TUN_TIMEOUT|没等到管理员权限的确认");
  EXPECT_EQ(status()["on"], false);
}

TEST_F(TunTake, TheWatcherStartsAnEndedCoreAgainThroughTheSameHelper) {
  ASSERT_EQ(enable_error(), "<on>");
  const auto h = helpers();
  ASSERT_EQ(h.size(), 1u);
  const auto cores = children_of(h[0]);
  ASSERT_EQ(cores.size(), 1u);
  ::kill(cores[0], SIGKILL);
  ASSERT_TRUE(eventually([] { return logged("WARN", "全局模式的内核退出了："); }));
  const auto before = changes();
  rt::block_on(host_proxy().watch_cycle());
  auto st = status();
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["err"], "");
  EXPECT_EQ(changes(), before);
  EXPECT_EQ(helpers(), h);
  const auto again = children_of(h[0]);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0], cores[0]);
}

}  // namespace
}  // namespace pexil::test
