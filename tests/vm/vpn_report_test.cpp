// The VPN failure report: the day's failure count, the "vpn_fail" event built from the
// simulated agent's status keys and the host's forwarder, and the net check that queues it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../support/forwarder.hpp"
#include "boot_run.hpp"
#include "machine_stack.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "support/vbox_sim.hpp"
#include "vpn_report.hpp"

namespace pexil::vm {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

// Each test gets one running simulated machine with failed VPN status keys, one saved entry
// pointing at it, and a machine stack built over both. The clock is manual, so elapsed times are
// exact.
class VpnReport : public test::SimTest {
 protected:
  // The clock and credential store are installed as plain pointers to fixture members, so TearDown
  // has to unset them before the fixture is destroyed.
  void SetUp() override {
    SimTest::SetUp();
    set_clock(&clk);
    platform::set_credential_store(&creds);
    test::ctl({"add-machine", machine, "--state", "running"});
    test::ctl({"set-prop", machine, "/pexil/status/last_error", "GATEWAY_UNREACHABLE: dial tcp 1.2.3.4:443"});
    // The status values are deliberately untidy to exercise the report's filtering: this one is
    // expected back as "heck-ateway", with capitals, space and digit dropped.
    test::ctl({"set-prop", machine, "/pexil/status/stage", "Check-Gateway 2"});
    // Only net and boot are expected to survive, with "+300" read as 300; the bad and x entries
    // must be left out.
    test::ctl({"set-prop", machine, "/pexil/status/timing", "net=1200 boot=+300 bad=3600001 x=-1"});
    test::ctl({"set-prop", machine, "/pexil/status/image_version", "2.1 (beta)"});
    test::ctl({"set-prop", machine, "/pexil/status/vpn", "failed"});
    app::State st;
    auto e = entry(id, "我的机器", machine);
    e.gw_sni = "www.example.test";
    // The first entry has no host and port, so the net check's target must come from the second,
    // without the address after the "@".
    e.fwd_upstreams = {"broken", "gw1.example.test:443@198.51.100.2"};
    st.vms = {e};
    save(st);
    stack = std::make_unique<test::MachineStack>(store(), api());
  }
  void TearDown() override {
    // The net check runs on with this state after its event is queued.
    EXPECT_TRUE(rt::wait_spawned(std::chrono::seconds(60))) << "a background task is still running";
    // The stack goes first, while the clock and credential store it was built under are still
    // installed.
    stack.reset();
    platform::set_credential_store(nullptr);
    set_clock(nullptr);
    SimTest::TearDown();
  }

  // A forwarder of the machine's routes with these counts (it relays nothing itself).
  void add_forwarder(const std::string& key, std::uint64_t failed, std::uint64_t bound) {
    // The totals are written straight into the forwarder's state, while the three recorded
    // failures fill the per-reason counts: refused 2, timeout 1. A failed ASSERT here leaves only
    // this helper, not the calling test.
    auto& forwarders = stack->routes.net.forwarders();
    test::start_loopback_forwarder(forwarders, key, {9});
    auto st = rt::block_on(forwarders.state(key));
    ASSERT_TRUE(st);
    st->failed = failed;
    st->via_bound = bound;
    net::record_failure(*st, "refused");
    net::record_failure(*st, "refused");
    net::record_failure(*st, "timeout");
  }
  std::optional<VpnFailure> describe(app::AppState* s, std::optional<std::string> tun) {
    const auto since = clk.now();
    // The start is taken before the clock moves, so the failure appears to have lasted 75.9
    // seconds, which the event reports as 75 whole seconds.
    clk.advance(75s + 900ms);
    return rt::block_on(describe_vpn_failure(stack->diag, s, store().state(), stack->vbox, machine, id, "GATEWAY_UNREACHABLE",
                                             since, std::move(tun)));
  }
  std::string daily() { return pexil::fs::read_file(app::diag_dir() / "daily.json").value_or(""); }

