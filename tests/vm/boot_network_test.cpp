// The boot's network phase against the simulated VirtualBox and its machine agent, with a
// real entry forwarder and, for core mode, the stand-in route core; in virtual time.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "../net/net_fixtures.hpp"
#include "../support/log_match.hpp"
#include "../support/waits.hpp"
#include "../../src/vm/src/boot_network.hpp"
#include "machine_stack.hpp"
#include "pexil/api/session.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/routes.hpp"
#include "support/fake_handle.hpp"
#include "sim_service.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::vm {
namespace {

using namespace std::chrono_literals;
using test::ctl;
using test::count_logged;
using test::logged;

// The same id keys the machine's record in the store, its entry forwarder and its route core,
// while the PEXIL- name is what the VirtualBox commands take. Mixing the two up makes a lookup or
// a call count come back empty rather than fail loudly.
constexpr const char* kId = "n1";
constexpr const char* kMachine = "PEXIL-n1";
constexpr const char* kCred = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// One virtual clock for the whole program: it only moves forward, like real time.
ManualClock& vclock() {
  // The static initialiser runs once, on the first call, and installs the clock for the process.
  // The object is never deleted, so background tasks that still read the clock while the program
  // winds down do not find it gone.
  static ManualClock* c = [] {
    auto* m = new ManualClock();
    set_clock(m);
    return m;
  }();
  return *c;
}

// Fixture that plays the boot's earlier phases and then drives the network phase. A test calls
// start_machine for the simulated guest, prepared for the BootRun, and run_phase to execute it
// while virtual time is pushed on. Results are then read from the recorded VirtualBox calls, the
// log ring, the progress events and the stored state. Table tests call TearDown and SetUp by hand
// for every case, so both must leave the fixture ready for another round.
class BootNetwork : public test::SimTest {
 protected:
  // The virtual clock is installed before anything else is built, so nothing here starts out on
  // real time. The log ring, the events, the cancel flag and the two environment switches are
  // cleared because the tests count log lines and calls from zero. The credential store is not
  // emptied: what one case of a table writes is still there in the next.
  void SetUp() override {
    vclock();
    SimTest::SetUp();
    // The old stack is destroyed before the new one is constructed. With the assignment alone,
    // both would exist for a moment, since make_unique finishes before the old pointer is
    // released.
    stack.reset();
    stack = std::make_unique<test::MachineStack>(store(), api());
    platform::set_credential_store(&creds);
    log::ring().clear();
    handle.clear();
    app.cancel.store(false);
    test::unset_env("PEXIL_HOST_CORE");
    test::unset_env("PEXIL_SIM_CORE_FAIL");
    app::State s;
    s.email = "user@example.test";
    app::VmEntry v = entry(kId, "网络机", kMachine);
    s.vms.push_back(v);
    save(s);
  }
  // The order matters: cores and forwarders stop while the stack still owns them, background tasks
  // are waited for next, and only then are the credential store and the stack taken away from
  // under them.
  void TearDown() override {
    // A failure in one case of a table stays set for the whole test, so the log is also printed at
    // the end of the later cases, even those that pass.
    if (HasFailure())
      for (const auto& e : log::recent(60)) std::fprintf(stderr, "  log %s %s %s\n", e.level.c_str(), e.tag.c_str(), e.msg.c_str());
    if (stack) rt::block_on(stack->routes.net.cores().stop_all());
    if (stack) rt::block_on(stack->routes.net.forwarders().stop_all());
    // A failed boot's report runs on in the background with this state.
    EXPECT_TRUE(rt::wait_spawned(60s)) << "a background task is still running";
    platform::set_credential_store(nullptr);
    app.cancel.store(false);
    test::unset_env("PEXIL_SIM_CORE_FAIL");
    stack.reset();
    SimTest::TearDown();
  }

  // A running machine whose agent follows `agent` (a JSON object, see the agent plug-in).
  void start_machine(const std::string& agent, std::vector<std::string> props = {}) {
    // Each property becomes its own "--prop", "key=value" pair, so two properties give the
    // argument list add-machine, name, --prop, first, --prop, second. The agent's behaviour is
    // stored before startvm, so it is already in place when the machine comes up.
    std::vector<std::string> args{"add-machine", kMachine};
    for (auto& p : props) {
      args.push_back("--prop");
      args.push_back(p);
    }
    ctl(args);
    ctl({"set-behaviour", kMachine, "agent", agent});
    test::vboxmanage({"startvm", kMachine, "--type", "headless"});
  }

