// The network watcher on a virtual clock: which drops make a notice, its minutes and
// count, the half-hour limit, dismissal and expiry, the diagnostics event and the
// localisation, and the sinks through which the route monitor reaches it.
#include <gtest/gtest.h>

#include "diag_fixture.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/json.hpp"
#include "pexil/diag/netprobe.hpp"
#include "pexil/diag/netwatch.hpp"
#include "pexil/net/routes.hpp"
#include "support/fake_handle.hpp"
#include "../support/log_match.hpp"

namespace pexil::diag {
namespace {

using test::count_logged;

using namespace std::chrono_literals;

class NetWatch : public test::DiagTest {
 protected:
  void SetUp() override {
    DiagTest::SetUp();
    log::ring().clear();
    app::State s;
    app::VmEntry v;
    v.id = "w1";
    v.name = "壬";
    v.fwd_upstreams = {"gw.example.test:443"};
    s.vms.push_back(v);
    ASSERT_TRUE(test::put_state(data.store(), s).has_value());
  }
  void TearDown() override {
    // The localisation tasks use the application state.
    EXPECT_TRUE(rt::wait_spawned(60s));
    DiagTest::TearDown();
  }
  void drop(const std::string& id, const std::string& reason) {
    rt::block_on(diag.record_drop(&handle, id, reason));
  }
  // Payloads (JSON) of the "net-unstable" events so far.
  std::vector<std::string> announced() {
    std::vector<std::string> out;
    for (const auto& e : handle.take()) {
      EXPECT_EQ(e.name, "net-unstable");
      out.push_back(json::dump(e.payload));
    }
    return out;
  }

  app::AppState app;
  test::FakeHandle handle;
};

TEST_F(NetWatch, ThirdDropOfOneReasonWithinTenMinutesMakesANotice) {
  drop("w1", "gw_timeout");
  clk.advance(100s);
  drop("w1", "gw_timeout");
  clk.advance(100s);
  drop("w1", "gw_reset");  // another reason counts on its own
  EXPECT_FALSE(diag.current_notice("w1"));
  EXPECT_TRUE(announced().empty());

  clk.advance(100s);
  drop("w1", "gw_timeout");
  auto n = diag.current_notice("w1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->notice, (UnstableNotice{"gw_timeout", "", "", 3, 5}));
  EXPECT_EQ(count_logged({.level = "INFO", .text = "「壬」中断一次：连网关超时（gw_timeout）"}), 3u);
  EXPECT_EQ(count_logged({.level = "INFO", .text = "「壬」中断一次：到网关的连接被重置（gw_reset）"}), 1u);
  EXPECT_EQ(count_logged({.level = "WARN", .text = "「壬」5 分钟内因为同一原因中断了 3 次：连网关超时（gw_timeout），已提示用户"}), 1u);

  // The localisation runs, announces its result and queues the event.
  ASSERT_TRUE(rt::wait_spawned(60s));
  EXPECT_EQ(announced(), (std::vector<std::string>{"\"w1\"", "\"w1\""}));
  const auto q = load_queue();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].kind, "net_unstable");
  EXPECT_EQ(q[0].code, "NET_UNSTABLE");
  EXPECT_EQ(q[0].agent_err, "gw_timeout");
  EXPECT_EQ(q[0].secs, 300u);
  EXPECT_EQ(q[0].timing, (std::map<std::string, std::int64_t>{{"drops", 3}}));
  EXPECT_EQ(q[0].seg, "");  // no route core: not localised
  n = diag.current_notice("w1");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->notice.proxy, q[0].tun);

  // More drops within the half hour: logged, but no new notice and no event.
  clk.advance(10s);
  drop("w1", "gw_timeout");
  clk.advance(10s);
  drop("w1", "gw_timeout");
  EXPECT_EQ(diag.current_notice("w1")->notice.count, 3u);
  EXPECT_EQ(count_logged({.level = "INFO", .text = "（gw_timeout）"}), 5u);
  EXPECT_EQ(count_logged({.level = "WARN", .text = "已提示用户"}), 1u);
  EXPECT_TRUE(announced().empty());
  EXPECT_EQ(load_queue().size(), 1u);
}

