// Report queries: error and exit-hop codes, the route code and last route test without a
// route core, and the forwarder path summary over the machine's three forwarders.
#include <gtest/gtest.h>

#include "diag_fixture.hpp"
#include "diag_internal.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/net/forward.hpp"
#include "support/forwarder.hpp"

namespace pexil::diag {
namespace {

// The table pins how a code is cut from an error text: the part before the first colon, trimmed
// and lowercased, so "Gateway_Unreachable: dial tcp" gives "gateway_unreachable". A space or digit
// inside it, nothing before the colon, or more than 32 characters gives an empty string, not a
// shortened code.
TEST(RouteCodes, ErrorCode) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Gateway_Unreachable: dial tcp", "gateway_unreachable"},
      {"  exit_unreachable  ", "exit_unreachable"},
      {"bad code: x", ""},
      {"code1: x", ""},
      {std::string(32, 'a'), std::string(32, 'a')},
      {std::string(33, 'a'), ""},
      {"", ""},
      {":x", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(error_code(in), out) << in;
}

TEST(RouteCodes, ExitCode) {
  struct Case {
    bool running;
    std::string vpn, last_error, out;
  };
  // A machine that is not running gives "vm_off" even when its state says "up", and a trimmed "up"
  // ignores a leftover error. "connecting" and "down" give way to the error codes shown, while
  // "failed" stays beside "singbox_failed". The state is matched with its case, so "Up" gives an
  // empty string, but the error is lowercased first.
  const std::vector<Case> cases{
      {false, "up", "", "vm_off"},
      {true, " up ", "exit_unreachable: x", "up"},
      {true, "connecting", "gateway_unreachable: x", "gateway_unreachable"},
      {true, "down", "EXIT_UNREACHABLE", "exit_unreachable"},
      {true, "failed", "singbox_failed", "failed"},
      {true, "connecting", "", "connecting"},
      {true, "Up", "", ""},
      {true, "", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_code(c.running, c.vpn, c.last_error), c.out) << c.vpn << c.last_error;
}

TEST(RouteCodes, FirstUpstream) {
  app::VmEntry vm;
  vm.gw_sni = "www.example.test";
  EXPECT_FALSE(first_upstream(vm));
  // Entries are tried in order and unusable ones passed over: no port, port 0, then a name where
  // the fourth has an IP address after the @. The fourth is the first to qualify, so 8443 is
  // returned; the server name comes from gw_sni, not from the entry.
  vm.fwd_upstreams = {"bad", "gw.example.test:0", "gw.example.test:443@gw2", "gw.example.test:8443@10.0.0.1",
                      "other.test:443"};
  EXPECT_EQ(first_upstream(vm), (FirstUpstream{"gw.example.test", "www.example.test", 8443}));
}

TEST(RouteCodes, RouteCodeAndStateOfACore) {
  auto core = [](std::string route, std::optional<std::string> error, std::optional<bool> ok,
                 std::optional<std::uint32_t> ms) {
    net::CoreStatus c;
    c.route = std::move(route);
    c.error = std::move(error);
    c.ok = ok;
    c.delay_ms = ms;
    return std::optional<net::CoreStatus>(c);
  };
  EXPECT_EQ(route_code_of(std::nullopt, true), "e2e");
  EXPECT_EQ(route_code_of(std::nullopt, false), "");
  // An error outranks the route name, even with ok set to true and a delay present.
  EXPECT_EQ(route_code_of(core("airport", "stopped", true, 5), true), "core_failed");
  EXPECT_EQ(route_code_of(core("airport", {}, {}, {}), false), "core_airport");
  EXPECT_EQ(route_code_of(core("exit-relay", {}, {}, {}), false), "core_relay");
  EXPECT_EQ(route_code_of(core("reality-alt", {}, {}, {}), false), "core_alt");
  EXPECT_EQ(route_code_of(core("reality", {}, {}, {}), false), "core_reality");
  EXPECT_EQ(route_code_of(core("", {}, {}, {}), false), "core_reality");

  auto rs = route_state_of(core("reality", {}, true, 120));
  EXPECT_TRUE(rs.tested && rs.passed);
  EXPECT_EQ(rs.delay_ms, 120);
  rs = route_state_of(core("reality", {}, false, 120));  // a delay only counts for a pass
  EXPECT_TRUE(rs.tested && !rs.passed && !rs.delay_ms);
  EXPECT_FALSE(route_state_of(core("reality", {}, {}, {})).tested);
  // The error also voids the test result: ok is true here, yet the route counts as untested.
  EXPECT_FALSE(route_state_of(core("reality", "exit code: 1", true, 3)).tested);
  EXPECT_FALSE(route_state_of(std::nullopt).tested);
}

class Routes : public test::DiagTest {
 protected:
  // Forwarder `key` (started when it does not run yet) with these path counts.
  void add(const std::string& key, std::uint64_t bound, std::uint64_t def, std::uint64_t proxy) {
    auto& forwarders = routes.net.forwarders();
    test::start_loopback_forwarder(forwarders, key, {9});
    auto st = rt::block_on(forwarders.state(key));
    ASSERT_TRUE(st);
    // The counts are overwritten, not added to, so a test can call this again for the same key and
    // know the exact totals.
    st->via_bound = bound;
    st->via_default = def;
    st->via_proxy = proxy;
  }
  std::map<std::string, std::uint64_t> paths(const std::string& id) {
    return rt::block_on(diag.route_paths(id));
  }
  app::AppState state;
};

TEST_F(Routes, PathSummaryOverTheThreeForwarders) {
  EXPECT_TRUE(paths("a1").empty());
  add("a1#alt", 0, 0, 0);
  EXPECT_TRUE(paths("a1").empty());  // an alt forwarder with nothing sent adds no key
  add("a1#alt", 1, 2, 0);
  EXPECT_EQ(paths("a1"), (std::map<std::string, std::uint64_t>{{"alt", 3}}));  // also without the main one
  add("a1", 0, 0, 2);
  add("a1#relay", 0, 5, 1);
  // The main forwarder adds its three keys even at zero, while alt and relay are each folded into
  // one sum: relay is 0 + 5 + 1 = 6.
  EXPECT_EQ(paths("a1"), (std::map<std::string, std::uint64_t>{
                             {"alt", 3}, {"bound", 0}, {"default", 0}, {"proxy", 2}, {"relay", 6}}));
  EXPECT_EQ(route_summary_text(paths("a1")), "alt=3 bound=0 default=0 proxy=2 relay=6");
  EXPECT_EQ(route_summary_text(paths("zz")), "-");
}

TEST_F(Routes, WithoutRouteCore) {
  app::State st;
  app::VmEntry e2e, plain;
  e2e.id = "e1";
  e2e.fwd_ready = true;
  plain.id = "p1";
  st.vms = {e2e, plain};
  ASSERT_TRUE(test::put_state(data.store(), st).has_value());
  // With no core to ask, fwd_ready alone separates the two machines; an unknown id gives the same
  // empty code as a machine without it.
  EXPECT_EQ(rt::block_on(diag.route_code("e1")), "e2e");
  EXPECT_EQ(rt::block_on(diag.route_code("p1")), "");
  EXPECT_EQ(rt::block_on(diag.route_code("unknown")), "");
  const auto rs = rt::block_on(diag.route_state("e1"));
  EXPECT_FALSE(rs.tested);
  EXPECT_FALSE(rs.delay_ms);
  EXPECT_EQ(rt::block_on(diag.probe_segment("e1")), "");
}

TEST(Segments, Texts) {
  EXPECT_EQ(failure_segment("host"), "本机到入口不通");
  EXPECT_EQ(failure_segment("recovered"), "补测时已恢复（短暂中断）");
  // Segment names are matched with their case, and one that does not match gets the fallback text.
  EXPECT_EQ(failure_segment("HOST"), "未知");
}

}  // namespace
}  // namespace pexil::diag