  // The gateway is the local echo server, so connections made through the forwarder have a live
  // listener behind them. The host_core argument ends up in two places: here in the configuration
  // and, through prepared, in run.core_allowed.
  api::NetConfig config(bool host_core) {
    api::NetConfig c;
    c.protocol = "vless-reality";
    api::Gateway g;
    g.host = "127.0.0.1";
    g.port = echo.port();
    g.flow = "xtls-rprx-vision";
    g.sni = "www.example.test";
    g.public_key = "pk-test";
    g.short_id = "ab12";
    g.fingerprint = "chrome";
    c.servers.push_back(g);
    c.exit.country = "US";
    c.host_core = host_core;
    return c;
  }
  // Adds a second outer route to the same echo server. One test compares the stored alt_key with
  // this exact literal, so the two must change together.
  void with_alt(api::NetConfig& c) {
    api::AltConfig alt;
    alt.method = "2022-blake3-aes-128-gcm";
    alt.key = "YWx0LWtleS0xNi1ieXRlcw==";
    api::AltServer s;
    s.host = "127.0.0.1";
    s.port = echo.port();
    alt.servers.push_back(s);
    c.alt = alt;
  }

  // The prepared record of phases 1 and 2, with the machine's entry forwarder running.
  BootRun prepared(api::NetConfig c) {
    // The run points into this fixture (handle, app, stack), so it must not be used after TearDown
    // or after the next SetUp of a table case. Checks in this function are EXPECT, not ASSERT,
    // because an ASSERT can only return from a function that returns void.
    BootRun run;
    run.app = &handle;
    run.progress = cmd::Progress(&handle, &app);
    run.vbox = &stack->vbox;
    run.id = kId;
    run.stop = Stop{&app.cancel};
    run.machines = &stack->machines;
    run.vm = entry(kId, "网络机", kMachine);
    run.started_at = clock().now();
    run.email = "user@example.test";
    run.credential = kCred;
    run.device_id = "dev-1";
    run.state = &app;
    auto ups = gateway_upstreams(c.servers);
    EXPECT_TRUE(ups);
    auto port = rt::block_on(stack->routes.net.forwarders().start(kId, *ups, net::ForwarderSettings::main(), 0));
    EXPECT_TRUE(port) << port.error().chain();
    run.forwarder_on = true;
    run.fwd_port = *port;
    run.core_allowed = c.host_core;
    // The property list needs the forwarder's actual port, so it can only be built once start has
    // returned it. This list is the end-to-end one and carries the credential.
    auto props = build_reality_props(c, kCred, true, run.fwd_port);
    EXPECT_TRUE(props);
    run.props = *props;
    // Moved last: the upstreams, core_allowed and the property list above all read from c first.
    run.config = std::move(c);
    return run;
  }

  // Runs the phase to its end, moving virtual time whenever everything that should be
  // asleep is (the phase itself and, while it runs, the route core's supervisor).
  // `at` is called on every turn with the virtual time since the start.
  // With `core`, virtual time runs no faster than real time until the route core is up:
  // its start waits for a real process on the virtual clock.
  Status run_phase(BootRun& run, std::function<void(std::chrono::nanoseconds)> at = {}, bool core = false) {
    auto& mc = vclock();
    begin = mc.now();
    // The phase runs on the runtime's threads while this thread acts as the clock's driver. The
    // future both signals the end and hands over the Status, and rethrows here if the coroutine
    // threw.
    auto fut = asio::co_spawn(rt::executor(), boot_network(run), asio::use_future);
    const auto guard = std::chrono::steady_clock::now() + 240s;
    auto last_advance = std::chrono::steady_clock::now();
    bool core_seen = !core;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      // The guard counts real time, so it also catches a phase that is stuck without sleeping. It
      // raises the cancel flag and keeps looping instead of returning, because the coroutine still
      // uses run and has to finish before this function is left.
      if (std::chrono::steady_clock::now() > guard) {
        app.cancel.store(true);
        ADD_FAILURE() << "phase did not end";
      }
      if (at) at(mc.now() - begin);
      // The number of sleepers that means "nothing is working right now". The phase counts for
      // one, and a running core without an error adds its supervisor. With a core up, a single
      // sleeper means that one of the two is still busy, and advancing then would let a wait
      // expire before the work it waits for had its chance.
      std::size_t want = 1;
      auto info = rt::block_on(stack->routes.net.cores().info(kId));
      if (info) core_seen = true;
      if (info && !info->error) ++want;
      // Until the core has been seen once, at least 100 ms of real time must pass between two
      // steps of 100 ms virtual time. Without this brake a start limit of many virtual seconds
      // could run out in a few real milliseconds, before the process is up.
      if (!core_seen && std::chrono::steady_clock::now() - last_advance < 100ms) continue;
      if (mc.sleepers() >= want) {
        // A sleeper wakes at the first step that reaches its deadline, so each wait may end up to
        // 100 ms late. That is why the tests give elapsed() a range instead of an exact value.
        mc.advance(100ms);
        last_advance = std::chrono::steady_clock::now();
      }
    }
    end = mc.now();
    return fut.get();
  }
  // Meaningful only after run_phase has returned. Inside its callback, end still holds the value
  // of an earlier run, so callbacks use the time they are passed.
  std::chrono::nanoseconds elapsed() const { return end - begin; }

