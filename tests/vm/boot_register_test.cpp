// The first phase of the boot against the simulated VirtualBox and service: registration
// and its credential renewal, the entry forwarder, the record, the gateway check and the
// running test. The host's network (gateway connects, local proxy, TUN adapter) is a table
// of functions the tests fill; the gateway check's limits run in virtual time.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "api_fixture.hpp"
#include "boot_run.hpp"
#include "gateway_check.hpp"
#include "machine_stack.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/dns.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/platform/tun.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/credential.hpp"
#include "sim_service.hpp"
#include "support/fake_handle.hpp"
#include "support/loopback.hpp"
#include "support/forwarder.hpp"
#include "support/off_runtime.hpp"
#include "support/vbox_sim.hpp"
#include "support/waits.hpp"

namespace pexil::test {
namespace {

using namespace std::chrono_literals;
using vm::GatewayVerdict;
using vm::HostNetProbes;
using vm::Upstream;

constexpr const char* kId = "a1b2c3d4";
constexpr const char* kMachine = "PEXIL-a1b2c3d4";
constexpr const char* kEmail = "user@example.test";

// Waits that never end by themselves: only the caller's cancellation (a lost race) ends them.
rt::Task<bool> hang() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
  (void)co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return false;
}

// Records which endpoints each way out was asked for.
struct ProbeLog {
  std::mutex mu;
  std::vector<std::string> direct, proxied;
  int detects = 0;
  int tun_queries = 0;
  void reset() {
    std::lock_guard<std::mutex> l(mu);
    direct.clear();
    proxied.clear();
    detects = tun_queries = 0;
  }
  void add(std::vector<std::string>& to, const Upstream& u) {
    std::lock_guard<std::mutex> l(mu);
    to.push_back(u.display());
  }
};

// Probes that answer at once: direct connects succeed when `direct_ok`, no local proxy.
HostNetProbes instant_probes(ProbeLog& log, bool direct_ok, std::optional<std::string> tun = std::nullopt) {
  HostNetProbes p;
  p.direct = [&log, direct_ok](Upstream up) -> rt::Task<bool> {
    log.add(log.direct, up);
    co_return direct_ok;
  };
  p.detect_proxy = [&log]() -> rt::Task<std::vector<std::uint16_t>> {
    std::lock_guard<std::mutex> l(log.mu);
    ++log.detects;
    co_return std::vector<std::uint16_t>{};
  };
  p.via_proxy = [&log](std::vector<std::uint16_t>, Upstream up) -> rt::Task<bool> {
    log.add(log.proxied, up);
    co_return false;
  };
  p.tun_adapter = [&log, tun] {
    std::lock_guard<std::mutex> l(log.mu);
    ++log.tun_queries;
    return tun;
  };
  return p;
}

class BootRegister : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"})
      ::unsetenv(v);
    unset_env("PEXIL_HOST_CORE");
    platform::set_credential_store(&creds);
    log::ring().clear();
    handle.clear();
    plog.reset();
    stop_flag = false;
    sim.reset();
    try {
      base = sim.base("boot");
    } catch (const std::exception&) {
      base = sim.add_instance("boot", false);
    }
    auto s = api::build_settings();
    s.builtin_bases.clear();
    s.builtin_sources.clear();
    s.ca_file = sim.ca_file();
    stack.reset();
    use_settings(s);
    stack = std::make_unique<MachineStack>(store(), api(), forwarding_probes(probes));
    auto made = api().session_client(base);
    ASSERT_TRUE(made) << made.error().chain();
    session = *made;
    auto t = sim.tokens(kEmail);
    api::Tokens tokens{t["access_token"].get<std::string>(), t["refresh_token"].get<std::string>(),
                       t["expires_in"].get<std::uint64_t>(), t["issued_at"].get<std::int64_t>()};
    set_tokens(session, tokens);
    probes = instant_probes(plog, true);
  }

  void TearDown() override {
    // The state file and the credential store were used off the runtime's threads only.
    EXPECT_EQ(off_runtime.seen(), std::vector<std::string>{});
    if (stack) rt::block_on(stack->routes.net.forwarders().stop_all());
    set_clock(nullptr);
    platform::set_credential_store(nullptr);
    session.reset();
    stack.reset();
    unset_env("PEXIL_HOST_CORE");
    SimTest::TearDown();
  }

  static void set_tokens(api::SessionPtr s, api::Tokens t) {
    rt::block_on([](api::SessionPtr s, api::Tokens t) -> rt::Task<void> {
      auto g = co_await s->tokens.lock();
      *g = std::move(t);
    }(std::move(s), std::move(t)));
  }

  // One machine in VirtualBox (in `vbox_state`) and in state.json.
  void machine(const std::string& vbox_state, const std::function<void(app::VmEntry&)>& edit = {}) {
    ctl({"add-machine", kMachine, "--state", vbox_state});
    app::State st;
    st.email = kEmail;
    app::VmEntry v = entry(kId, "dev", kMachine);
    v.plan_id = "monthly";
    if (edit) edit(v);
    st.vms.push_back(v);
    save(st);
  }

  // A configuration whose gateways are the given (host, port) pairs.
  void netconfig(const std::vector<std::pair<std::string, int>>& gateways, const json::Value& extra = json::Value::object()) {
    json::Value servers = json::Value::array();
    for (const auto& [h, p] : gateways)
      servers.push_back({{"host", h}, {"port", p}, {"flow", "xtls-rprx-vision"}, {"sni", "www.example.test"},
                         {"public_key", "pk-test"}, {"short_id", "ab12"}, {"fingerprint", "chrome"},
                         {"region", "hk"}});
    json::Value c = {{"protocol", "vless-reality"},
                     {"servers", servers},
                     {"exit", {{"country", "US"}, {"city", "San Jose"}, {"ip", "203.0.113.10"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
    sim.patch({{"netconfig", c}});
  }

  vm::BootRun make_run() {
    vm::BootRun run;
    run.app = &handle;
    run.progress = cmd::Progress(&handle, &app_state);
    run.session = session;
    run.vbox = &stack->vbox;
    run.id = kId;
    run.state = &app_state;
    run.stop = Stop{&stop_flag};
    run.machines = &stack->machines;
    return run;
  }

  Status boot(vm::BootRun& run) { return rt::block_on(vm::boot_register(run)); }

  std::vector<json::Value> progress() {
    std::vector<json::Value> out;
    for (const auto& e : handle.events())
      if (e.name == "progress") out.push_back(e.payload);
    return out;
  }
  bool has_progress(const std::string& step, const std::string& sub) {
    for (const auto& p : progress())
      if (p["step"] == step && p.contains("sub") && p["sub"] == sub) return true;
    return false;
  }

  app::VmEntry stored() {
    auto st = store().state();
    auto* v = app::find_vm(st.vms, kId);
    return v ? *v : app::VmEntry{};
  }

  std::vector<json::Value> registrations() { return sim.requests("POST", "/api/devices"); }
  static std::string sent_credential(const json::Value& req) {
    return json::Value::parse(req["body"].get<std::string>())["credential"].get<std::string>();
  }
  std::optional<std::string> stored_credential() {
    return creds.peek(api::kCredentialService, vm::credential_entry(kEmail, kId));
  }

  bool forwarder_running() { return test::forwarder_running(stack->routes.net.forwarders(), kId); }

  OffRuntimeWatch off_runtime;
  SimService& sim = SimService::get();
  std::string base;
  api::SessionPtr session;
  platform::MemoryCredentialStore creds;
  app::AppState app_state;
  FakeHandle handle;
  std::atomic<bool> stop_flag{false};
  ProbeLog plog;
  HostNetProbes probes;
  std::unique_ptr<MachineStack> stack;
};

std::string prop(const vm::PropList& l, std::string_view k) {
  for (const auto& [key, v] : l)
    if (key == k) return v;
  return "<absent>";
}

TEST_F(BootRegister, MissingMachineFailsAtOnceWithoutProgress) {
  app::State st;
  st.email = kEmail;
  save(st);
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "NO_VM|找不到这台虚拟机");
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(vbox_calls().empty());
  EXPECT_TRUE(registrations().empty());
}

TEST_F(BootRegister, PoweredOffMachineGetsForwarderRecordAndFreshBoot) {
  machine("poweroff", [](app::VmEntry& v) { v.res_cpus = 3; });
  netconfig({{"gw1.example.test", 443}, {"127.0.0.1", 8443}},
            {{"exit", {{"country", "us"}, {"city", "  " + std::string(60, 'x') + " "}, {"ip", "203.0.113.10"}}},
             {"sso_url", "https://sso.example.test/login"}});
  sim.patch({{"announcements", json::Value::array({{{"title", "维护通知"}, {"body", "今晚维护"}, {"level", "info"},
                                                    {"audience", "vm"}, {"personal", false}}})}});
  auto run = make_run();
  auto r = boot(run);
  ASSERT_TRUE(r) << r.error().chain();

  // The close action, then the loopback option before the forwarder.
  EXPECT_EQ(count_calls({"setextradata", kMachine, "GUI/RestrictedCloseActions", "SaveState"}), 1u);
  EXPECT_EQ(count_calls({"modifyvm", kMachine, "--nat-localhostreachable1", "on"}), 1u);
  EXPECT_EQ(count_calls({"discardstate"}), 0u);
  EXPECT_EQ(sim_machine(sim_store(), kMachine)->at("settings").value("nat-localhostreachable1", ""), "on");
  ASSERT_TRUE(forwarder_running());

  // One registration with the stored credential and the device name.
  auto regs = registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(sent_credential(regs[0]), stored_credential().value_or("-"));
  EXPECT_EQ(json::Value::parse(regs[0]["body"].get<std::string>())["name"], "Linux PC / dev");
  EXPECT_EQ(run.credential, stored_credential().value_or("-"));

  // The record: forwarder fields and what the service gave.
  const app::VmEntry v = stored();
  EXPECT_EQ(v.device_id, run.device_id);
  EXPECT_FALSE(v.device_id.empty());
  EXPECT_EQ(v.fwd_port, run.fwd_port);
  EXPECT_NE(v.fwd_port, 0);
  EXPECT_EQ(v.fwd_upstreams, (std::vector<std::string>{"gw1.example.test:443", "127.0.0.1:8443"}));
  EXPECT_TRUE(v.fwd_ready);
  EXPECT_EQ(v.exit_country, "us");
  EXPECT_EQ(v.exit_city, std::string(48, 'x'));
  EXPECT_EQ(v.exit_ip, "203.0.113.10");
  EXPECT_EQ(v.gw_sni, "www.example.test");
  EXPECT_EQ(v.gw_region, "hk");
  EXPECT_TRUE(v.core_routes.empty());  // the service offers no route core
  EXPECT_EQ(v.res_cpus, 3u);           // untouched fields survive the write

  // The list goes through the forwarder; the notice pairs follow.
  EXPECT_TRUE(run.forwarder_on);
  EXPECT_FALSE(run.core_allowed);
  EXPECT_EQ(prop(run.props, vm::key::kHost), "10.0.2.2");
  EXPECT_EQ(prop(run.props, vm::key::kPort), std::to_string(run.fwd_port));
  EXPECT_EQ(prop(run.props, vm::key::kExitCountry), "US");
  EXPECT_EQ(prop(run.props, vm::key::kNoticeTitle), vm::base64_encode("维护通知"));
  EXPECT_TRUE(run.sso_gate_wanted);  // the sim's device has not signed on

  // The check stopped at the first gateway that answered.
  EXPECT_EQ(plog.direct, (std::vector<std::string>{"gw1.example.test:443"}));
  EXPECT_TRUE(has_progress("config", "config"));
  EXPECT_TRUE(has_progress("boot", "net_check"));
  EXPECT_TRUE(run.fresh_boot);
}

TEST_F(BootRegister, SavedStateIsDiscardedAndAFailedDiscardIsOnlyLogged) {
  struct Case {
    std::string state;
    bool discard_fails;
  };
  for (const Case& c : {Case{"aborted-saved", false}, Case{"saved", false}, Case{"aborted-saved", true}}) {
    SCOPED_TRACE(c.state + (c.discard_fails ? " / discard fails" : ""));
    TearDown();
    SetUp();
    machine(c.state);
    netconfig({{"gw1.example.test", 443}});
    if (c.discard_fails)
      add_fault({{"args", json::Value::array({"discardstate"})}, {"exit", 1}, {"stderr", "VBoxManage: error: busy"}});
    auto run = make_run();
    auto r = boot(run);
    EXPECT_EQ(count_calls({"discardstate", kMachine}), 1u);
    auto warns = log_lines("WARN", "vm");
    ASSERT_FALSE(warns.empty());
    EXPECT_EQ(warns[0], "「dev」处于已保存状态（" + c.state +
                            "）：这个版本的 VirtualBox 恢复不了，丢弃保存的状态后重新开机（磁盘数据不受影响）");
    const std::string discarded = "上次保存的虚拟机状态无法恢复，已丢弃并重新开机（磁盘里的数据不受影响）…";
    auto p = progress();
    ASSERT_FALSE(p.empty());
    if (c.discard_fails) {
      // Nothing was discarded: the page is not told it was.
      for (const auto& e : p) EXPECT_NE(e["msg"], discarded);
    } else {
      EXPECT_EQ(p[0]["step"], "boot");
      EXPECT_FALSE(p[0].contains("sub"));
      EXPECT_TRUE(p[0]["pct"].is_null());
      EXPECT_EQ(p[0]["msg"], discarded);
    }
    auto errors = log_lines("ERROR", "vm");
    if (c.discard_fails) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with("丢弃保存的状态失败：VBoxManage ")) << errors[0];
      // The sequence went on: registered, forwarder prepared, still a fresh boot.
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(registrations().size(), 1u);
      EXPECT_EQ(sim_machine(sim_store(), kMachine)->at("state"), c.state);
      EXPECT_TRUE(run.fresh_boot);
    } else {
      EXPECT_TRUE(errors.empty());
      ASSERT_TRUE(r) << r.error().chain();
      EXPECT_EQ(sim_machine(sim_store(), kMachine)->at("state"), "poweroff");
      EXPECT_TRUE(run.fresh_boot);
    }
  }
}

