// The host proxy end to end: the commands against the simulated service and the stand-in
// core, with the desktop's proxy settings and the session environment looked at before,
// during and after, and nodes that really relay (microsocks on loopback).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <variant>

#include "../support/faults.hpp"
#include "../support/log_match.hpp"
#include "../support/log_watch.hpp"
#include "hp_fixture.hpp"
#include "net/net_fixtures.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostproxy/sysproxy.hpp"

namespace pexil::test {
namespace {

using json::Value;

// A SOCKS5 server a node's outbound points at.
class Socks {
 public:
  Socks() : port_(free_port()) { start(); }
  ~Socks() { stop(); }
  std::uint16_t port() const { return port_; }
  void stop() {
    if (child_.pid() > 0) {
      child_.kill_tree();
      (void)child_.wait();
      child_ = proc::Child();
    }
  }

 private:
  void start() {
    proc::Spec spec;
    spec.program = "microsocks";
    spec.args = {"-i", "127.0.0.1", "-p", std::to_string(port_)};
    child_ = proc::Child::start(spec, {}).value();
    EXPECT_TRUE(wait_port(port_));
  }
  std::uint16_t port_;
  proc::Child child_;
};

// A tunnel through the host proxy's listener to `target_port` (an HTTP CONNECT the proxy
// answered with 200): its socket, or what went wrong.
std::variant<int, std::string> tunnel(std::uint16_t proxy, std::string_view host, std::uint16_t target_port) {
  int fd = loopback_socket(proxy, false);
  if (fd < 0) return "<no proxy>";
  const std::string req = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n\r\n", host, target_port, host, target_port);
  (void)!::write(fd, req.data(), req.size());
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head.push_back(c);
  if (head.rfind("HTTP/1.1 200", 0) != 0) {
    ::close(fd);
    return "<refused: " + head.substr(0, head.find('\r')) + ">";
  }
  return fd;
}

// A round trip through the host proxy's listener to `target_port`: an HTTP CONNECT, then
// bytes echoed back. The echoed bytes, or what went wrong.
std::string through_proxy(std::uint16_t proxy, std::string_view host, std::uint16_t target_port) {
  auto t = tunnel(proxy, host, target_port);
  if (auto* why = std::get_if<std::string>(&t)) return *why;
  const int fd = std::get<int>(t);
  const std::string data = "ping through the host proxy";
  (void)!::write(fd, data.data(), data.size());
  std::string got(data.size(), '\0');
  std::size_t n = 0;
  while (n < got.size()) {
    ssize_t r = ::read(fd, got.data() + n, got.size() - n);
    if (r <= 0) break;
    n += static_cast<std::size_t>(r);
  }
  ::close(fd);
  got.resize(n);
  return got;
}

class HostProxyLifecycle : public HostProxyFixture {
 protected:
  void SetUp() override {
    HostProxyFixture::SetUp();
    // The service's nodes relay through two SOCKS servers of this test.
    Value reply = sim().data()["host_proxy"];
    for (auto& n : reply["nodes"]) {
      Value* ob = n.is_array() ? (n.size() > 3 ? &n[3] : nullptr) : (n.contains("outbound") ? &n["outbound"] : nullptr);
      if (!ob || !ob->is_object() || !ob->contains("server_port")) continue;
      if ((*ob)["server_port"] == 1) (*ob)["server_port"] = a_.port();
      if ((*ob)["server_port"] == 2) (*ob)["server_port"] = b_.port();
    }
    sim().patch(Value{{"host_proxy", reply}});
    (void)session();
    // The user's own proxy and variables, which the client must give back exactly.
    platform::DesktopProxy own;
    own.mode = "manual";
    own.ignore_hosts = {"localhost", "*.corp.example"};
    own.http = own.https = {"proxy.corp.example", 3128};
    own.socks = {"10.1.1.1", 1080};
    own.autoconfig_url = "http://wpad.corp.example/p.pac";
    ASSERT_TRUE(platform::write_desktop_proxy(own));
    // The user's HTTP proxy asks for a login, which programs send while this is on.
    proc::Spec login;
    login.program = "gsettings";
    login.args = {"set", "org.gnome.system.proxy.http", "use-authentication", "true"};
    ASSERT_TRUE(proc::run(login)->success());
    user_desktop_ = platform::read_desktop_proxy().value();
    std::filesystem::create_directories(platform::session_env_dir());
    std::ofstream(platform::session_env_dir() / "10-user.conf") << "NO_PROXY=corp.example\nEDITOR=vi\n";
  }
  void TearDown() override {
    for (const char* k : {"PEXIL_SIM_CORE_EXIT", "PEXIL_SIM_CORE_RECORD", "PEXIL_SIM_CORE_DELAYS", "PEXIL_SIM_CORE_PORTS_TAKEN"})
      ::unsetenv(k);
    HostProxyFixture::TearDown();
  }

