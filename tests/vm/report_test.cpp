/*
 * Checks how the text an agent leaves in a machine's guest properties is reduced to short, bounded
 * values. The first tests feed the parsing functions directly with edge cases. The last one writes
 * raw properties into the simulated VirtualBox and reads them back through read_agent_report,
 * which applies the same reductions together and combines them with the machine's running state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/report.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::vm {
namespace {

// A token is name=value. The name has 1 to 16 characters, here lowercase letters, digits, "_" or
// "-"; the value is a whole number from 0 to 3600000, with an optional "+". Anything left over,
// such as "ms" or a second "=", rejects the token.
TEST(Timing, Tokens) {
  struct Case {
    std::string piece;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases{{"boot=1200", 1200},       {"a=0", 0},
                                {"a=3600000", 3600000},    {"a=3600001", std::nullopt},
                                {"a=-1", std::nullopt},    {"a=+15", 15},
                                {"a=+", std::nullopt},     {"a=-", std::nullopt},
                                {"a=", std::nullopt},      {"=5", std::nullopt},
                                {"A=5", std::nullopt},     {"a.b=5", std::nullopt},
                                {"a=5ms", std::nullopt},   {"a=1=2", std::nullopt},
                                {"x_y-9=7", 7},            {std::string(16, 'n') + "=1", 1},
                                {std::string(17, 'n') + "=1", std::nullopt}};
  for (const auto& c : cases) {
    auto t = parse_timing_token(c.piece);
    if (c.want) {
      ASSERT_TRUE(t) << c.piece;
      EXPECT_EQ(t->second, *c.want) << c.piece;
    } else {
      EXPECT_FALSE(t) << c.piece;
    }
  }
}

TEST(Timing, FirstSixteenSortedLaterDuplicateWins) {
  std::string text;
  // Names run from t19 down to t0, split by the ideographic space U+3000. The first sixteen in
  // text order are t19 to t4, so t3 is left out, and t10 comes first because the map sorts names
  // as strings.
  for (int i = 19; i >= 0; --i) text += "t" + std::to_string(i) + "=" + std::to_string(i) + "\u3000";
  auto m = parse_timing(text + "bad t19=99");
  ASSERT_EQ(m.size(), 16u);
  EXPECT_EQ(m.begin()->first, "t10");
  EXPECT_FALSE(m.contains("t3"));
  EXPECT_EQ(parse_timing("a=1 b=x a=2"), (std::map<std::string, std::int64_t>{{"a", 2}}));
}

TEST(AgentReport, Reductions) {
  // The code is the part before the colon, lowercased. A space in it or a length of 33 gives an
  // empty result instead of a shortened code.
  EXPECT_EQ(agent_error_code("EXIT_UNREACHABLE: no reply"), "exit_unreachable");
  EXPECT_EQ(agent_error_code("bad code:x"), "");
  EXPECT_EQ(agent_error_code(""), "");
  EXPECT_EQ(agent_error_code(std::string(33, 'a')), "");
  // Unlike the error code, a stage is not lowercased: capitals, spaces and digits are dropped, so
  // "Check" becomes "heck". The rest is cut to 24 characters.
  EXPECT_EQ(clean_stage("Check Exit-2 now"), "heckxit-now");
  EXPECT_EQ(clean_stage(std::string(30, 'a')), std::string(24, 'a'));
  EXPECT_EQ(clean_image("PEXIL OS (1.4.2+b7)"), "PEXILOS1.4.2+b7");
  EXPECT_EQ(clean_image(std::string(40, '1')).size(), 32u);
  // A machine that is off wins over whatever the agent last wrote, and "up" wins over an old
  // error.
  EXPECT_EQ(exit_code(false, "up", ""), "vm_off");
  EXPECT_EQ(exit_code(true, "up", "exit_unreachable"), "up");
  EXPECT_EQ(exit_code(true, "failed", "GATEWAY_UNREACHABLE:x"), "gateway_unreachable");
  EXPECT_EQ(exit_code(true, "down", "singbox_failed"), "failed");
  EXPECT_EQ(exit_code(true, "connecting", "-"), "connecting");
  EXPECT_EQ(exit_code(true, "", ""), "");
}

class ReportSim : public test::SimTest {};

TEST_F(ReportSim, ReadsTheAgentsFailure) {
  const std::string vm = "PEXIL-r";
  test::ctl({"add-machine", vm, "--state", "running"});
  test::ctl({"set-prop", vm, "/pexil/status/last_error", "Gateway_Unreachable:dial"});
  test::ctl({"set-prop", vm, "/pexil/status/stage", "check-gateway"});
  // Bad tokens are skipped one by one, so connect survives beside "junk" and the negative total.
  test::ctl({"set-prop", vm, "/pexil/status/timing", "connect=5000 junk total=-3"});
  test::ctl({"set-prop", vm, "/pexil/status/image_version", "2.1 (beta)"});
  test::ctl({"set-prop", vm, "/pexil/status/vpn", "failed"});
  virtualbox::Hypervisor vbox;
  auto r = rt::block_on(read_agent_report(vbox, vm));
  EXPECT_EQ(r.agent_err, "gateway_unreachable");
  EXPECT_EQ(r.stage, "check-gateway");
  EXPECT_EQ(r.timing, (std::map<std::string, std::int64_t>{{"connect", 5000}}));
  EXPECT_EQ(r.image, "2.1beta");
  EXPECT_TRUE(r.running);
  EXPECT_EQ(r.exit, "gateway_unreachable");
  // A machine VirtualBox no longer has reads as off, with nothing from the agent.
  auto gone = rt::block_on(read_agent_report(vbox, "PEXIL-gone"));
  EXPECT_EQ(gone.exit, "vm_off");
  EXPECT_TRUE(gone.timing.empty());
}

}  // namespace
}  // namespace pexil::vm