  std::vector<std::string> progress(std::string_view sub = {}) {
    std::vector<std::string> out;
    for (const auto& e : handle.events()) {
      if (e.name != "progress") continue;
      // With a filter, progress events that carry no "sub" at all are left out too. Without one,
      // every progress message is returned in the order it was sent.
      if (!sub.empty() && (!e.payload.contains("sub") || e.payload["sub"] != sub)) continue;
      out.push_back(e.payload["msg"].get<std::string>());
    }
    return out;
  }
  // The ready flag is written once for each delivery, so counting these calls counts the
  // deliveries, whichever protocol they used.
  static std::size_t deliveries() { return test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/ready", "1"}); }
  static std::size_t protocol_writes(const std::string& p) {
    return test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/protocol", p});
  }
  static std::size_t sso_done_writes() {
    return test::count_calls({"guestproperty", "set", kMachine, "/pexil/ctl/sso_done", "1"});
  }
  // The simulated service's one instance for this program.
  static const std::string& service_base() {
    // Added once per process, however many tests ask for it. Those tests reset the service's data
    // themselves before they use the address.
    static const std::string base = test::SimService::get().add_instance("boot-network", false);
    return base;
  }
  // Copies the record inside the one expression, so no pointer into the state is kept. There is no
  // null check: the machine must be in the store, as SetUp leaves it.
  app::VmEntry stored() { return *app::find_vm(store().state().vms, kId); }

  // The stand-in core as the one built-in core this client accepts.
  void builtin_core() {
    // Copies the binary under the test's own root and points the resource directory there.
    // Overwriting is allowed so that the helper can be called again for every case of a table.
    auto dir = test::root_dir() / "resources";
    std::filesystem::create_directories(dir / "core");
    std::filesystem::copy_file(test::sim_bin() / "pexil-core", dir / "core" / "pexil-core",
                               std::filesystem::copy_options::overwrite_existing);
    test::set_env("PEXIL_RESOURCE_DIR", dir.string());
  }

  test::EchoServer echo;  // the gateway
  test::FakeHandle handle;
  app::AppState app;
  platform::MemoryCredentialStore creds;
  std::unique_ptr<test::MachineStack> stack;
  std::chrono::steady_clock::time_point begin{}, end{};
};

// ---- end-to-end mode --------------------------------------------------------------------

TEST_F(BootNetwork, GuestThatNeverTakesTheConfigurationGetsTwoDeliveries) {
  start_machine(R"({"scenario": "never"})");
  auto run = prepared(config(false));
  auto r = run_phase(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "AGENT_TIMEOUT|虚拟机里的服务没有取走网络配置");
  EXPECT_EQ(deliveries(), 2u);
  EXPECT_GE(elapsed(), 60s);  // a 30-second taken wait after each
  EXPECT_LT(elapsed(), 62s);
  EXPECT_TRUE(logged({.level = "WARN", .tag = "vpn", .text = "「网络机」第一次下发配置没有结果（vpn=- stage= last_error=），重发一次"}));
  EXPECT_EQ(count_logged({.text = "第一次下发配置没有结果"}), 1u);
  // One clearing for two deliveries: the old status is wiped once, so that the second wait cannot
  // take a leftover value for a new answer. The empty "vpn" progress below shows that the
  // connection wait was not reached.
  EXPECT_EQ(test::count_calls({"guestproperty", "unset", kMachine, "/pexil/status/vpn"}), 1u);
  EXPECT_EQ(test::count_calls({"guestproperty", "unset", kMachine, "/pexil/status/last_error"}), 1u);
  EXPECT_EQ(progress("net_config"), (std::vector<std::string>{"正在配置网络…", "网络配置没有生效，正在重试…"}));
  EXPECT_TRUE(progress("vpn").empty());
}

TEST_F(BootNetwork, FailedConnectionsAndTheirRetries) {
  // Only an incomplete configuration earns a second delivery; other failures end the phase at the
  // first. The outcomes are used up delivery by delivery and the last one repeats: a list of one
  // failure fails both deliveries of "incomplete twice", while failed then up gives two deliveries
  // and success.
  struct Case {
    const char* name;
    const char* outcomes;
    std::size_t deliveries;
    const char* result;  // empty: success
  } cases[] = {
      {"incomplete twice", R"([{"vpn": "failed", "error": "config_incomplete: no sni", "after": 1}])", 2,
       "VPN_FAILED|网络没有连上：下发的网络配置不完整，重试一次；仍然不行请导出诊断信息"},
      {"incomplete once", R"([{"vpn": "failed", "error": "config_incomplete: no sni", "after": 1}, {"vpn": "up", "after": 1}])",
       2, ""},
      {"other failure, no retry", R"([{"vpn": "failed", "error": "gateway_unreachable: dial", "after": 1}])", 1,
       "VPN_FAILED|网络没有连上：连不上网关服务器，可能是本机网络不通，或线路暂时被干扰"},
      {"failure without an error", R"([{"vpn": "failed", "error": "-", "after": 1}])", 1, "VPN_FAILED|网络没有连上"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp once, so that unused round is closed first and each case
    // starts on a new machine and empty logs. The framework's own TearDown closes the last case.
    TearDown();
    SetUp();
    start_machine(fmt::format(R"({{"scenario": "ready", "outcomes": {}}})", c.outcomes));
    auto run = prepared(config(false));
    auto r = run_phase(run);
    EXPECT_EQ(deliveries(), c.deliveries);
    if (std::string_view(c.result).empty()) {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(progress().back(), "VPN 已连接");
      EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = "「网络机」vpn=up 模式=端到端 线路="}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.result);
      EXPECT_TRUE(logged({.level = "WARN", .tag = "vpn", .text = "「网络机」没连上：vpn=failed stage="}));
    }
    EXPECT_EQ(protocol_writes("vless-reality"), c.deliveries);
  }
}