TEST_F(BootRegister, RegistrationFailuresRenewTheCredentialOnlyForTheirTwoCodes) {
  struct Case {
    std::string name;
    std::vector<json::Value> replies;  // scripted answers to POST /api/devices, in order
    std::size_t registrations;
    std::string error;                 // empty: success
    bool renewed;
  };
  auto err = [](int status, const std::string& code, const std::string& msg) {
    return json::Value{{"status", status}, {"json", {{"code", code}, {"error", msg}}}};
  };
  const std::vector<Case> cases = {
      {"conflict once", {err(409, "CONFLICT", "这台设备属于别的账号")}, 2, "", true},
      {"invalid twice", {err(400, "INVALID_CREDENTIAL", "设备凭据不对"), err(400, "INVALID_CREDENTIAL", "还是不对")},
       2, "DEVICE|还是不对", true},
      {"conflict then quota", {err(409, "CONFLICT", "占用"), err(403, "NO_QUOTA", "已购买的虚拟机都已创建")}, 2,
       "NO_QUOTA|已购买的虚拟机都已创建", true},
      {"unauthorized", {err(403, "UNAUTHORIZED", "账号被停用")}, 1, "UNAUTHORIZED|账号被停用", false},
      {"conflict further on", {err(400, "BAD_REQUEST", "CONFLICT|别的")}, 1, "DEVICE|CONFLICT|别的", false},
      {"no code", {json::Value{{"status", 500}, {"body", "oops"}}}, 1, "DEVICE|服务器返回 500 Internal Server Error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    machine("poweroff");
    netconfig({{"gw1.example.test", 443}});
    const std::string before = "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b";
    ASSERT_TRUE(creds.write(api::kCredentialService, vm::credential_entry(kEmail, kId), before));
    json::Value script = json::Value::array();
    for (const auto& reply : c.replies)
      script.push_back({{"match", {{"method", "POST"}, {"path", "/api/devices"}}}, {"times", 1}, {"reply", reply}});
    sim.script(script);

    auto run = make_run();
    auto r = boot(run);
    auto regs = registrations();
    ASSERT_EQ(regs.size(), c.registrations);
    EXPECT_EQ(sent_credential(regs[0]), before);
    const auto after = stored_credential().value_or("-");
    if (c.renewed) {
      EXPECT_NE(after, before);
      EXPECT_EQ(sent_credential(regs[1]), after);
      EXPECT_EQ(log_lines("WARN", "device"), std::vector<std::string>{"「dev」的设备凭证不可用，已重新生成"});
    } else {
      EXPECT_EQ(after, before);
      EXPECT_TRUE(log_lines("WARN", "device").empty());
    }
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().chain();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().wire(), c.error);
      EXPECT_FALSE(forwarder_running());
      EXPECT_TRUE(stored().device_id.empty());
    }
  }
}