  // The user's settings, exactly as before the client touched them.
  void expect_users_settings_back() {
    EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
    EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "use-authentication"), "true");
    EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));
    EXPECT_EQ(platform::session_env_value("NO_PROXY"), "corp.example");
    const auto s = hostproxy::load_settings();
    EXPECT_FALSE(s.saved);
    EXPECT_FALSE(s.env_set);
  }

  Value status() {
    auto r = run("hp_status", Value{{"refresh", false}});
    EXPECT_TRUE(r) << (r ? "" : r.error().chain());
    return r ? *r : Value();
  }
  int core_pid() {
    auto running = rt::block_on(runtime().running.lock());
    return *running ? (*running)->core->pid() : -1;
  }
  // The running core's end has been noted for the watcher.
  bool core_ended() {
    auto running = rt::block_on(runtime().running.lock());
    return *running && (*running)->core_end.lock()->has_value();
  }

  Socks a_, b_;
  EchoServer echo_{EchoServer::Both};  // the nodes' SOCKS server dials "localhost"
  platform::DesktopProxy user_desktop_;
};

TEST_F(HostProxyLifecycle, EnableStatusSwitchNodeTestLatencyDisable) {
  const std::string record = (data_.path() / "controller.log").string();
  ::setenv("PEXIL_SIM_CORE_RECORD", record.c_str(), 1);
  ASSERT_TRUE(run("hp_set", Value{{"cli", true}}));  // wanted while on; nothing written while off
  EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));

  // Whoever reads the line that the proxy is on finds it wanted and its last error gone.
  hostproxy::set_error(runtime(), "HP_TUN_RESUME");
  std::optional<std::pair<bool, std::string>> at_line;
  auto on = [&] {
    LogWatch<std::pair<bool, std::string>> watch(
        [](const log::Entry& e) { return e.msg.starts_with("代理服务已开启"); },
        [this] { return std::pair{hostproxy::load_settings().on, runtime().members.lock()->err}; });
    auto r = run("hp_enable", Value{{"on", true}});
    at_line = watch.at("代理服务已开启");
    return r;
  }();
  ASSERT_TRUE(on) << on.error().chain();
  EXPECT_EQ(at_line, std::optional(std::pair{true, std::string()}));
  EXPECT_EQ(changes(), 1u);
  const Value st = *on;
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["want"], true);
  EXPECT_EQ(st["known"], true);
  EXPECT_EQ(st["err"], "");
  EXPECT_EQ(st["taken"], "");
  EXPECT_EQ(st["take"], "sys");
  EXPECT_EQ(st["block"], (Value{"blocked.example", " "}));
  const std::uint16_t port = st["port"].get<std::uint16_t>();
  std::vector<std::int64_t> ids;
  for (const auto& n : st["nodes"]) ids.push_back(n["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 7, 12, -3, 40, 7}));  // unreadable nodes left out
  EXPECT_TRUE(logged("INFO", fmt::format("代理服务已开启：127.0.0.1:{}，6 个节点，模式 rule", port)));

  // During: the desktop and the session environment point at the client.
  const auto desk = platform::read_desktop_proxy().value();
  EXPECT_EQ(desk.mode, "manual");
  EXPECT_EQ(desk.http, (platform::ProxyHost{"127.0.0.1", port}));
  EXPECT_EQ(desk.https, desk.http);
  EXPECT_EQ(desk.socks, desk.http);
  EXPECT_EQ(desk.autoconfig_url, user_desktop_.autoconfig_url);
  // The client's listener wants no login: the user's credentials are not sent to it.
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "use-authentication"), "false");
  const std::string v = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_EQ(platform::session_env_value("HTTP_PROXY"), v);
  EXPECT_EQ(platform::session_env_value("https_proxy"), v);
  EXPECT_EQ(platform::session_env_value("NO_PROXY"), "corp.example");  // the user's stays
  const auto s = hostproxy::load_settings();
  EXPECT_TRUE(s.on && s.env_set);
  EXPECT_EQ(s.port, port);
  ASSERT_TRUE(s.saved);
  EXPECT_EQ(s.saved->pac, std::nullopt);
  EXPECT_EQ(s.saved->enable, 1u);

  // Node 1, then node 7: the traffic follows the choice.
  auto one = run("hp_set", Value{{"pick", "1"}});
  ASSERT_TRUE(one) << one.error().chain();
  EXPECT_EQ((*one)["now_id"], 1);
  EXPECT_EQ((*one)["now_name"], "东京 1");
  EXPECT_EQ(through_proxy(port, "localhost", echo_.port()), "ping through the host proxy");
  auto seven = run("hp_set", Value{{"pick", "+7"}});
  ASSERT_TRUE(seven) << seven.error().chain();
  EXPECT_EQ((*seven)["now_id"], 7);
  EXPECT_EQ((*seven)["pick"], "+7");
  a_.stop();  // node 1's server is gone; node 7 still carries the traffic
  EXPECT_EQ(through_proxy(port, "localhost", echo_.port()), "ping through the host proxy");
  EXPECT_EQ(through_proxy(port, "blocked.example", echo_.port()), "<refused: HTTP/1.1 502 Bad Gateway>");

  // The mode reaches the running core: in direct mode no node is needed.
  b_.stop();
  EXPECT_NE(through_proxy(port, "localhost", echo_.port()), "ping through the host proxy");
  auto direct = run("hp_set", Value{{"mode", "direct"}});
  ASSERT_TRUE(direct) << direct.error().chain();
  EXPECT_EQ((*direct)["mode"], "direct");
  EXPECT_EQ(through_proxy(port, "localhost", echo_.port()), "ping through the host proxy");
  EXPECT_GE(lines_with(record, "PATCH /configs"), 1u);
  EXPECT_GE(lines_with(record, "PUT /proxies/proxy"), 3u);  // the start's choice and the two picks

  // Latency through the running core: both servers are gone now, node 40 never answered.
  auto tested = run("hp_test");
  ASSERT_TRUE(tested) << tested.error().chain();
  for (const auto& n : (*tested)["nodes"]) EXPECT_EQ(n["ms"], 0) << n.dump();
  EXPECT_TRUE(logged("INFO", "测速：6 个节点通 0 个；有机场 DNS 的 2 个里"));

  // Off: everything the user had is back, exactly. Whoever reads the line that the proxy is
  // off finds the user's settings back and the choice saved.
  LogWatch<std::pair<bool, bool>> watch([](const log::Entry& e) { return e.msg == "代理服务已关闭"; }, [this] {
    return std::pair{platform::read_desktop_proxy() == user_desktop_, hostproxy::load_settings().on};
  });
  auto off = run("hp_enable", Value{{"on", false}});
  ASSERT_TRUE(off) << off.error().chain();
  EXPECT_EQ(watch.at("代理服务已关闭"), std::optional(std::pair{true, false}));
  EXPECT_EQ((*off)["on"], false);
  EXPECT_EQ((*off)["want"], false);
  EXPECT_EQ(changes(), 2u);
  expect_users_settings_back();
  EXPECT_FALSE(hostproxy::load_settings().on);
  EXPECT_TRUE(logged("INFO", "代理服务已关闭"));
  EXPECT_TRUE(logged("INFO", "系统代理已改回开启前的设置"));
}