// The user's text, the ERROR line and the code check all start from the value the agent
// wrote, trimmed: its own words (any language, any code) are not rebuilt.
TEST_F(BootNetwork, TheMachinesLastErrorIsShownAsReported) {
  // The first case has a known code, which selects a fixed explanation. The second has an unknown
  // one, so the machine's words go into the general text, with their capitals and inner spaces
  // kept and only the outer blanks cut.
  struct Case {
    const char* reported;
    const char* shown;  // as it appears in the ERROR line
    const char* result;
  } cases[] = {
      {"  gateway_unreachable: 拨号 超时 ", "gateway_unreachable: 拨号 超时",
       "VPN_FAILED|网络没有连上：连不上网关服务器，可能是本机网络不通，或线路暂时被干扰"},
      {"Boot-Fail: 磁盘 已满", "Boot-Fail: 磁盘 已满", "VPN_FAILED|网络没有连上：网络出现未知错误（Boot-Fail: 磁盘 已满）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported);
    TearDown();
    SetUp();
    start_machine(json::dump(json::Value{
        {"scenario", "ready"}, {"outcomes", json::Value::array({{{"vpn", "failed"}, {"error", c.reported}, {"after", 1}}})}}));
    auto run = prepared(config(false));
    auto r = run_phase(run);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.result);
    // Cuts the error code and the common opening off the expected result; both lengths are in
    // bytes, so the multi-byte text is split cleanly. The log line is the rest plus the reported
    // words in brackets, which for the unknown code means that those words appear twice.
    const std::string text = std::string(c.result).substr(std::string("VPN_FAILED|网络没有连上：").size());
    const std::string line = fmt::format("{}（{}）", text, c.shown);
    EXPECT_TRUE(logged({.level = "ERROR", .tag = "vpn", .text = line}));
  }
}

TEST_F(BootNetwork, VpnThatNeverSettlesTimesOutAfterNinetySeconds) {
  // The explanation comes from the last error present when the time is up, not from the
  // "connecting" status. A TUN adapter only adds its advice to the end; the timeout itself is the
  // same. The adapter is set on the run directly, as this phase takes it from there.
  struct Case {
    std::optional<std::string> tun;
    const char* result;
  } cases[] = {
      {std::nullopt, "VPN_TIMEOUT|等待 VPN 连接超时：已连上网关服务器，但出口线路不通，我们会尽快处理"},
      {"Wintun", "VPN_TIMEOUT|等待 VPN 连接超时：已连上网关服务器，但出口线路不通，我们会尽快处理。检测到本机开着 TUN 类代理（Wintun），"
                 "它可能干扰了连接：请在代理软件里给网关服务器设置直连，或暂时关闭 TUN 模式后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tun.value_or("no TUN"));
    TearDown();
    SetUp();
    // Stays "connecting" for good; the exit check fails on the way.
    start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "connecting", "after": 1}]})");
    auto run = prepared(config(false));
    run.tun_adapter = c.tun;
    // The callback runs on every turn, so the flag keeps the two properties from being written
    // over and over. At 20 s the phase is well inside its wait and has to notice the exit check
    // while it is going on.
    bool set = false;
    auto r = run_phase(run, [&](auto t) {
      if (!set && t > 20s) {
        set = true;
        ctl({"set-prop", kMachine, "/pexil/status/last_error", "exit_unreachable: no reply"});
        ctl({"set-prop", kMachine, "/pexil/status/stage", "check-exit"});
      }
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.result);
    EXPECT_EQ(deliveries(), 1u);
    EXPECT_GE(elapsed(), 90s);
    EXPECT_LT(elapsed(), 96s);
    EXPECT_EQ(progress("exit"), std::vector<std::string>{"正在检测出口…"});
    // The route's summary line; the net check this failure starts in the background names the
    // adapter too, in a line that may or may not have come by now.
    EXPECT_EQ(count_logged({.tag = "net", .text = " TUN="}), c.tun ? 1u : 0u);
    if (c.tun) {
      EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = " TUN=Wintun 转发器="}));
    }
  }
}