TEST_F(BootRegister, ACredentialStoreThatCannotBeWrittenEndsTheBoot) {
  machine("poweroff");
  netconfig({{"gw1.example.test", 443}});
  creds.fail_writes(true);
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "KEYRING|写入系统凭据库失败");
  EXPECT_TRUE(registrations().empty());
}

TEST_F(BootRegister, ForwarderDependsOnTheMachineState) {
  struct Case {
    std::string state;
    bool fwd_ready;
    std::string error;  // empty: success
    bool modifyvm;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"running", false, "NEED_RESTART|这台虚拟机是旧版本启动的，还不能隐藏线路入口地址。请先关机，再启动一次", false, false},
      {"running", true, "", false, false},
      {"paused", true, "", false, true},
      {"aborted", false, "", true, true},
      {"poweroff", false, "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + (c.fwd_ready ? " ready" : ""));
    TearDown();
    SetUp();
    machine(c.state, [&](app::VmEntry& v) {
      v.fwd_ready = c.fwd_ready;
      v.fwd_port = 0;
    });
    netconfig({{"gw1.example.test", 443}});
    auto run = make_run();
    auto r = boot(run);
    EXPECT_EQ(count_calls({"modifyvm", kMachine, "--nat-localhostreachable1", "on"}), c.modifyvm ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().wire(), c.error);
      EXPECT_FALSE(forwarder_running());
      EXPECT_FALSE(stored().fwd_ready);
      continue;
    }
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(forwarder_running());
    EXPECT_TRUE(stored().fwd_ready);
    EXPECT_EQ(run.fresh_boot, c.fresh);
  }
}

