// Start, reconnect and creation through the whole boot sequence, against the simulated
// VirtualBox with its machine agent and the simulated service, in virtual time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <vector>

#include "machine_ops.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/hostx/hostx.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/credentials.hpp"
#include "support/waits.hpp"

using namespace pexil;
using namespace pexil::test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kFreshBoot = {
    "config/config 正在向服务器获取网络配置…",
    "boot/net_check 正在检查到网关服务器的网络…",
    "boot/vm_start 正在启动虚拟机…",
    "boot/os_boot 等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…",
};
const std::vector<std::string> kConnected = {
    "vpn/net_config 正在配置网络…",
    "vpn/vpn 正在连接 VPN…",
    "vpn VPN 已连接",
};

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class E2E : public MachineOps {
 public:
  void SetUp() override {
    MachineOps::SetUp();
    platform::set_credential_store(&creds);
    // The gateway: a loopback listener that accepts the gateway check's connection.
    gateway = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(gateway, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(gateway, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(gateway, 64), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(gateway, reinterpret_cast<sockaddr*>(&a), &len), 0);
    gateway_port = ntohs(a.sin_port);
    netconfig(gateway_port);
  }
  void TearDown() override {
    set_clock(nullptr);
    // The machines' networks outlive a boot: end them before their application state goes.
    if (stack) rt::block_on(stack->routes.net.forwarders().stop_all());
    if (stack) rt::block_on(stack->routes.net.cores().stop_all());
    if (gateway >= 0) ::close(gateway);
    gateway = -1;
    platform::set_credential_store(nullptr);
    clocks.clear();  // what still sleeps on them ends with them
    MachineOps::TearDown();
  }

  void netconfig(std::uint16_t port) {
    svc().patch({{"netconfig",
                  {{"protocol", "vless-reality"},
                   {"servers",
                    {{{"host", "127.0.0.1"},
                      {"port", port},
                      {"flow", "xtls-rprx-vision"},
                      {"sni", "www.example.test"},
                      {"public_key", "pk-test"},
                      {"short_id", "ab12"},
                      {"fingerprint", "chrome"},
                      {"region", "hk"}}}},
                   {"exit", {{"country", "US"}, {"city", "San Jose"}, {"ip", "203.0.113.10"}}}}}});
  }

  // The client's machine "a", powered off, with the simulated agent's scenario.
  void machine_a(const Value& agent, const std::string& vbox_state = "poweroff") {
    machines({{"a", vbox_state}});
    ctl({"set-behaviour", "PEXIL-a", "agent", json::dump(agent)});
    account();
  }
  void account() {
    app::State s = store().state();
    s.email = "user@example.test";
    save(s);
  }

  // Runs a command while virtual time moves whenever something sleeps on the clock;
  // `watch` sees the progress so far on every turn. Also notes the virtual time it took.
  cmd::Reply run_virtual(const std::string& name, Value args,
                         std::function<void(const std::vector<std::string>&)> watch = nullptr) {
    // A task the drain below leaves behind may still be on its way out of a wake-up: the
    // clock it holds lives until the test ends.
    ManualClock& clk = *clocks.emplace_back(std::make_unique<ManualClock>());
    set_clock(&clk);
    const auto t0 = clk.now();
    auto fut = std::async(std::launch::async, [&] { return run(name, args); });
    const auto guard_end = std::chrono::steady_clock::now() + kHangGuard;
    while (fut.wait_for(2ms) != std::future_status::ready) {
      if (watch) watch(progress_steps());
      // 25 times real time at most: a loopback connect under a busy machine still finishes
      // well within its (virtual) few seconds.
      if (clk.sleepers() > 0) clk.advance(50ms);
      if (std::chrono::steady_clock::now() > guard_end) {
        ADD_FAILURE() << name << " did not end";
        state.cancel.store(true);
      }
    }
    elapsed = clk.now() - t0;
    auto r = fut.get();
    drain_spawned(clk, 50ms);
    set_clock(nullptr);
    return r;
  }

  json::Value machine_of(const std::string& name) {
    auto store = sim_store();
    const auto* m = sim_machine(store, name);
    return m ? *m : json::Value();
  }

  // The secret the machine got must appear nowhere the user or the log can see.
  void expect_secret_hidden(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    for (const auto& e : log::recent(log::kRingSize))
      EXPECT_EQ(e.msg.find(secret), std::string::npos) << e.tag << " " << e.msg;
    for (const auto& e : app.events()) EXPECT_EQ(json::dump(e.payload).find(secret), std::string::npos) << e.name;
  }

  platform::MemoryCredentialStore creds;
  int gateway = -1;
  std::uint16_t gateway_port = 0;
  std::chrono::nanoseconds elapsed{};
  std::vector<std::unique_ptr<ManualClock>> clocks;  // of run_virtual, one per run
};

TEST_F(E2E, StartWithAReadyAgentConnectsTheMachine) {
  machine_a({{"scenario", "ready"}});
  auto r = run_virtual("start_vm", {{"id", "a"}});
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(progress_steps(), join({kFreshBoot, kConnected, {"done 已就绪"}}));
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());

  auto m = machine_of("PEXIL-a");
  EXPECT_EQ(m["state"], "running");
  const auto& cfg = m["behaviour"]["agent_config"];
  const app::VmEntry vm = *app::find_vm(store().state().vms, "a");
  EXPECT_FALSE(vm.device_id.empty());
  EXPECT_TRUE(vm.fwd_ready);
  EXPECT_EQ(cfg["/pexil/net/host"], "10.0.2.2");
  EXPECT_EQ(cfg["/pexil/net/port"], std::to_string(vm.fwd_port));
  EXPECT_EQ(cfg["/pexil/net/sni"], "www.example.test");
  EXPECT_EQ(cfg["/pexil/net/public_key"], "pk-test");
  expect_secret_hidden(cfg["/pexil/net/uuid"].get<std::string>());
}