TEST_F(BootNetwork, ForwarderFailuresEndTheWaitOnlyAfterEightSeconds) {
  // Both cases inject the same three failures and differ only in what follows. Without a
  // connection the phase gives up early with a gateway error, long before its 90-second limit.
  // When "up" arrives 5 s after the failures, it falls inside the 8-second grace period and the
  // boot succeeds.
  struct Case {
    const char* name;
    std::chrono::seconds up_at;  // the agent reports "up" then (0: never)
    bool early_stop;
  } cases[] = {
      {"failures, no connection, 10 s", 0s, true},
      {"failures, connection up after 5 s", 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "connecting", "after": 1}]})");
    auto run = prepared(config(false));
    std::optional<std::chrono::nanoseconds> vpn_step_at, failed_at;
    bool up = false;
    auto r = run_phase(run, [&](auto t) {
      if (!vpn_step_at && !progress("vpn").empty()) vpn_step_at = t;
      // Three failed upstream connections as soon as the VPN wait sleeps for the first time
      // (virtual time moves only then), after its count at the start was noted.
      if (vpn_step_at && !failed_at && t > *vpn_step_at) {
        // Raises the live forwarder's own counter from the test thread. The increment is atomic,
        // so it can overlap with the forwarder's work. Done before the wait has noted its starting
        // count, the three would be part of that baseline and would not show up as new failures.
        auto st = rt::block_on(stack->routes.net.forwarders().state(kId));
        st->failed.fetch_add(3);
        failed_at = t;
      }
      if (failed_at && c.up_at > 0s && !up && t - *failed_at >= c.up_at) {
        up = true;
        ctl({"set-prop", kMachine, "/pexil/status/vpn", "up"});
      }
    });
    ASSERT_TRUE(failed_at);
    if (c.early_stop) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), "GATEWAY_UNREACHABLE|这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试");
      // Both values count from the start of the phase, so their difference is the time from the
      // failures to the end. The range of 7.5 to 10.5 s leaves room for the polling interval and
      // the clock's steps around the 8-second rule.
      EXPECT_GE(elapsed() - *failed_at, 7500ms);
      EXPECT_LE(elapsed() - *failed_at, 10s + 500ms);
      EXPECT_TRUE(logged({.level = "ERROR", .tag = "vpn", .text = "虚拟机多次经转发器连接网关都失败，提前结束等待"}));
    } else {
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_FALSE(logged({.level = "ERROR", .tag = "vpn", .text = "提前结束等待"}));
    }
  }
}

TEST_F(BootNetwork, CancelDuringTheVpnWait) {
  start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "connecting", "after": 1}]})");
  auto run = prepared(config(false));
  auto r = run_phase(run, [&](auto t) {
    // Stored again on every turn after 30 s, which changes nothing. The phase must then end within
    // one virtual second, and as a cancel: no "did not connect" warning may be logged for it.
    if (t > 30s) app.cancel.store(true);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "CANCELLED|已取消");
  EXPECT_LT(elapsed(), 31s);
  EXPECT_FALSE(logged({.level = "WARN", .tag = "vpn", .text = "没连上"}));
}

// ---- sign-on --------------------------------------------------------------------------------

TEST_F(BootNetwork, SignOnWait) {
  // The VPN is up at once, so the measured time is nearly all sign-on wait. A machine that shuts
  // down and a sign-on that never comes both count as success; only the user's cancel is an error.
  // In all three cases sso_done is still written exactly once, so the guest's gate is not left
  // closed.
  struct Case {
    const char* name;
    std::function<void(std::chrono::nanoseconds)> during;
    const char* result;  // empty: success
    std::chrono::seconds at_least, below;
  } cases[] = {
      {"machine shut down at 20 s", [](auto t) {
         // This lambda's state is static and outlives a run, so it is rearmed during the first
         // virtual second. Otherwise a repeated run of the test in the same process would never
         // power the machine off.
         static bool done = false;
         if (t < 1s) done = false;
         if (!done && t > 20s) {
           done = true;
           ctl({"set-state", kMachine, "poweroff"});
         }
       },
       "", 20s, 30s},
      {"never signed on", {}, "", 180s, 184s},
      {"cancelled at 40 s", [this](auto t) {
         if (t > 40s) app.cancel.store(true);
       },
       "CANCELLED|已取消", 40s, 42s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "up", "after": 1}]})",
                  {"/pexil/status/sso_auto=1", "/pexil/status/sso_gate=1"});
    auto cfg = config(false);
    auto run = prepared(cfg);
    run.sso_gate_wanted = true;
    auto r = run_phase(run, c.during);
    if (std::string_view(c.result).empty()) {
      ASSERT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.result);
    }
    EXPECT_GE(elapsed(), c.at_least);
    EXPECT_LT(elapsed(), c.below);
    EXPECT_EQ(progress("sso").size(), 1u);
    EXPECT_EQ(sso_done_writes(), 1u);
    EXPECT_EQ(test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/sso_gate", "1"}), 1u);
    // The lower bound of 180 s singles out the timeout case, the only one in which the warning may
    // appear.
    EXPECT_EQ(logged({.level = "WARN", .tag = "sso", .text = "等了 180 秒 SSO 登录仍没有完成，先放行"}), c.at_least == 180s);
  }
}