TEST_F(BootRegister, LoopbackOptionRefusedIsAForwarderFailure) {
  machine("poweroff");
  netconfig({{"gw1.example.test", 443}});
  add_fault({{"args", json::Value::array({"modifyvm", kMachine, "--nat-localhostreachable1"})}, {"exit", 1},
             {"stderr", "VBoxManage: error: Invalid parameter"}});
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code().value_or(""), "FORWARDER");
  EXPECT_TRUE(std::string(r.error().message()).starts_with("无法打开虚拟机访问宿主回环的选项（需要 VirtualBox 7）：VBoxManage "))
      << r.error().text();
  EXPECT_FALSE(forwarder_running());
}

TEST_F(BootRegister, SavedForwarderPortIsReusedWhenFree) {
  const std::uint16_t port = free_port();
  machine("poweroff", [&](app::VmEntry& v) { v.fwd_port = port; });
  netconfig({{"gw1.example.test", 443}});
  auto run = make_run();
  ASSERT_TRUE(boot(run));
  EXPECT_EQ(run.fwd_port, port);
  EXPECT_EQ(stored().fwd_port, port);
}

TEST_F(BootRegister, GatewayOnTheNatHostStartsNoForwarderAndNoCore) {
  machine("poweroff", [](app::VmEntry& v) {
    v.fwd_upstreams = {"old.example.test:1"};
    v.fwd_port = 4321;
  });
  netconfig({{" 10.0.2.2 ", 9443}, {"gw2.example.test", 443}}, {{"host_core", true}});
  auto run = make_run();
  auto r = boot(run);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(run.forwarder_on);
  EXPECT_FALSE(run.core_allowed);
  EXPECT_FALSE(forwarder_running());
  EXPECT_EQ(count_calls({"modifyvm"}), 0u);
  EXPECT_EQ(prop(run.props, vm::key::kHost), " 10.0.2.2 ");
  EXPECT_EQ(prop(run.props, vm::key::kPort), "9443");
  // Nothing to check: the machine reaches that server itself.
  EXPECT_TRUE(plog.direct.empty());
  EXPECT_FALSE(has_progress("boot", "net_check"));
  const app::VmEntry v = stored();
  EXPECT_TRUE(v.core_routes.empty());
  EXPECT_EQ(v.fwd_port, 4321);  // the forwarder fields are not touched
  EXPECT_FALSE(v.device_id.empty());
}