  const std::string machine = "PEXIL-r1";
  const std::string id = "r1";
  ManualClock clk;
  platform::MemoryCredentialStore creds;
  app::AppState state;
  // The machines with their routes: the report reads the forwarders through them.
  std::unique_ptr<test::MachineStack> stack;
};

TEST_F(VpnReport, SwitchedOffReadsNothing) {
  ASSERT_TRUE(stack->diag.set_enabled(false).has_value());
  // Clearing the log after setup leaves only the calls made by the report itself to be counted.
  test::clear_calls();
  EXPECT_FALSE(describe(&state, "tun0"));
  EXPECT_TRUE(test::vbox_calls().empty());
  // The day's counters stop with the switch as well.
  EXPECT_EQ(daily(), "");
  EXPECT_FALSE(stdfs::exists(diag::queue_path()));
}

TEST_F(VpnReport, EventFromTheAgentAndTheForwarder) {
  add_forwarder(id, 4, 2);
  // The "#alt" forwarder also records three failures, yet the expected error counts stay at 2 and
  // 1; only its bound count of 5 appears, as the "alt" path.
  add_forwarder(id + "#alt", 0, 5);
  auto r = describe(&state, "  Wintun Userspace Tunnel \u2713 (1)");
  ASSERT_TRUE(r);
  const auto& e = r->event;
  EXPECT_EQ(e.kind, "vpn_fail");
  EXPECT_EQ(e.code, "GATEWAY_UNREACHABLE");
  EXPECT_EQ(e.secs, 75u);
  EXPECT_EQ(e.tun, "Wintun Userspace Tunnel  (1)");
  // Whether an adapter is found depends on the host running the test, so the expectation is looked
  // up rather than fixed.
  EXPECT_EQ(e.bypass, rt::block_on(stack->routes.net.adapter().index()).has_value());
  EXPECT_EQ(e.fwd_failed, 4u);
  EXPECT_EQ(e.fwd_errors, (std::map<std::string, std::uint64_t>{{"refused", 2}, {"timeout", 1}}));
  EXPECT_EQ(e.fwd_path, (std::map<std::string, std::uint64_t>{{"alt", 5}, {"bound", 2}, {"default", 0}}));
  EXPECT_EQ(e.agent_err, "gateway_unreachable");
  EXPECT_EQ(e.stage, "heck-ateway");
  EXPECT_EQ(e.timing, (std::map<std::string, std::int64_t>{{"boot", 300}, {"net", 1200}}));
  EXPECT_EQ(e.image, "2.1beta");
  EXPECT_TRUE(e.seg.empty());
  EXPECT_EQ(r->check.exit_state, "gateway_unreachable");
  EXPECT_EQ(r->check.target, (diag::FirstUpstream{"gw1.example.test", "www.example.test", 443}));
  EXPECT_EQ(r->check.vm_id, id);
  EXPECT_NE(daily().find(R"("fail":1)"), std::string::npos) << daily();
}

TEST_F(VpnReport, WithoutForwarderOrAdapter) {
  // The status keys still hold the gateway error, so this also shows that a powered-off machine
  // takes precedence in the exit state.
  test::ctl({"set-state", machine, "poweroff"});
  auto r = describe(&state, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->event.tun, "");
  EXPECT_EQ(r->event.fwd_failed, 0u);
  EXPECT_TRUE(r->event.fwd_errors.empty());
  EXPECT_TRUE(r->event.fwd_path.empty());
  EXPECT_EQ(r->check.exit_state, "vm_off");
}

TEST_F(VpnReport, TheNetCheckQueuesTheEvent) {
  add_forwarder(id, 1, 0);
  BootRun run;
  run.state = &state;
  run.machines = &stack->machines;
  run.vbox = &stack->vbox;
  run.id = id;
  run.vm.machine = machine;
  run.tun_adapter = "utun3";
  const auto since = clk.now();
  rt::block_on(report_vpn_failure(run, "AGENT_TIMEOUT", since));
  // The net check runs on after the report; wait for its event (the limit only turns a
  // hang into a failure).
  std::vector<diag::Event> q;
  // This polls in real time because the manual clock does not advance by itself: 24,000 rounds of
  // 10 ms allow about 240 seconds.
  for (int i = 0; i < 24'000 && q.empty(); ++i) {
    q = diag::load_queue();
    if (q.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(q.size(), 1u);
  // The code comes from the caller, while agent_err below comes from the machine's last_error key,
  // so the two may differ.
  EXPECT_EQ(q[0].code, "AGENT_TIMEOUT");
  EXPECT_EQ(q[0].tun, "utun3");
  EXPECT_EQ(q[0].fwd_failed, 1u);
  EXPECT_EQ(q[0].agent_err, "gateway_unreachable");
}

}  // namespace
}  // namespace pexil::vm