TEST_F(NetWatch, WindowAndMinutes) {
  struct Case {
    std::vector<int> at;  // seconds from the first drop
    std::optional<std::uint32_t> mins;
  };
  const Case cases[] = {
      {{0, 300, 600}, std::nullopt},  // the first is exactly 600 s old at the third: gone
      {{0, 300, 599}, 10},
      {{0, 10, 30}, 1},
      {{0, 0, 0}, 1},
      {{0, 1, 61}, 2},
  };
  int machine = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(++machine);
    int last = 0;
    for (int t : c.at) {
      clk.advance(std::chrono::seconds(t - last));
      last = t;
      drop(id, "route_alt");
    }
    auto n = diag.current_notice(id);
    ASSERT_EQ(n.has_value(), c.mins.has_value()) << id;
    if (n) {
      EXPECT_EQ(n->notice.mins, *c.mins) << id;
      EXPECT_EQ(n->notice.count, 3u) << id;
    }
  }
}

TEST_F(NetWatch, HalfHourLimitDismissalAndExpiry) {
  drop("w1", "relay");
  drop("w1", "relay");
  drop("w1", "relay");
  ASSERT_TRUE(diag.current_notice("w1"));
  diag.dismiss_unstable("w1");
  EXPECT_FALSE(diag.current_notice("w1"));

  // Three more drops, the last 1799 s after the notice: still too soon for another.
  clk.advance(1700s);
  drop("w1", "relay");
  clk.advance(50s);
  drop("w1", "relay");
  clk.advance(49s);
  drop("w1", "relay");
  EXPECT_FALSE(diag.current_notice("w1"));
  clk.advance(1s);
  drop("w1", "relay");  // 1800 s after the notice
  auto n = diag.current_notice("w1");
  ASSERT_TRUE(n);  // a new notice is shown again
  EXPECT_EQ(n->notice.count, 4u);
  EXPECT_EQ(n->notice.mins, 2u);
  EXPECT_EQ(count_logged({.level = "WARN", .text = "「壬」2 分钟内因为同一原因中断了 4 次：出口直连中转连不上（relay），已提示用户"}), 1u);

  clk.advance(899s);
  EXPECT_TRUE(diag.current_notice("w1"));
  clk.advance(1s);
  EXPECT_FALSE(diag.current_notice("w1"));  // expired: stored, not shown

  diag.dismiss_unstable("never-dropped");
  EXPECT_FALSE(diag.current_notice("never-dropped"));
}

TEST_F(NetWatch, WithDiagnosticsOffTheListShowsTheNoticeAlone) {
  ASSERT_TRUE(diag.set_enabled(false).has_value());
  for (int i = 0; i < 3; ++i) rt::block_on(diag.record_drop(&handle, "ghost", "vpn_down"));  // logged by id
  EXPECT_EQ(count_logged({.level = "INFO", .text = "「ghost」中断一次：VPN 断开（vpn_down）"}), 3u);
  ASSERT_TRUE(rt::wait_spawned(60s));
  EXPECT_EQ(announced(), (std::vector<std::string>{"\"ghost\""}));  // no localisation
  EXPECT_TRUE(load_queue().empty());

  clk.advance(120s);
  auto n = diag.current_notice("ghost");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->notice, (UnstableNotice{"vpn_down", "", "", 3, 1}));
  EXPECT_EQ(n->age_secs, 120);
  diag.dismiss_unstable("ghost");
  EXPECT_FALSE(diag.current_notice("ghost"));
}

TEST_F(NetWatch, TheRouteMonitorsDropsAndCountsArriveHere) {
  rt::block_on(diag.record_drop(&handle, "w1", "exit_unreachable"));
  EXPECT_EQ(count_logged({.level = "INFO", .text = "「壬」中断一次：虚拟机连不上出口（exit_unreachable）"}), 1u);
  // Up time alone waits for a whole minute; the drop writes it along.
  EXPECT_FALSE(diag.record_daily(DailyCounter::Up));
  EXPECT_FALSE(diag.record_daily(DailyCounter::Drop));
  EXPECT_EQ(read("daily.json"), R"({"day":"2026-03-01","ok":0,"fail":0,"drops":1,"up_sec":15})");
}

TEST(NetWatchReasons, TextsOfTheCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"relay", "出口直连中转连不上"},
      {"gw_unreachable", "本机网络不通"},
      {"route_airport", "机场探测不通"},
      {"singbox_failed", "虚拟机里的 VPN 程序出错"},
      {"config_incomplete", "VPN 配置不完整"},
      {"vpn_down", "VPN 断开"},
      {"GW_DNS", "VPN 断开"},  // codes are compared exactly
      {"", "VPN 断开"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(reason_text(code), text) << code;
}

}  // namespace
}  // namespace pexil::diag