TEST_F(BootRegister, RoutePreferenceChoosesTheCheckedEndpoints) {
  struct Case {
    std::string pref;
    std::string host_core_env;  // empty: unset
    std::vector<std::string> checked;
    std::vector<std::string> core_routes;
    bool offers_relay = true;
  };
  const std::vector<std::string> all_routes{"reality", "reality-alt", "airport", "exit-relay"};
  const std::vector<std::string> fwd{"gw1.example.test:443"};
  const std::vector<Case> cases = {
      {"airport", "", {}, all_routes},
      {"exit-relay", "", {"relay.example.test:7000"}, all_routes},
      {"exit-relay", "", fwd, {"reality", "reality-alt", "airport"}, false},
      {"reality-alt", "", {"alt1.example.test:8388@198.51.100.2", "alt2.example.test:8388"}, all_routes},
      {"reality", "", fwd, all_routes},
      {"", "", fwd, all_routes},
      {"airport", " OFF ", fwd, {}},
      {"airport", "oFf", fwd, {}},
      {"airport", "0", {}, all_routes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pref + " / PEXIL_HOST_CORE=" + c.host_core_env);
    TearDown();
    SetUp();
    if (!c.host_core_env.empty()) set_env("PEXIL_HOST_CORE", c.host_core_env);
    machine("poweroff", [&](app::VmEntry& v) { v.route_pref = c.pref; });
    netconfig({{"gw1.example.test", 443}},
              {{"host_core", true},
               {"alt", {{"method", "2022-blake3-aes-128-gcm"}, {"key", "k"},
                        {"servers", {{{"host", "alt1.example.test"}, {"port", 8388}, {"ip", "198.51.100.2"}},
                                     {{"host", "alt2.example.test"}, {"port", 8388}}}}}},
               {"exit_relay", c.offers_relay ? json::Value{{"host", "relay.example.test"}, {"port", 7000},
                                                           {"username", "u"}, {"password", "p"}}
                                             : json::Value()},
               {"airport", {{"nodes", {{{"id", 1}, {"name", "n1"}, {"region", "hk"},
                                        {"outbound", {{"type", "socks"}}}}}}}}});
    auto run = make_run();
    auto r = boot(run);
    ASSERT_TRUE(r) << r.error().chain();
    // The instant probes pass on the first endpoint, so only it is tried.
    std::vector<std::string> first;
    if (!c.checked.empty()) first.push_back(c.checked.front());
    EXPECT_EQ(plog.direct, first);
    EXPECT_EQ(has_progress("boot", "net_check"), !c.checked.empty());
    EXPECT_EQ(stored().core_routes, c.core_routes);
  }
}

TEST_F(BootRegister, StoredCoreRoutesAreKept) {
  machine("poweroff", [](app::VmEntry& v) { v.core_routes = {"reality"}; });
  netconfig({{"gw1.example.test", 443}},
            {{"host_core", true},
             {"exit_relay", {{"host", "r.example.test"}, {"port", 1}, {"username", "u"}, {"password", "p"}}}});
  auto run = make_run();
  ASSERT_TRUE(boot(run));
  EXPECT_TRUE(run.core_allowed);
  EXPECT_EQ(stored().core_routes, std::vector<std::string>{"reality"});
}

TEST_F(BootRegister, UnreachableGatewayFailsAfterTheRecord) {
  machine("poweroff");
  netconfig({{"127.0.0.1", 1}, {"127.0.0.2", 2}, {"127.0.0.3", 3}});
  probes = instant_probes(plog, false);
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(),
            "GATEWAY_UNREACHABLE|这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试");
  EXPECT_EQ(plog.direct, (std::vector<std::string>{"127.0.0.1:1", "127.0.0.2:2", "127.0.0.3:3"}));
  EXPECT_EQ(plog.detects, 1);
  EXPECT_TRUE(plog.proxied.empty());
  EXPECT_EQ(log_lines("ERROR", "vpn"), std::vector<std::string>{"宿主连不上网关服务器（TCP 探测 6 秒内全部失败）"});
  // The record was written before the check; the forwarder keeps running.
  EXPECT_FALSE(stored().device_id.empty());
  EXPECT_TRUE(forwarder_running());
  // Two state reads of the phase and the failure report's own; no running test after it.
  EXPECT_EQ(count_calls({"showvminfo"}), 3u);
}

TEST_F(BootRegister, RealConnectsReachALoopbackGateway) {
  asio::io_context io;
  asio::ip::tcp::acceptor open(io, {asio::ip::make_address("127.0.0.1"), 0});
  const test::RefusingPort closed;
  const auto closed_port = closed.port();
  // The real connects; no local proxy, so that nothing but these two ports is dialled.
  probes = vm::real_probes(net::Adapter(), net::LocalProxy());
  probes.detect_proxy = [this]() -> rt::Task<std::vector<std::uint16_t>> {
    ++plog.detects;
    co_return std::vector<std::uint16_t>{};
  };
  probes.tun_adapter = [] { return std::optional<std::string>(); };

  machine("poweroff");
  netconfig({{"127.0.0.1", closed_port}, {"127.0.0.1", open.local_endpoint().port()}});
  auto run = make_run();
  auto r = boot(run);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(plog.detects, 0);

  TearDown();
  SetUp();
  probes = vm::real_probes(net::Adapter(), net::LocalProxy());
  probes.detect_proxy = [this]() -> rt::Task<std::vector<std::uint16_t>> {
    ++plog.detects;
    co_return std::vector<std::uint16_t>{};
  };
  probes.tun_adapter = [] { return std::optional<std::string>(); };
  machine("poweroff");
  netconfig({{"127.0.0.1", closed_port}});
  auto run2 = make_run();
  auto r2 = boot(run2);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().code().value_or(""), "GATEWAY_UNREACHABLE");
  EXPECT_EQ(plog.detects, 1);
}

