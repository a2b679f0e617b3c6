/*
 * Checks the host side of the key and value exchange with a guest machine over VirtualBox guest
 * properties. The first group feeds plain strings to the codec and the parsers, which have to cope
 * with whatever text a guest writes. The GuestSim group runs the calls against a simulated
 * VBoxManage and looks at the recorded command lines and the simulator's store. The full path is
 * to clear old status, start the machine, read its status, then deliver the network keys with the
 * ready key last. Tests that count commands empty the call log just before the step they measure.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pexil/base/runtime.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/guest.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::vm {
namespace {

using test::ctl;

TEST(Base64, EncodesAndDecodesStrictly) {
  struct Case {
    std::string plain, coded;
  };
  // The rows cover one, two and no padding characters, multi-byte text and bytes that are not
  // UTF-8. For "f" (0x66) the bits split into 011001 and 10 plus four zero bits, which are Z and
  // g, then two padding signs.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foob", "Zm9vYg=="}, {"登录", "55m75b2V"}, {"\xff\xfe", "//4="}}) {
    EXPECT_EQ(base64_encode(c.plain), c.coded);
    EXPECT_EQ(base64_decode(c.coded), c.plain);
  }
  // Decoding accepts just the canonical form. "Zh==" differs from "Zg==" in the spare low bits,
  // which must be zero, and "Zg==Zg==" has padding in the middle.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm-v", "Zg==Zg==", "Zh==", "=Zg="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(GuestValues, AgentAndVpnStates) {
  // Surrounding white space is trimmed but case counts, so "READY" becomes unknown instead of
  // ready.
  EXPECT_EQ(parse_agent_state("ready"), AgentState::ready);
  EXPECT_EQ(parse_agent_state(" waiting\n"), AgentState::waiting);
  EXPECT_EQ(parse_agent_state(""), AgentState::none);
  EXPECT_EQ(parse_agent_state("READY"), AgentState::unknown);
  EXPECT_EQ(parse_vpn_state("up"), VpnState::up);
  EXPECT_EQ(parse_vpn_state("failed"), VpnState::failed);
  EXPECT_EQ(parse_vpn_state("down"), VpnState::down);
  EXPECT_EQ(parse_vpn_state("connecting"), VpnState::connecting);
  // The whole value has to match a known word; starting with "up" is not enough.
  EXPECT_EQ(parse_vpn_state("up; rm -rf /"), VpnState::unknown);
}

TEST(GuestValues, CapsKeepKnownTokensAndListTheRest) {
  // Items are split at commas and trimmed, and the empty item between two commas is dropped. The
  // control byte after "laser" comes back as a question mark, so the unknown name can be shown.
  auto c = parse_caps(" fit-window , ss-aead,,laser\x01,host-core");
  EXPECT_TRUE(c.fit_window);
  EXPECT_TRUE(c.ss_aead);
  EXPECT_TRUE(c.host_core);
  EXPECT_EQ(c.unknown, (std::vector<std::string>{"laser?"}));
  EXPECT_FALSE(parse_caps("fit-windows").fit_window);
}

TEST(GuestValues, StagesAreWordsAndUnknownOnesAreReported) {
  auto s = parse_stage("check-exit");
  EXPECT_EQ(s.word, "check-exit");
  EXPECT_TRUE(s.known);
  s = parse_stage("warp-drive");
  EXPECT_EQ(s.word, "warp-drive");
  EXPECT_FALSE(s.known);
  // Text that does not have the form of a stage word leaves word empty, while shown still carries
  // it for display.
  s = parse_stage("../../etc/passwd");
  EXPECT_EQ(s.word, "");
  EXPECT_FALSE(s.known);
  EXPECT_EQ(s.shown, "../../etc/passwd");
  // The input is over 100 bytes long; shown is cut to 32 and the escape byte is gone, so it cannot
  // drive a terminal.
  s = parse_stage("x\x1b[2J" + std::string(100, 'a'));
  EXPECT_EQ(s.word, "");
  EXPECT_EQ(s.shown.size(), 32u);
  EXPECT_EQ(s.shown.find('\x1b'), std::string::npos);
}

TEST(GuestValues, LastError) {
  auto e = parse_last_error("gateway_unreachable: dial tcp timeout");
  EXPECT_TRUE(e.present);
  EXPECT_EQ(e.code, "gateway_unreachable");
  EXPECT_EQ(e.detail, "dial tcp timeout");
  EXPECT_FALSE(parse_last_error("-").present);
  EXPECT_FALSE(parse_last_error("").present);
  // A code containing a space is rejected, yet the error still counts as present.
  e = parse_last_error("bad code:x");
  EXPECT_TRUE(e.present);
  EXPECT_EQ(e.code, "");
}

TEST(GuestValues, StatusBoundsAndKeys) {
  // The limit is inclusive: kMaxStatusBytes passes and one byte more fails.
  EXPECT_TRUE(accept_status_value(std::string(kMaxStatusBytes, 'a')));
  EXPECT_FALSE(accept_status_value(std::string(kMaxStatusBytes + 1, 'a')));
  // 0xC3 opens a two-byte UTF-8 sequence that has no second byte here.
  EXPECT_FALSE(accept_status_value("\xc3"));
  EXPECT_EQ(status_key("last_error"), "/pexil/status/last_error");
  // A name with path parts gets no key, so a status read cannot reach into the net keys.
  EXPECT_FALSE(status_key("../net/ready"));
  EXPECT_FALSE(status_key(""));
}

TEST(GuestValues, RedactSecretInEveryLink) {
  // The secret sits in both the outer message and its cause; chain() joins the two, so masking one
  // link would still leak it.
  Error e("outer 1234-secret", Error("VBoxManage guestproperty 失败：bad value '1234-secret'"));
  auto r = redact_secret(e, "1234-secret");
  EXPECT_EQ(r.chain().find("1234-secret"), std::string::npos);
  EXPECT_NE(r.chain().find("bad value '******'"), std::string::npos);
}

class GuestSim : public test::SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ctl({"add-machine", vm});
  }
  virtualbox::Hypervisor vbox;
  std::string vm = "PEXIL-机器";
};

TEST_F(GuestSim, ClearAndDeliverWithExactArguments) {
  ctl({"set-prop", vm, "/pexil/status/agent", "ready"});
  ctl({"set-prop", vm, "/pexil/status/sso_auto", "1"});
  test::clear_calls();
  rt::block_on(clear_before_start(vbox, vm));
  auto calls = test::vbox_calls();
  // Ten keys are unset, agent first and sso_done last. sso_auto is not among them and keeps its
  // value below.
  ASSERT_EQ(calls.size(), 10u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"guestproperty", "unset", vm, "/pexil/status/agent"}));
  EXPECT_EQ(calls[9], (std::vector<std::string>{"guestproperty", "unset", vm, "/pexil/ctl/sso_done"}));
  EXPECT_EQ(rt::block_on(vbox.guest_property(vm, "/pexil/status/agent")), std::nullopt);
  EXPECT_EQ(rt::block_on(vbox.guest_property(vm, "/pexil/status/sso_auto")), "1");

  test::clear_calls();
  auto st = rt::block_on(deliver(vbox, vm, {{"/pexil/net/host", "10.0.2.2"}, {"/pexil/net/port", "40000"}}));
  ASSERT_TRUE(st) << st.error().chain();
  calls = test::vbox_calls();
  // Two entries give three writes, because deliver adds the ready key itself. It goes last, so a
  // guest that sees it finds the other keys in place.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"guestproperty", "set", vm, "/pexil/net/host", "10.0.2.2", "--flags",
                                                "TRANSIENT"}));
  EXPECT_EQ(calls[2][3], "/pexil/net/ready");
  auto store = test::sim_store();
  EXPECT_EQ((*test::sim_machine(store, vm))["guest_properties"]["/pexil/net/ready"]["flags"], "TRANSIENT");
}

TEST_F(GuestSim, AFailedSecretWriteStopsTheDeliveryWithoutTheSecret) {
  const std::string secret = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  // The star stands for the machine name, and the injected message repeats the secret the way a
  // real tool might.
  test::add_fault({{"args", {"guestproperty", "set", "*", "/pexil/net/uuid"}},
                   {"exit", 1},
                   {"stderr", "VBoxManage: error: cannot set value '" + secret + "'"}});
  test::clear_calls();
  auto st = rt::block_on(deliver(vbox, vm, {{"/pexil/net/host", "h"}, {"/pexil/net/uuid", secret}, {"/pexil/net/port", "1"}}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().chain().find(secret), std::string::npos) << st.error().chain();
  EXPECT_NE(st.error().chain().find("cannot set value"), std::string::npos);
  EXPECT_EQ(test::vbox_calls().size(), 2u);  // nothing after the failure, no ready
  // A non-secret key's failure comes back unchanged.
  test::add_fault({{"args", {"guestproperty", "set", "*", "/pexil/net/sni"}}, {"exit", 1}, {"stderr", "sni.example"}});
  st = rt::block_on(set_transient_property(vbox, vm, "/pexil/net/sni", "sni.example"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().chain().find("sni.example"), std::string::npos);
}

TEST_F(GuestSim, StatusReadsAreBoundedAndNeverFail) {
  ctl({"set-prop", vm, "/pexil/status/stage", "check-exit"});
  // One byte over the limit: the single read yields empty text and the enumeration below leaves
  // the key out.
  ctl({"set-prop", vm, "/pexil/status/timing", std::string(kMaxStatusBytes + 1, '1')});
  EXPECT_EQ(rt::block_on(read_guest_status(vbox, vm, "stage")), "check-exit");
  EXPECT_EQ(rt::block_on(read_guest_status(vbox, vm, "timing")), "");
  EXPECT_EQ(rt::block_on(read_guest_status(vbox, vm, "vpn")), "");
  EXPECT_EQ(rt::block_on(read_guest_status(vbox, "no-such-machine", "stage")), "");
  auto all = rt::block_on(enumerate_status(vbox, vm));
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"/pexil/status/stage", "check-exit"}}));
}

TEST_F(GuestSim, DeliveryToTheSimulatedAgent) {
  ctl({"set-behaviour", vm, "agent", R"({"scenario":"ready","caps":"fit-window"})"});
  // Clearing has to come before the start, since afterwards it would wipe the agent state the
  // guest has just published.
  rt::block_on(clear_before_start(vbox, vm));
  ASSERT_TRUE(rt::block_on(vbox.start(vm, false)));
  EXPECT_EQ(parse_agent_state(rt::block_on(read_guest_status(vbox, vm, "agent"))), AgentState::ready);
  EXPECT_TRUE(parse_caps(rt::block_on(read_guest_status(vbox, vm, "caps"))).fit_window);
  const std::string sso = "https://sso.example/登录?x=1";
  ASSERT_TRUE(rt::block_on(deliver(vbox, vm, {{"/pexil/net/host", "10.0.2.2"}, {"/pexil/net/sso_url", base64_encode(sso)}})));
  // The started agent has taken the ready key away; in the earlier delivery test, with no agent
  // set up, it stayed in the store.
  EXPECT_EQ(rt::block_on(vbox.guest_property(vm, "/pexil/net/ready")), std::nullopt);
  EXPECT_EQ(parse_vpn_state(rt::block_on(read_guest_status(vbox, vm, "vpn"))), VpnState::up);
  auto store = test::sim_store();
  const auto& b = (*test::sim_machine(store, vm))["behaviour"];
  EXPECT_EQ(b["agent_decoded"]["/pexil/net/sso_url"], sso);
  EXPECT_EQ(b["agent_config"]["/pexil/net/host"], "10.0.2.2");
}

}  // namespace
}  // namespace pexil::vm