TEST_F(E2E, StartFollowsTheAgentThroughResetsRetriesAndTimeOut) {
  struct Case {
    const char* what;
    Value agent;
    std::vector<std::string> steps;
    const char* error;  // nullptr: success
    std::size_t resets;
  } cases[] = {
      {"ready after one reset",
       {{"scenario", "after_reset"}, {"k", 1}},
       join({kFreshBoot, {"boot/os_boot 虚拟机开机卡住了，正在自动重置（第 1/2 次）…"}, kConnected, {"done 已就绪"}}),
       nullptr, 1},
      {"takes only the second delivery",
       {{"scenario", "second_delivery"}},
       join({kFreshBoot,
             {"vpn/net_config 正在配置网络…", "vpn/net_config 网络配置没有生效，正在重试…", "vpn/vpn 正在连接 VPN…",
              "vpn VPN 已连接", "done 已就绪"}}),
       nullptr, 0},
      {"never answers",
       {{"scenario", "never"}},
       join({kFreshBoot,
             {"boot/os_boot 虚拟机开机卡住了，正在自动重置（第 1/2 次）…",
              "boot/os_boot 虚拟机开机卡住了，正在自动重置（第 2/2 次）…"}}),
       "AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    machine_a(c.agent);
    auto r = run_virtual("start_vm", {{"id", "a"}});
    EXPECT_EQ(progress_steps(), c.steps);
    EXPECT_EQ(count_calls({"controlvm", "PEXIL-a", "reset"}), c.resets);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().wire(), c.error);
      EXPECT_EQ(errors(), std::vector<std::string>{std::string("start ") + c.error});
      EXPECT_GE(elapsed, 540s) << "three waits of 180 seconds";
    } else {
      ASSERT_TRUE(r) << r.error().wire();
      EXPECT_EQ(machine_of("PEXIL-a")["behaviour"]["agent_state"]["taken"], 1);
    }
    EXPECT_FALSE(state.op_lock.is_locked());
    // However the boot ended, logins to the machine no longer wait for its password.
    EXPECT_FALSE(stack->hostx.connector().password_pending("a"));
  }
}