TEST_F(BootRegister, SignOnGateFollowsTheServiceAndTheLinkCheck) {
  struct Case {
    std::string url;
    bool done;
    bool asked;
    bool wanted;
  };
  const std::vector<Case> cases = {
      {"https://sso.example.test/a", false, true, true},
      {"  https://sso.example.test/a ", true, true, false},
      {"http://sso.example.test/a", false, false, false},
      {"https://sso.example.test/a b", false, false, false},
      {"", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.url + "'");
    TearDown();
    SetUp();
    machine("poweroff");
    json::Value extra = json::Value::object();
    if (!c.url.empty()) extra["sso_url"] = c.url;
    netconfig({{"gw1.example.test", 443}}, extra);
    if (c.done) {
      // The device id the sim hands out next is not known beforehand: answer every query.
      sim.script({{"match", {{"method", "GET"}, {"path", "/api/devices/*"}}}, {"times", 0},
                  {"reply", {{"json", {{"done", true}}}}}});
    }
    auto run = make_run();
    ASSERT_TRUE(boot(run));
    std::size_t asked = 0;
    for (const auto& e : sim.log())
      if (e["method"] == "GET" && e["path"].get<std::string>().ends_with("/sso")) ++asked;
    EXPECT_EQ(asked, c.asked ? 1u : 0u);
    EXPECT_EQ(run.sso_gate_wanted, c.wanted);
  }
}

TEST_F(BootRegister, FailedSignOnQueryAndAnnouncementsAreAbsorbed) {
  machine("poweroff");
  netconfig({{"gw1.example.test", 443}}, {{"sso_url", "https://sso.example.test/a"}, {"exit", {{"country", "de"}, {"city", "Berlin"}}}});
  sim.script(json::Value::array({
      {{"match", {{"method", "GET"}, {"path", "/api/devices/*"}}}, {"times", 0}, {"reply", {{"status", 500}, {"body", "x"}}}},
      {{"match", {{"method", "GET"}, {"path", "/api/announcements"}}}, {"times", 0}, {"reply", {{"action", "drop"}}}},
  }));
  auto run = make_run();
  auto r = boot(run);
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_FALSE(run.sso_gate_wanted);
  EXPECT_EQ(prop(run.props, vm::key::kExitCountry), "DE");
  EXPECT_EQ(prop(run.props, vm::key::kNoticeTitle), "<absent>");
  EXPECT_EQ(stored().exit_ip, "");
}

TEST_F(BootRegister, TunAdapterIsNotedForTheReport) {
  machine("poweroff");
  netconfig({{"gw1.example.test", 443}});
  probes = instant_probes(plog, true, "Meta");
  auto run = make_run();
  ASSERT_TRUE(boot(run));
  EXPECT_EQ(run.tun_adapter.value_or(""), "Meta");
  EXPECT_EQ(log_lines("INFO", "vpn"),
            std::vector<std::string>{"检测到本机的 TUN 类代理（Meta）：入口转发器会绕开它、直接连网关服务器"});

  // A first gateway without a host: no query.
  TearDown();
  SetUp();
  machine("poweroff");
  netconfig({{"  ", 443}});
  probes = instant_probes(plog, true, "Meta");
  auto run2 = make_run();
  ASSERT_TRUE(boot(run2));
  EXPECT_EQ(plog.tun_queries, 0);
  EXPECT_FALSE(run2.tun_adapter);
}

TEST_F(BootRegister, StopBeforeTheGatewayCheckCancels) {
  machine("poweroff");
  netconfig({{"gw1.example.test", 443}});
  stop_flag = true;
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "CANCELLED|已取消");
  EXPECT_TRUE(plog.direct.empty());
}

// A cancel that arrives while the local proxy is being looked for is a cancel: no failure
// line, no report, whatever the detection found.
TEST_F(BootRegister, ACancelDuringTheProxyDetectionCancels) {
  machine("poweroff");
  netconfig({{"127.0.0.1", 1}});
  probes = instant_probes(plog, false);
  probes.detect_proxy = [this]() -> rt::Task<std::vector<std::uint16_t>> {
    stop_flag = true;
    co_return std::vector<std::uint16_t>{};
  };
  auto run = make_run();
  auto r = boot(run);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "CANCELLED|已取消");
  EXPECT_TRUE(log_lines("ERROR", "vpn").empty());
  // The phase's two state reads; the failure report would read it once more.
  EXPECT_EQ(count_calls({"showvminfo"}), 2u);
}

// ---- the gateway check's limits, in virtual time -------------------------------------

struct Attempt {
  std::string way;  // "direct" or "proxy"
  std::string endpoint;
  std::chrono::milliseconds start, end;
};