TEST_F(HostProxyLifecycle, LatencyWithTheProxyOffUsesACoreOfItsOwn) {
  log_out();
  auto none = run("hp_test");  // nothing fetched, logged out
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().chain(), "HP_NOT_ON|还没取到节点");
  (void)session();
  ASSERT_TRUE(run("hp_status", Value{{"refresh", true}}));
  ::setenv("PEXIL_SIM_CORE_DELAYS", "n-1=300", 1);  // node 1's own resolution is slow: its twin wins
  auto tested = run("hp_test");
  ASSERT_TRUE(tested) << tested.error().chain();
  std::map<std::int64_t, Value> ms;
  for (const auto& n : (*tested)["nodes"]) ms[n["id"].get<std::int64_t>()] = n["ms"];
  EXPECT_GT(ms[1].get<std::uint32_t>(), 0u);
  EXPECT_GT(ms[7].get<std::uint32_t>(), 0u);
  EXPECT_EQ(ms[40], 0);
  EXPECT_TRUE(runtime().members.lock()->prefer_pub.count(1));
  EXPECT_FALSE(runtime().members.lock()->prefer_pub.count(7));  // no twin
  EXPECT_EQ((*tested)["on"], false);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);  // nothing of the user's touched
  // A pick of node 1 then takes its faster twin in the running core.
  ASSERT_TRUE(run("hp_set", Value{{"pick", "1"}}));
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));  // its core measures node 1 the same way
  ::unsetenv("PEXIL_SIM_CORE_DELAYS");
  net::CoreController ctl;
  {
    auto running = rt::block_on(runtime().running.lock());
    ASSERT_TRUE(*running);
    ctl = net::CoreController{(*running)->ctl_port, (*running)->secret};
  }
  auto proxies = rt::block_on(net::controller_get(ctl, "/proxies/proxy"));
  ASSERT_TRUE(proxies);
  EXPECT_EQ(Value::parse(*proxies)["now"], "n-1-pub");
}