// Logins to the machine wait for its password from its first boot's SSH port forward until the
// machine took the configuration that carries the password.
TEST_F(E2E, LoginsWaitWhileTheBootHasYetToHandTheMachineItsPassword) {
  // An agent that leaves the first delivery untaken, then reports its VPN connecting for a
  // while: the boot dwells before the hand-over and after it.
  machine_a({{"scenario", "second_delivery"}, {"outcomes", {{{"vpn", "up"}, {"after", 5}}}}});
  const auto& connector = stack->hostx.connector();
  std::set<bool> delivering, connecting;  // what logins were told in each phase
  auto r = run_virtual("start_vm", {{"id", "a"}}, [&](const std::vector<std::string>& seen) {
    const bool pending = connector.password_pending("a");
    // Only a look taken wholly within one step counts.
    if (seen.empty() || progress_steps().size() != seen.size()) return;
    if (seen.back() == "vpn/net_config 正在配置网络…") delivering.insert(pending);
    if (seen.back() == "vpn/vpn 正在连接 VPN…") connecting.insert(pending);
  });
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_EQ(delivering, std::set<bool>{true});
  EXPECT_EQ(connecting, std::set<bool>{false});
  EXPECT_FALSE(connector.password_pending("a"));
  EXPECT_FALSE(machine_of("PEXIL-a")["behaviour"]["agent_config"]["/pexil/net/ssh_pass"].get<std::string>().empty());
}