class GatewayCheck : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(&mc); }
  void TearDown() override { set_clock(nullptr); }

  std::chrono::milliseconds since_start() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(mc.now() - t0);
  }

  // `direct` and `proxied` say per endpoint what the attempt does: "hang", "ok", or a
  // number of milliseconds after which it fails.
  HostNetProbes probes(std::map<std::string, std::string> direct, std::map<std::string, std::string> proxied,
                       bool proxy_found) {
    auto act = [this](std::string way, std::string behaviour, Upstream up) -> rt::Task<bool> {
      const auto start = since_start();
      bool ok = false;
      struct Record {
        GatewayCheck* self;
        std::string way, ep;
        std::chrono::milliseconds start;
        ~Record() {
          std::lock_guard<std::mutex> l(self->mu);
          self->attempts.push_back({way, ep, start, self->since_start()});
        }
      } rec{this, way, up.display(), start};
      if (behaviour == "hang") ok = co_await hang();
      else if (behaviour == "ok") ok = true;
      else mc.advance(std::chrono::milliseconds(std::stoi(behaviour)));
      co_return ok;
    };
    HostNetProbes p;
    p.direct = [act, direct](Upstream up) { return act("direct", direct.at(up.host), up); };
    p.via_proxy = [act, proxied](std::vector<std::uint16_t>, Upstream up) { return act("proxy", proxied.at(up.host), up); };
    p.detect_proxy = [proxy_found]() -> rt::Task<std::vector<std::uint16_t>> {
      co_return proxy_found ? std::vector<std::uint16_t>{7890} : std::vector<std::uint16_t>{};
    };
    p.tun_adapter = [] { return std::optional<std::string>(); };
    return p;
  }

  // Runs the check over the endpoints a, b, c, moving virtual time on while it waits;
  // `stop_at` raises the stop once that much virtual time has passed.
  GatewayVerdict run(HostNetProbes p, std::optional<std::chrono::milliseconds> stop_at = std::nullopt) {
    std::vector<Upstream> eps;
    for (const char* h : {"a", "b", "c"}) eps.push_back(Upstream{h, "", 443});
    t0 = mc.now();
    std::atomic<bool> stop{false};
    // Without a stop to watch, the limit is the only sleeper: time moves only while it waits.
    const Stop watched = stop_at ? Stop{&stop} : Stop{};
    // The check's own end on the virtual clock: the steps this loop makes until it sees the
    // result do not count.
    auto timed = [](GatewayCheck* self, rt::Task<GatewayVerdict> check) -> rt::Task<GatewayVerdict> {
      auto v = co_await std::move(check);
      self->took = self->since_start();
      co_return v;
    };
    auto fut = asio::co_spawn(rt::executor(), timed(this, vm::check_gateway(std::move(eps), std::move(p), watched)),
                              asio::use_future);
    int after_stop = 0;
    while (fut.wait_for(1ms) != std::future_status::ready) {
      if (stop_at && since_start() >= *stop_at) stop = true;
      if (mc.sleepers() == 0) continue;
      // Once stopped, time moves only a few steps, each after the check had the chance to
      // see the stop: it must end well before any limit it waits for.
      if (stop && (++after_stop > 5 || fut.wait_for(20ms) == std::future_status::ready)) continue;
      mc.advance(kStep);
    }
    return fut.get();
  }

  static constexpr std::chrono::milliseconds kStep{100};
  std::chrono::milliseconds took{};  // virtual time from the start of the last run to its verdict
  ManualClock mc;
  std::chrono::steady_clock::time_point t0;
  std::mutex mu;
  std::vector<Attempt> attempts;
};

// A sleeper wakes at the first advance that reaches its deadline: up to one step late,
// for each wait that lies in the measured span.
void expect_near(std::chrono::milliseconds got, std::chrono::milliseconds want, int waits = 1) {
  EXPECT_GE(got, want) << got.count();
  EXPECT_LE(got, want + waits * std::chrono::milliseconds(100)) << got.count();
}

TEST_F(GatewayCheck, DirectAttemptsShareSixSecondsThenTwoGoThroughTheProxy) {
  auto v = run(probes({{"a", "hang"}, {"b", "1500"}, {"c", "hang"}}, {{"a", "hang"}, {"b", "hang"}, {"c", "ok"}}, true));
  EXPECT_EQ(v, GatewayVerdict::unreachable);
  ASSERT_EQ(attempts.size(), 5u);
  const std::vector<std::pair<std::string, std::string>> order{
      {"direct", "a:443"}, {"direct", "b:443"}, {"direct", "c:443"}, {"proxy", "a:443"}, {"proxy", "b:443"}};
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(attempts[i].way, order[i].first);
    EXPECT_EQ(attempts[i].endpoint, order[i].second);
  }
  // a: its own 3 s; b: failed after 1.5 s; c: only what is left of the 6 s.
  expect_near(attempts[0].end - attempts[0].start, 3000ms);
  expect_near(attempts[2].end, 6000ms);
  EXPECT_LT(attempts[2].end - attempts[2].start, 3000ms);
  // Through the proxy: 4 s each, and c is never tried that way.
  expect_near(attempts[3].end - attempts[3].start, 4000ms);
  expect_near(attempts[4].end - attempts[4].start, 4000ms);
  expect_near(took, 14000ms, 3);
}

TEST_F(GatewayCheck, TheDeadlineEndsTheDirectRoundAndNoProxyMeansUnreachable) {
  auto v = run(probes({{"a", "hang"}, {"b", "hang"}, {"c", "ok"}}, {}, false));
  EXPECT_EQ(v, GatewayVerdict::unreachable);
  ASSERT_EQ(attempts.size(), 2u);  // c would have answered, but the 6 s were spent
  expect_near(took, 6000ms);
}