TEST_F(BootNetwork, SignOnReportedDoneByTheServiceEndsTheWait) {
  auto& sim = test::SimService::get();
  sim.reset();
  const std::string& base = service_base();
  json::Value device = {{"device_id", "dev-1"}, {"email", "user@example.test"}, {"credential", kCred},
                        {"name", "x"}, {"plan_id", ""}, {"subscription_id", ""}, {"created", 0}, {"status", "active"}};
  // The device is known but not signed on, so the first queries answer "not done". The tokens
  // stored next let the session make those queries as a signed-in user.
  sim.patch({{"devices", {{"dev-1", device}}}, {"sso_done", {{"dev-1", false}}}});
  auto session = api().session_client(base);
  ASSERT_TRUE(session) << session.error().chain();
  auto t = sim.tokens();
  ASSERT_TRUE(rt::block_on(api::store_tokens(*session, api::Tokens{t["access_token"], t["refresh_token"],
                                                                     t["expires_in"], t["issued_at"]})));
  start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "up", "after": 1}]})",
                {"/pexil/status/sso_auto=1"});
  auto run = prepared(config(false));
  run.session = *session;
  run.sso_gate_wanted = true;
  bool done = false;
  auto r = run_phase(run, [&](auto at) {
    // Flipped once after 10 s. The phase learns of it only by asking again, which is why the
    // logged duration of 12 seconds is longer than the 10, and why several queries are expected
    // below.
    if (!done && at > 10s) {
      done = true;
      sim.patch({{"sso_done", {{"dev-1", true}}}});
    }
  });
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(logged({.level = "INFO", .tag = "sso", .text = "SSO 登录已完成（用时 12 秒）"}));
  EXPECT_EQ(sso_done_writes(), 1u);
  // The guest did not gate its network on the sign-on: no gate key.
  EXPECT_EQ(test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/sso_gate"}), 0u);
  EXPECT_GE(sim.requests("GET", "/api/devices/dev-1/sso").size(), 4u);
}

// A finished day's statistics go to the service while the boot goes on: a service that
// holds the upload does not hold the boot.
TEST_F(BootNetwork, TheDailyStatisticsUploadDoesNotHoldTheBoot) {
  auto& sim = test::SimService::get();
  sim.reset();
  const std::string& base = service_base();
  auto session = api().session_client(base);
  ASSERT_TRUE(session) << session.error().chain();
  auto t = sim.tokens();
  ASSERT_TRUE(rt::block_on(api::store_tokens(*session, api::Tokens{t["access_token"], t["refresh_token"],
                                                                     t["expires_in"], t["issued_at"]})));
  // Yesterday's counters are still on disk: today's first success queues them.
  std::filesystem::create_directories(app::diag_dir());
  // A day that is long over, so its counters are due for upload when this boot records its
  // success.
  ASSERT_TRUE(pexil::fs::write_atomic(app::diag_dir() / "daily.json",
                               R"({"day":"2000-01-01","ok":3,"fail":1,"drops":0,"up_sec":0})"));
  // The service takes the upload but holds it at the gate named "diag" until the test opens it.
  sim.script({{"match", {{"method", "POST"}, {"path", "/api/diag"}}}, {"reply", {{"gate", "diag"}, {"pass", true}}}});
  start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "up", "after": 1}]})");
  auto run = prepared(config(false));
  run.session = *session;
  auto r = run_phase(run);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_TRUE(sim.data()["diag"].empty());  // still held when the boot ended
  // Opened only after the phase has returned, which proves that the boot did not wait for the
  // upload. It then lands from a background task, hence the polling below instead of a direct
  // check.
  sim.open_gate("diag");
  EXPECT_TRUE(test::eventually([&] { return sim.data()["diag"].size() == 1; }));
}

// ---- client route core ------------------------------------------------------------------------