// A core that does not start, a restart that fails: the proxy ends up off, the user's
// settings are back (never pointing at a dead port) and the status says why. A core that
// dies is started again by the watcher; only when that fails does the proxy go off.
TEST_F(HostProxyLifecycle, FailedStartsAndADeadCoreGiveTheUserTheirSettingsBack) {
  ::setenv("PEXIL_SIM_CORE_EXIT", "1", 1);
  auto failed = run("hp_enable", Value{{"on", true}});
  ::unsetenv("PEXIL_SIM_CORE_EXIT");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().chain().find("内核退出了（exit code: 1）"), std::string::npos);
  EXPECT_EQ(changes(), 0u);
  auto st = status();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["want"], false);
  EXPECT_EQ(st["err"], failed.error().chain());
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  EXPECT_FALSE(hostproxy::load_settings().on);

  // Running, then a restart whose core fails: the old core is gone and so is its setting.
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  EXPECT_EQ(status()["err"], "");
  ::setenv("PEXIL_SIM_CORE_EXIT", "2", 1);
  auto restart = run("hp_enable", Value{{"on", true}});
  ::unsetenv("PEXIL_SIM_CORE_EXIT");
  ASSERT_FALSE(restart);
  st = status();
  EXPECT_EQ(st["on"], false);
  EXPECT_NE(st["err"].get<std::string>().find("内核退出了（exit code: 2）"), std::string::npos);
  expect_users_settings_back();

  // Running, then the core is killed from outside: its end is noted, and the watcher's next
  // look starts it again, the desktop still on the client, no event.
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto before = changes();
  auto sigkill_core = [&] {
    const int pid = core_pid();
    if (pid <= 0) {
      ADD_FAILURE() << "no core runs";
      return pid;
    }
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return core_ended() || changes() > before; }));
    return pid;
  };
  // Whoever reads the line of the core's end finds the end noted for the watcher.
  const std::string ended = "代理服务的内核退出了（signal: 9），重新启动";
  int first = 0;
  {
    hostproxy::RunningProxy* run_now = rt::block_on(runtime().running.lock())->get();
    ASSERT_TRUE(run_now);
    LogWatch<bool> watch([](const log::Entry& e) { return e.tag == "proxy" && e.level == "WARN"; },
                         [run_now] { return run_now->core_end.lock()->has_value(); });
    first = sigkill_core();
    ASSERT_TRUE(eventually([&] { return watch.at(ended).has_value(); })) << "no line: " << ended;
    EXPECT_EQ(watch.at(ended), std::optional(true));
  }
  rt::block_on(host_proxy().watch_cycle());
  st = status();
  EXPECT_EQ(st["on"], true);
  EXPECT_EQ(st["err"], "");
  EXPECT_NE(core_pid(), first);
  const auto port = st["port"].get<std::uint16_t>();
  EXPECT_EQ(platform::read_desktop_proxy()->http, (platform::ProxyHost{"127.0.0.1", port}));
  EXPECT_EQ(changes(), before);

  // Killed again, and this time no core comes up: the proxy goes off, the page hears of it.
  ::setenv("PEXIL_SIM_CORE_EXIT", "1", 1);
  (void)sigkill_core();
  rt::block_on(host_proxy().watch_cycle());
  ::unsetenv("PEXIL_SIM_CORE_EXIT");
  EXPECT_TRUE(logged("WARN", "代理服务重启失败："));
  st = status();
  EXPECT_EQ(st["on"], false);
  EXPECT_EQ(st["want"], true);  // still wanted: the user did not switch it off
  EXPECT_NE(st["err"].get<std::string>().find("内核退出了"), std::string::npos);
  EXPECT_EQ(changes(), before + 1);
  expect_users_settings_back();
}