TEST_F(E2E, CancelDuringTheAgentWaitEndsTheStart) {
  machine_a({{"scenario", "never"}});
  bool asked = false;
  auto r = run_virtual("start_vm", {{"id", "a"}}, [&](const std::vector<std::string>& steps) {
    if (!asked && steps.size() == kFreshBoot.size()) {
      asked = true;
      state.cancel.store(true);
    }
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "CANCELLED|已取消");
  EXPECT_EQ(errors(), std::vector<std::string>{"start CANCELLED|已取消"});
  EXPECT_EQ(count_calls({"controlvm", "PEXIL-a", "reset"}), 0u);
  EXPECT_LT(elapsed, 180s);
}

TEST_F(E2E, ReconnectRunsTheReconnectPath) {
  machine_a({{"scenario", "ready"}});
  {
    auto started = run_virtual("start_vm", {{"id", "a"}});
    ASSERT_TRUE(started) << started.error().wire();
  }
  app.take();
  log::ring().clear();
  clear_calls();
  auto r = run_virtual("reconnect_vm", {{"id", "a"}});
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_EQ(progress_steps(),
            join({{"config/config 正在向服务器获取网络配置…", "boot/net_check 正在检查到网关服务器的网络…",
                   "boot/os_boot 等待虚拟机系统启动（通常 10–30 秒，慢的机器会久一些）…"},
                  kConnected,
                  {"done VPN 已重新连接"}}));
  EXPECT_EQ(log_lines("INFO", "vpn").front(), "重新连接「机器 a」");
  EXPECT_EQ(count_calls({"startvm"}), 0u);
  EXPECT_EQ(count_calls({"guestproperty", "unset", "PEXIL-a", "/pexil/status/agent"}), 0u);
  EXPECT_EQ(machine_of("PEXIL-a")["behaviour"]["agent_state"]["taken"], 2);
}

TEST_F(E2E, ReconnectToASilentAgentTimesOutWithoutReset) {
  // Running since before this client's session, started when forwarders were in use.
  machine_a({{"scenario", "never"}}, "running");
  app::State s = store().state();
  s.vms[0].fwd_ready = true;
  save(s);
  auto r = run_virtual("reconnect_vm", {{"id", "a"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）");
  EXPECT_EQ(errors(), std::vector<std::string>{"vpn AGENT_TIMEOUT|虚拟机里的服务一直没有响应（已自动重试仍无效）"});
  EXPECT_EQ(count_calls({"controlvm", "PEXIL-a", "reset"}), 0u);
  EXPECT_EQ(count_calls({"startvm"}), 0u);
  EXPECT_GE(elapsed, 60s);
  EXPECT_LT(elapsed, 120s);
}

TEST_F(E2E, CreateEndsWithARunningConnectedMachine) {
  ready_template();
  account();
  ctl({"set-behaviour", kTemplate, "agent", json::dump(Value{{"scenario", "ready"}})});
  const std::string long_sub(70, 's');
  auto r = run_virtual("create_vm", {{"name", nullptr},
                                     {"planId", nullptr},
                                     {"subscriptionId", long_sub},
                                     {"allowVirtualboxInstall", false}});
  ASSERT_TRUE(r) << r.error().wire();
  const std::string id = r->get<std::string>();

  const app::State st = store().state();
  ASSERT_EQ(st.vms.size(), 1u);
  const app::VmEntry& vm = st.vms[0];
  EXPECT_EQ(st.selected, id);
  EXPECT_EQ(vm.id, id);
  EXPECT_EQ(vm.name, "虚拟机 1");
  EXPECT_EQ(vm.machine, "PEXIL-" + id);
  EXPECT_EQ(vm.subscription_id, long_sub.substr(0, 64));
  EXPECT_EQ(vm.image_version, "1.0.0");
  EXPECT_TRUE(vm.hostx.enabled);
  EXPECT_TRUE(std::filesystem::is_directory(vm.share_dir));
  EXPECT_TRUE(std::filesystem::exists(vm.data_disk));
  EXPECT_FALSE(vm.device_id.empty());

  auto m = machine_of(vm.machine);
  EXPECT_EQ(m["state"], "running");
  const auto& cfg = m["behaviour"]["agent_config"];
  EXPECT_EQ(cfg["/pexil/net/host"], "10.0.2.2");
  EXPECT_EQ(cfg["/pexil/net/port"], std::to_string(vm.fwd_port));
  EXPECT_EQ(cfg["/pexil/net/sni"], "www.example.test");
  EXPECT_EQ(cfg["/pexil/net/short_id"], "ab12");
  expect_secret_hidden(cfg["/pexil/net/uuid"].get<std::string>());

  auto steps = progress_steps();
  ASSERT_GE(steps.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{"precheck 正在检查购买数量…", "precheck 正在检测运行环境…",
                                      "image 正在获取系统信息…", "import 正在创建虚拟机…"}));
  EXPECT_EQ(steps[4], kFreshBoot[0]);
  EXPECT_EQ(steps.back(), "done 全部完成");
  const auto vm_lines = log_lines("INFO", "vm");
  EXPECT_NE(std::find(vm_lines.begin(), vm_lines.end(), "已创建「虚拟机 1」"), vm_lines.end());
  EXPECT_TRUE(errors().empty()) << ::testing::PrintToString(errors());
}

TEST_F(E2E, ACreatedMachineThatFailsToBootStaysSelected) {
  ready_template();
  account();
  ctl({"set-behaviour", kTemplate, "agent", json::dump(Value{{"scenario", "ready"}})});
  // Nothing listens at the gateway's address.
  ::close(gateway);
  gateway = -1;
  auto r = run_virtual("create_vm", {{"name", "工作机"}, {"allowVirtualboxInstall", false}});
  ASSERT_FALSE(r);
  const std::string error = "GATEWAY_UNREACHABLE|这台电脑连不上网关服务器，请检查网络（或所用代理/VPN 是否放行），稍后再试";
  EXPECT_EQ(r.error().wire(), error);
  const app::State st = store().state();
  ASSERT_EQ(st.vms.size(), 1u);
  EXPECT_EQ(st.selected, st.vms[0].id);
  EXPECT_EQ(st.vms[0].name, "工作机");
  EXPECT_NE(sim_machine(sim_store(), st.vms[0].machine), nullptr);
  EXPECT_EQ(errors().back(), "create " + error);
}

}  // namespace