TEST_F(BootNetwork, RouteCoreSwitchesOnceThenFallsBackToEndToEnd) {
  builtin_core();
  // Must come after SetUp, which clears this variable.
  test::set_env("PEXIL_SIM_CORE_FAIL", "reality");  // the main route's delay test fails
  // Fails through reality at once, through reality-alt after a few seconds, then comes up
  // end to end.
  start_machine(R"({"scenario": "ready", "caps": "fit-window,host-core",
                    "outcomes": [{"vpn": "failed", "error": "gateway_unreachable: x", "after": 1},
                                 {"vpn": "failed", "error": "gateway_unreachable: y", "after": 6},
                                 {"vpn": "up", "after": 1}]})");
  auto cfg = config(true);
  with_alt(cfg);
  auto run = prepared(cfg);
  auto r = run_phase(run, {}, true);
  ASSERT_TRUE(r) << r.error().chain();
  // The three deliveries are reality through the core, reality-alt through the core, and end to
  // end. The first two write the protocol ss-host and the third vless-reality, which gives the
  // counts of 2 and 1.
  EXPECT_EQ(deliveries(), 3u);
  EXPECT_EQ(protocol_writes("ss-host"), 2u);
  EXPECT_EQ(protocol_writes("vless-reality"), 1u);
  EXPECT_TRUE(logged({.level = "INFO", .tag = "vpn", .text = "「网络机」用客户端内核模式连接（虚拟机连 10.0.2.2:"}));
  EXPECT_TRUE(logged({.level = "WARN", .tag = "vpn", .text = "「网络机」经直接 Reality没连上（vpn=failed gateway_unreachable: x），自动换到备用协议（Shadowsocks 2022）再试"}));
  EXPECT_TRUE(logged({.level = "WARN", .tag = "core", .text = "外层连接换成 备用协议（Shadowsocks 2022）"}));
  EXPECT_EQ(progress("net_config"),
            (std::vector<std::string>{"正在配置网络…", "这条线路没连上，正在换到「备用协议（Shadowsocks 2022）」重试…",
                                      "网络配置没有生效，正在重试…", "网络配置没有生效，正在重试…"}));
  EXPECT_TRUE(logged({.level = "WARN", .tag = "vpn", .text = "客户端内核模式没连上（vpn=failed gateway_unreachable: y，试过 reality,reality-alt），退回端到端模式重试"}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = "「网络机」vpn=up 模式=端到端"}));
  // The end-to-end list is the one from before the core: it carries the credential.
  auto store_now = test::sim_store();
  const auto* m = test::sim_machine(store_now, kMachine);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)["behaviour"]["agent_config"]["/pexil/net/uuid"], kCred);
  EXPECT_FALSE(rt::block_on(stack->routes.net.cores().info(kId)));
  // Falling back stops the core and sets its port to 0, but the routes and the alternative key
  // recorded at its start stay in the machine's record.
  EXPECT_EQ(stored().core_port, 0);
  // The mode fields of the core were recorded when it started.
  EXPECT_EQ(stored().core_routes, (std::vector<std::string>{"reality", "reality-alt"}));
  EXPECT_EQ(stored().alt_key, "YWx0LWtleS0xNi1ieXRlcw==");
}

TEST_F(BootNetwork, PinnedRouteIsNotSwitched) {
  builtin_core();
  // The preference goes into the store, not into the run: the entry built by prepared has no
  // route_pref. It has to be saved before the phase starts.
  ASSERT_TRUE(test::change_state(store(), [](app::State& s) {
    app::find_vm(s.vms, kId)->route_pref = "airport";
    return Status{};
  }));
  start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "failed", "error": "gateway_unreachable: x", "after": 1}]})");
  auto cfg = config(true);
  // The alternative is there on purpose. A route to switch to exists, so the single delivery shows
  // that the pin holds the phase back and not a lack of choice.
  with_alt(cfg);
  auto run = prepared(cfg);
  auto r = run_phase(run, {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "VPN_FAILED|网络没有连上：连不上网关服务器，可能是本机网络不通，或线路暂时被干扰");
  EXPECT_EQ(deliveries(), 1u);
  EXPECT_TRUE(logged({.level = "WARN", .tag = "vpn", .text = "「网络机」固定的线路（airport）没连上（vpn=failed gateway_unreachable: x），按用户的选择不自动换线路"}));
  EXPECT_FALSE(logged({.level = "WARN", .tag = "vpn", .text = "自动换到"}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = "模式=客户端内核 线路="}));
  EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = "（手动固定 airport）"}));
  // The core stays for the machine's network.
  EXPECT_TRUE(rt::block_on(stack->routes.net.cores().info(kId)));
  EXPECT_NE(stored().core_port, 0);
}