// Switching off while the desktop cannot take the user's settings back (its settings service
// gone at logout): the snapshot stays until a later restore writes it. With the client's own
// setting in force and nothing to put back, the proxy is at least switched off.
TEST_F(HostProxyLifecycle, TheSnapshotStaysUntilItIsWrittenBack) {
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto clients = platform::read_desktop_proxy().value();
  {
    auto gone = gsettings_hook(R"(case "$1" in set|reset) echo "no settings service" >&2; exit 1;; esac)");
    ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  }
  EXPECT_EQ(platform::read_desktop_proxy(), clients);
  EXPECT_TRUE(hostproxy::load_settings().saved);
  hostproxy::restore_system_proxy();  // the next start's recovery
  expect_users_settings_back();

  const std::uint16_t port = hostproxy::effective_port(hostproxy::load_settings());
  platform::DesktopProxy own = user_desktop_;
  own.mode = "manual";
  own.http = own.https = {"127.0.0.1", port};
  ASSERT_TRUE(platform::write_desktop_proxy(own));
  hostproxy::restore_system_proxy();
  EXPECT_EQ(platform::read_desktop_proxy()->mode, "none");
}

// The proxy reads as off only with the user's settings back: the page polls the status, and a
// status that said off while the switch-off still wrote the desktop showed the client's
// proxy in force under a switch that read off.
TEST_F(HostProxyLifecycle, OffIsReadOnlyWithTheUsersSettingsBack) {
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto signal = data_.path() / "signal", gate = data_.path() / "gate";
  ASSERT_EQ(::mkfifo(signal.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // The switch-off's first write says so and waits at the gate.
  auto hook = gsettings_hook(fmt::format(
      R"(if [ "$1" = set ] && mkdir '{}' 2>/dev/null; then echo writing > '{}'; cat '{}' > /dev/null; fi)",
      (data_.path() / "first").string(), signal.string(), gate.string()));
  auto off = std::async(std::launch::async, [&] {
    auto r = run("hp_enable", Value{{"on", false}});
    std::ofstream(signal) << "ended\n";
    return r;
  });
  auto heard = [&] {
    std::string line;
    std::getline(std::ifstream(signal), line);
    return line;
  };
  const std::string first = heard();
  if (first != "writing") {
    ADD_FAILURE() << "the switch-off wrote nothing to the desktop, heard: " << first;
    return;
  }
  EXPECT_FALSE(runtime().running.try_lock()) << "a status read now would say off";
  std::ofstream(gate) << "go\n";
  EXPECT_EQ(heard(), "ended");
  ASSERT_TRUE(off.get());
  EXPECT_FALSE(status()["on"].get<bool>());
  expect_users_settings_back();
}

// The configured port is taken, so the start listens on another: that port is saved with the
// snapshot before the desktop names it, so a client killed right then still knows the
// desktop's setting for its own at the next start and puts the user's back.
TEST_F(HostProxyLifecycle, ThePortTheDesktopNamesIsSavedFirst) {
  const int busy = loopback_socket(0, true);
  const std::uint16_t taken = port_of(busy);
  ASSERT_TRUE(hostproxy::update_settings([&](hostproxy::HostProxySettings& s) { s.port = taken; }));
  const auto seen = data_.path() / "settings-when-set.json";
  {
    auto watch = gsettings_hook(fmt::format(
        R"(if [ "$1" = set ] && [ "$2" = org.gnome.system.proxy.http ] && [ "$3" = host ]; then cp '{}' '{}'; fi)",
        hostproxy::settings_path().string(), seen.string()));
    ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  }
  ::close(busy);
  const auto port = status()["port"].get<std::uint16_t>();
  EXPECT_NE(port, taken);
  // Killed just as the desktop changed: the run ends without putting anything back, and the
  // settings file is as it was at that moment.
  {
    auto running = rt::block_on(runtime().running.lock());
    running->reset();
  }
  ASSERT_TRUE(std::filesystem::exists(seen));
  std::filesystem::copy_file(seen, hostproxy::settings_path(), std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(hostproxy::load_settings().port, port);
  hostproxy::restore_system_proxy();  // the next start's recovery
  expect_users_settings_back();
}

// A restart the user did not ask for (new rules, a changed node list, a core that ended)
// leaves another program's system proxy in force and the user's snapshot as it was.
TEST_F(HostProxyLifecycle, ARestartLeavesATakenSystemProxyAlone) {
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  const auto users = hostproxy::load_settings().saved;
  ASSERT_TRUE(users);
  const auto clients = platform::read_desktop_proxy().value();
  platform::DesktopProxy other = clients;
  other.http = other.https = {"10.9.9.9", 8080};
  other.socks = {};
  ASSERT_TRUE(platform::write_desktop_proxy(other));
  auto st = run("hp_rules", Value{{"rules", Value::array()}, {"noBuiltin", true}});
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ((*st)["on"], true);
  EXPECT_EQ(platform::read_desktop_proxy(), other);
  EXPECT_EQ(hostproxy::load_settings().saved, users);
  EXPECT_EQ((*st)["taken"], "http=10.9.9.9:8080;https=10.9.9.9:8080");
  // The other program ends and puts back what it found; switched off, the user's come back.
  ASSERT_TRUE(platform::write_desktop_proxy(clients));
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));
  expect_users_settings_back();
}

// A restart replaces a core that still carried a connection: the connection's end lingers on
// the port after that core is gone, nothing listens there, and the new core listens on the
// same port (the desktop's setting and the user's programs keep the address they have).
// A port picked free may be taken by another program before the core binds it: the start goes
// on with other ports, as the machines' cores do, where it used to fail the switch; so does
// the core the speed test starts while the proxy is off.
TEST_F(HostProxyLifecycle, APortTakenBeforeTheCoreBindsItIsPickedAgain) {
  const auto taken = data_.path() / "taken.txt";
  // The starts the stand-in core refused, one line each.
  const auto takes = [&] {
    const auto text = pexil::fs::read_file(taken).value_or("");
    return std::count(text.begin(), text.end(), '\n');
  };
  ::setenv("PEXIL_SIM_CORE_PORTS_TAKEN", fmt::format("1:{}", taken.string()).c_str(), 1);
  auto st = run("hp_enable", Value{{"on", true}});
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ((*st)["on"], true);
  EXPECT_EQ(takes(), 1);
  EXPECT_TRUE(test::logged({.level = "WARN", .text = "内核的端口被别的程序占用，换端口再启动（内核退出了（exit code: 1）：",
                            .match = test::LogText::start}));
  ASSERT_TRUE(run("hp_enable", Value{{"on", false}}));

  std::filesystem::remove(taken);
  auto tested = run("hp_test");
  ASSERT_TRUE(tested) << tested.error().chain();
  EXPECT_EQ(takes(), 1);
}

TEST_F(HostProxyLifecycle, ARestartKeepsThePortAConnectionLingersOn) {
  const std::uint16_t wanted = free_port();
  ASSERT_TRUE(hostproxy::update_settings([&](hostproxy::HostProxySettings& s) { s.port = wanted; }));
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  ASSERT_EQ(status()["port"], wanted);
  auto open = tunnel(wanted, "localhost", echo_.port());
  ASSERT_TRUE(std::holds_alternative<int>(open)) << std::get<std::string>(open);
  auto st = run("hp_rules", Value{{"rules", Value::array()}, {"noBuiltin", true}});
  ::close(std::get<int>(open));
  ASSERT_TRUE(st) << st.error().chain();
  EXPECT_EQ((*st)["port"], wanted);
  EXPECT_EQ(hostproxy::load_settings().port, wanted);
  EXPECT_EQ(through_proxy(wanted, "localhost", echo_.port()), "ping through the host proxy");
}

// The system proxy and the variables change together or not at all.
TEST_F(HostProxyLifecycle, AHalfAppliedTakeIsUndone) {
  ASSERT_TRUE(run("hp_set", Value{{"cli", true}}));
  // The session environment folder cannot take the client's file.
  std::filesystem::remove_all(platform::session_env_dir());
  std::ofstream(platform::session_env_dir()) << "not a folder";
  auto r = run("hp_enable", Value{{"on", true}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("改不了命令行代理变量"), std::string::npos);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
  EXPECT_EQ(status()["on"], false);
  EXPECT_FALSE(hostproxy::load_settings().saved);
  std::filesystem::remove(platform::session_env_dir());

  // A desktop setting that cannot be written: nothing of it stays half set.
  {
    auto refusing = gsettings_hook("case \"$*\" in *'proxy.https port'*) echo refused >&2; exit 1;; esac");
    r = run("hp_enable", Value{{"on", true}});
  }
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().chain().find("改不了系统代理设置"), std::string::npos);
  EXPECT_EQ(platform::read_desktop_proxy(), user_desktop_);
}

// A choice that cannot be written is the command's error, and nothing acts on it: the file,
// the running core, the desktop and the user's variables stay as they were.
TEST_F(HostProxyLifecycle, AChoiceThatCannotBeWrittenIsTheErrorAndIsNotActedOn) {
  const std::string record = (data_.path() / "controller.log").string();
  ::setenv("PEXIL_SIM_CORE_RECORD", record.c_str(), 1);
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  auto file_text = [] { return pexil::fs::read_file(hostproxy::settings_path()).value_or("<none>"); };
  const auto file = file_text();
  const int pid = core_pid();
  const auto patches = lines_with(record, "PATCH /configs"), puts = lines_with(record, "PUT /proxies/proxy");
  const auto desktop = platform::read_desktop_proxy();
  const auto before = [&] {
    EXPECT_EQ(file_text(), file);
    EXPECT_EQ(core_pid(), pid);  // neither stopped nor started again
    EXPECT_EQ(lines_with(record, "PATCH /configs"), patches);
    EXPECT_EQ(lines_with(record, "PUT /proxies/proxy"), puts);
    EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));
  };
  const std::string error = "SETTINGS_WRITE|保存设置失败: Input/output error (os error 5)";
  struct Case {
    const char* cmd;
    Value args;
  } cases[] = {
      {"hp_set", Value{{"take", "tun"}}},     // would stop the proxy
      {"hp_set", Value{{"mode", "direct"}}},  // would reach the core
      {"hp_set", Value{{"pick", "7"}}},
      {"hp_set", Value{{"cli", true}}},
      {"hp_set", Value{{"introDone", true}}},
      {"hp_rules", Value{{"rules", Value::array()}, {"noBuiltin", true}}},  // would start the core again
  };
  for (const auto& c : cases) {
    pexil::test::fail_file_replace(true);
    auto r = run(c.cmd, c.args);
    pexil::test::fail_file_replace(false);
    ASSERT_FALSE(r) << c.cmd << " " << c.args.dump();
    EXPECT_EQ(r.error().wire(), error) << c.cmd << " " << c.args.dump();
    before();
    EXPECT_EQ(platform::read_desktop_proxy(), desktop);
  }

  // Another program's proxy is not taken over when the user's snapshot of it cannot be kept.
  platform::DesktopProxy other = platform::read_desktop_proxy().value();
  other.http = other.https = {"10.9.9.9", 8080};
  ASSERT_TRUE(platform::write_desktop_proxy(other));
  pexil::test::fail_file_replace(true);
  auto retake = run("hp_retake");
  pexil::test::fail_file_replace(false);
  ASSERT_FALSE(retake);
  EXPECT_EQ(retake.error().wire(), error);
  before();
  EXPECT_EQ(platform::read_desktop_proxy(), other);

  // Variables set for a choice that cannot be written go back (here the file cannot be read,
  // so it is not overwritten).
  const auto path = hostproxy::settings_path();
  const auto kept = path.string() + ".kept";
  std::filesystem::rename(path, kept);
  std::filesystem::create_directories(path / "x");
  auto cli = run("hp_set", Value{{"cli", true}});
  ASSERT_FALSE(cli);
  EXPECT_EQ(cli.error().wire(), "SETTINGS_WRITE|保存设置失败: 读不了原来的设置文件，没有覆盖它");
  EXPECT_FALSE(std::filesystem::exists(platform::session_env_file()));
  std::filesystem::remove_all(path);
  std::filesystem::rename(kept, path);

  // Switched off: the proxy stops, and the answer says the file could not be told.
  pexil::test::fail_file_replace(true);
  auto off = run("hp_enable", Value{{"on", false}});
  pexil::test::fail_file_replace(false);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().wire(), error);
  EXPECT_EQ(status()["on"], false);
  EXPECT_EQ(file_text(), file);
}