TEST_F(GatewayCheck, FirstSuccessPasses) {
  EXPECT_EQ(run(probes({{"a", "200"}, {"b", "ok"}, {"c", "hang"}}, {}, true)), GatewayVerdict::direct);
  EXPECT_EQ(attempts.size(), 2u);
  attempts.clear();
  log::ring().clear();
  EXPECT_EQ(run(probes({{"a", "100"}, {"b", "100"}, {"c", "100"}}, {{"a", "hang"}, {"b", "ok"}}, true)),
            GatewayVerdict::via_proxy);
  EXPECT_EQ(log_lines("INFO", "forward"), std::vector<std::string>{"直连入口不通，但借道本机代理可以连上"});
}

// Left alone, each of these would end with another verdict once its attempt's limit ran out.
TEST_F(GatewayCheck, AStopEndsAWaitingAttempt) {
  EXPECT_EQ(run(probes({{"a", "hang"}, {"b", "ok"}, {"c", "ok"}}, {}, true), 1000ms), GatewayVerdict::cancelled);
  ASSERT_EQ(attempts.size(), 1u);
  attempts.clear();
  EXPECT_EQ(run(probes({{"a", "100"}, {"b", "100"}, {"c", "100"}}, {{"a", "hang"}, {"b", "hang"}}, true), 7000ms),
            GatewayVerdict::cancelled);
  ASSERT_EQ(attempts.size(), 5u);  // three direct, then a and b through the proxy
}

// The real direct attempt against names whose lookup never answers: the attempt's own
// limit, the round's total and a cancel all hold.
TEST_F(GatewayCheck, AHangingNameLookupKeepsTheLimitsAndTheCancel) {
  struct Resolver {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int lookups = 0;
  };
  auto resolver = std::make_shared<Resolver>();
  dns::set_lookup([resolver](const std::string&, std::uint16_t) -> Result<dns::Endpoints> {
    std::unique_lock<std::mutex> l(resolver->mu);
    ++resolver->lookups;
    resolver->cv.wait(l, [&] { return resolver->open; });
    return fail(std::string(dns::kLookupFailed));
  });
  auto real = [] {
    HostNetProbes p = vm::real_probes(net::Adapter(), net::LocalProxy());
    p.detect_proxy = []() -> rt::Task<std::vector<std::uint16_t>> { co_return std::vector<std::uint16_t>{}; };
    p.tun_adapter = [] { return std::optional<std::string>(); };
    return p;
  };

  EXPECT_EQ(run(real()), GatewayVerdict::unreachable);
  // a: its 3 s, b: its 3 s. The lookup waits on a timer of its own, which the loop still sees
  // until b's cancel has reached it, so on a loaded machine time may step on meanwhile: a few
  // steps late at most, where a third attempt would end at 9 s.
  expect_near(took, 6000ms, 5);
  EXPECT_EQ(run(real(), 1000ms), GatewayVerdict::cancelled);
  EXPECT_LT(took, 1600ms);
  {
    std::lock_guard<std::mutex> l(resolver->mu);
    EXPECT_EQ(resolver->lookups, 2);  // a and b; the second round joined a's lookup
    resolver->open = true;
    resolver->cv.notify_all();
  }
  EXPECT_TRUE(test::eventually([] { return dns::lookups_running() == 0; })) << dns::lookups_running();
  dns::set_lookup({});
}

// ---- the TUN adapter query over the kernel's routes -------------------------------

TEST(TunAdapter, DefaultRoutesAndLookupsOfAnUpTunnelAdapter) {
  // Facts by name: "down" and "kind" in the name of these made-up adapters say what holds.
  auto facts = [](const std::string& n) {
    platform::tun::AdapterFacts f;
    f.up = n.find("down") == std::string::npos;
    f.tunnel_kind = n.find("kind") != std::string::npos;
    return f;
  };
  using Route = platform::tun::RouteFacts::Route;
  struct Case {
    std::string name;
    platform::tun::RouteFacts routes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"physical only", {{Route{"eth0", 254, 100}}, {"eth0"}}, std::nullopt},
      {"tun by name", {{Route{"eth0", 254, 100}, Route{"Meta", 254, 0}}, {"eth0"}}, "Meta"},
      {"tun by kind", {{Route{"wg-kind0", 254, 5}}, {}}, "wg-kind0"},
      {"lowest metric of two", {{Route{"tun1", 254, 50}, Route{"sing-box", 254, 10}}, {}}, "sing-box"},
      {"adapter down", {{Route{"tun-down", 254, 0}}, {}}, std::nullopt},
      // Split halves in a policy table are among the routes; the lookup names the way out.
      {"halves in another table", {{Route{"eth0", 254, 100}, Route{"corp-kind0", 100, 0}}, {"eth0"}}, "corp-kind0"},
      {"the lookup's device first", {{Route{"tun1", 254, 0}}, {"eth0", "utun7"}}, "utun7"},
      {"a lookup of a device that is down", {{}, {"tun-down"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::tun::tun_adapter_in_routes(c.routes, facts), c.want);
  }
  for (const char* n : {"Wintun", "utun3", "tap0", "clash0", "Meta", "sing-box", "mihomo", "v2rayN", "xray", "WireGuard"})
    EXPECT_TRUE(platform::tun::tun_like_name(n)) << n;
  for (const char* n : {"eth0", "wlan0", "enp3s0", "br0"}) EXPECT_FALSE(platform::tun::tun_like_name(n)) << n;
}

}  // namespace
}  // namespace pexil::test