// Every start gives the new core the route the user chose, before the machine connects; a
// choice this start's core does not offer is said in the log and left to automatic choice.
TEST_F(BootNetwork, ANewCoreTakesTheUsersRoute) {
  // The configuration offers reality and reality-alt. A preference for reality-alt therefore pins
  // the core to it, while exit-relay is not on offer: the selector stays on reality and the pin is
  // empty. The summary line still names the user's preference in both cases.
  struct Case {
    const char* pref;
    const char* route;   // where the core's selector stands after the start
    const char* pinned;  // the core's pin
    const char* summary;
  } cases[] = {
      {"reality-alt", "reality-alt", "reality-alt", "线路=core_alt（手动固定 reality-alt）"},
      {"exit-relay", "reality", "", "线路=core_reality（手动固定 exit-relay）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pref);
    TearDown();
    SetUp();
    builtin_core();
    ASSERT_TRUE(test::change_state(store(), [&](app::State& s) {
      app::find_vm(s.vms, kId)->route_pref = c.pref;
      return Status{};
    }));
    start_machine(R"({"scenario": "ready", "caps": "host-core", "outcomes": [{"vpn": "up", "after": 1}]})");
    auto cfg = config(true);
    with_alt(cfg);
    auto run = prepared(cfg);
    auto r = run_phase(run, {}, true);
    ASSERT_TRUE(r) << r.error().chain();
    const auto st = rt::block_on(stack->routes.net.cores().info(kId));
    ASSERT_TRUE(st);
    EXPECT_EQ(st->route, c.route);
    EXPECT_EQ(st->pin.value_or(""), c.pinned);
    EXPECT_TRUE(logged({.level = "INFO", .tag = "net", .text = c.summary}));
    EXPECT_EQ(logged({.level = "WARN", .tag = "core", .text = "「网络机」固定的线路（出口直连中转（不经过网关））这次没有提供，先自动选择"}),
              std::string_view(c.pinned).empty());
  }
}

TEST_F(BootNetwork, GuestWithoutCoreSupportOrWithTheSwitchOffGoesEndToEnd) {
  builtin_core();
  // Two separate reasons for going end to end. A guest without the host-core capability is
  // mentioned in the log. The switch in the environment is the user's own choice and gets no such
  // line, and " Off " shows that blanks and capitals do not matter.
  struct Case {
    const char* caps;
    const char* env;
    bool info_line;
  } cases[] = {{"fit-window", "", true}, {"fit-window,host-core", " Off ", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caps);
    TearDown();
    SetUp();
    if (*c.env) test::set_env("PEXIL_HOST_CORE", c.env);
    start_machine(fmt::format(R"({{"scenario": "ready", "caps": "{}", "outcomes": [{{"vpn": "up", "after": 1}}]}})", c.caps));
    auto run = prepared(config(true));
    auto r = run_phase(run);
    // Removed before the first ASSERT, which would leave the test at once and skip it.
    test::unset_env("PEXIL_HOST_CORE");
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_EQ(protocol_writes("ss-host"), 0u);
    EXPECT_EQ(logged({.level = "INFO", .tag = "vpn", .text = "虚拟机里的服务还不支持客户端内核模式"}), c.info_line);
    EXPECT_FALSE(rt::block_on(stack->routes.net.cores().info(kId)));
  }
}

TEST_F(BootNetwork, RelayPasswordIsKeptAndTheGuestGetsTheAeadCipher) {
  builtin_core();
  start_machine(R"({"scenario": "ready", "caps": "host-core,ss-aead", "outcomes": [{"vpn": "up", "after": 1}]})");
  auto cfg = config(true);
  cfg.exit_relay = api::ExitRelay{"127.0.0.1", echo.port(), "relay-user", "relay-secret-1"};
  auto run = prepared(cfg);
  auto r = run_phase(run, {}, true);
  ASSERT_TRUE(r) << r.error().chain();
  // The relay password is kept in the credential store under the user's email and the machine's
  // id, while the record below holds only the user name. It must not show up in any log line
  // either.
  EXPECT_EQ(creds.peek("PEXIL", "relay:user@example.test:n1"), "relay-secret-1");
  EXPECT_EQ(test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/ss_method", "aes-128-gcm"}), 1u);
  // The guest's key for the core is derived from the machine's credential, so the test can compute
  // the same value instead of reading it back.
  EXPECT_EQ(test::count_calls({"guestproperty", "set", kMachine, "/pexil/net/ss_key", core_inbound_key(kCred)}), 1u);
  EXPECT_EQ(count_logged({.text = "relay-secret-1"}), 0u);
  EXPECT_EQ(stored().relay_user, "relay-user");
  EXPECT_EQ(stored().core_routes, (std::vector<std::string>{"reality", "exit-relay"}));
  // The relay has an entry forwarder of its own, registered under the machine's id with "#relay"
  // added, next to the one for the gateway.
  EXPECT_TRUE(rt::block_on(stack->routes.net.forwarders().info(std::string(kId) + "#relay")));
}

TEST_F(BootNetwork, RecentClockSkewFailsWithoutSwitching) {
  builtin_core();
  start_machine(R"({"scenario": "ready", "outcomes": [{"vpn": "failed", "error": "gateway_unreachable: x", "after": 1}]})");
  auto cfg = config(true);
  with_alt(cfg);
  auto run = prepared(cfg);
  net::CoreOutputTail tail;
  // Feeds one line of core output into the record shared by this stack's cores, as if the core had
  // refused the machine's clock. The 3600 s in it is the figure that returns in the error text.
  net::take_core_line(tail, "ERROR inbound/shadowsocks[vm]: bad timestamp: diff 3600s",
                      &stack->routes.net.cores().clock_skew());
  // Makes the rejection 30 s old when the phase begins, which still counts as recent. The clock
  // then explains the failure, so the available alternative route is not tried: it would be
  // refused for the same reason.
  vclock().advance(30s);
  auto r = run_phase(run, {}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "VPN_FAILED|网络没有连上：虚拟机的时间和这台电脑差了 3600 秒（多半是电脑睡眠过），连接被拒绝。重启一次虚拟机就能恢复");
  EXPECT_TRUE(logged({.level = "ERROR", .tag = "vpn", .text = "「网络机」虚拟机的时间和本机差了 3600 秒，内核拒绝了它的连接（vpn=failed gateway_unreachable: x），不换线路"}));
  EXPECT_EQ(deliveries(), 1u);
  EXPECT_FALSE(logged({.level = "WARN", .tag = "vpn", .text = "自动换到"}));
}

}  // namespace
}  // namespace pexil::vm