TEST_F(HostProxyLifecycle, ChoicesWhileOffAndTheTakeChange) {
  // While off, choices are only saved; an empty call changes nothing.
  const auto before = pexil::fs::read_file(hostproxy::settings_path());
  ASSERT_TRUE(run("hp_set"));
  EXPECT_EQ(pexil::fs::read_file(hostproxy::settings_path()).has_value(), before.has_value());
  EXPECT_EQ(changes(), 0u);
  auto set = run("hp_set", Value{{"mode", "GLOBAL"}, {"pick", "abc"}, {"introDone", true}});
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)["mode"], "rule");
  EXPECT_EQ((*set)["intro_done"], true);
  EXPECT_EQ(hostproxy::load_settings().mode, "GLOBAL");

  // A take change stops a running proxy and leaves the user's wish alone.
  ASSERT_TRUE(run("hp_enable", Value{{"on", true}}));
  auto tun = run("hp_set", Value{{"take", "tun"}});
  ASSERT_TRUE(tun);
  EXPECT_EQ((*tun)["on"], false);
  EXPECT_EQ((*tun)["want"], true);
  EXPECT_EQ((*tun)["take"], "tun");
  EXPECT_EQ(changes(), 2u);
  expect_users_settings_back();
  ASSERT_TRUE(run("hp_set", Value{{"take", "TUN"}}));
  EXPECT_EQ(hostproxy::load_settings().take, "sys");

  // A malformed rule (a hand-edited file) is refused with its domain named.
  ASSERT_TRUE(hostproxy::update_settings([](auto& s) { s.rules = {{"a.com/x", "direct"}}; }));
  auto bad = run("hp_enable", Value{{"on", true}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(), "HP_BAD_RULE|规则里的域名不对，请改掉后再开：a.com/x");

  // Not allowed by the service, and logged out.
  ASSERT_TRUE(hostproxy::update_settings([](auto& s) { s.rules.clear(); }));
  sim().patch(Value{{"host_proxy", {{"allowed", false}, {"reason", "no_sub"}, {"nodes", Value::array()}}}});
  EXPECT_EQ(run("hp_enable", Value{{"on", true}}).error().chain(), "HP_NO_SUB|代理服务现在不能用（no_sub）");
  EXPECT_EQ(run("hp_test").error().chain(), "HP_NO_SUB|代理服务现在不能用（no_sub）");
}

}  // namespace
}  // namespace pexil::test
