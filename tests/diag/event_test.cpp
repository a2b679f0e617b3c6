// The event record: its JSON form (key order, omitted members), the strict reader, and
// the name cleaning used for adapter names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "pexil/base/json.hpp"
#include "pexil/base/version.hpp"
#include "pexil/diag/diag.hpp"
#include "../support/saved_env.hpp"

namespace pexil::diag {
namespace {

// Lists the top-level member names in the order the parsed value yields them. The expected lists
// below are not alphabetical, so the checks hold only while the JSON value keeps the order of the
// text.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> out;
  const auto v = json::Value::parse(text);
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(Event, NewEventWritesTheAlwaysMembersInOrder) {
  const auto e = new_event("net_check", "NET_CHECK");
  const auto text = e.serialize();
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"t", "kind", "code", "agent_err", "stage", "app", "os", "arch",
                                                     "image", "engine", "cpus", "tun", "bypass", "fwd_failed", "secs",
                                                     "timing"}));
  EXPECT_NE(text.find("\"timing\":{}"), std::string::npos) << text;
  EXPECT_EQ(text.find(' '), std::string::npos) << text;
  EXPECT_EQ(e.app, build::kVersion);
  EXPECT_EQ(e.arch, "x86_64");
  // 1'600'000'000 falls in September 2020, so a time left at zero or counted from process start
  // fails here.
  EXPECT_GT(e.t, 1'600'000'000);
}

// The event names the system it was made on and that computer's processors, as the kernel
// lists them; a list that cannot be read gives 0, not a guess.
TEST(Event, NewEventNamesThisComputer) {
  pexil::test::SavedEnv env{"PEXIL_HOST_ROOT"};
  const auto hosts = std::filesystem::path(PEXIL_SOURCE_DIR) / "tests/platform/hosts";
  // One process goes through all three trees and must get 16, 2 and 0, so the processor count has
  // to be read again for each event; a value cached from the first tree would fail on the second.
  for (const auto& [tree, cpus] : std::vector<std::pair<std::string, std::uint32_t>>{
           {"kvm-in-use", 16}, {"guest", 2}, {"no-such-computer", 0}}) {
    ::setenv("PEXIL_HOST_ROOT", (hosts / tree).c_str(), 1);
    const auto e = new_event("net_check", "NET_CHECK");
    EXPECT_EQ(e.os, "linux") << tree;
    EXPECT_EQ(e.cpus, cpus) << tree;
    EXPECT_NE(e.serialize().find(R"("os":"linux","arch":"x86_64")"), std::string::npos) << tree;
  }
}

TEST(Event, OptionalMembersStandInPlace) {
  auto e = new_event("net_check", "NET_CHECK");
  e.fake_ip = true;
  e.proxy_ports = {7890};
  // Given as tcp then dns but expected as dns then tcp: the hops are written sorted by name, not
  // in the order they were filled in.
  e.hops = {{"tcp", "refused"}, {"dns", "ok"}};
  const auto text = e.serialize();
  EXPECT_EQ(keys_of(text), (std::vector<std::string>{"t", "kind", "code", "agent_err", "stage", "app", "os", "arch",
                                                     "image", "engine", "cpus", "tun", "bypass", "fwd_failed",
                                                     "fake_ip", "proxy_ports", "hops", "secs", "timing"}));
  EXPECT_NE(text.find("\"fake_ip\":true,\"proxy_ports\":[7890],\"hops\":{\"dns\":\"ok\",\"tcp\":\"refused\"}"),
            std::string::npos)
      << text;
}

TEST(Event, ReadsBackEqual) {
  auto e = new_event("vpn_fail", "GATEWAY_UNREACHABLE");
  e.agent_err = "gateway_unreachable";
  e.stage = "check-gateway";
  e.image = "2.1";
  e.tun = "Wintun (1)";
  e.bypass = true;
  // 2^64 - 1, the largest unsigned 64-bit value; a reader going through a signed integer or a
  // double would lose it.
  e.fwd_failed = 18'446'744'073'709'551'615ull;
  e.fwd_errors = {{"refused", 3}, {"dns", 1}};
  e.gw_kind = "domain";
  e.proxy_app = "clash";
  e.sys_proxy = "local";
  e.fake_ip = true;
  e.proxy_ports = {7890, 65535};
  e.hops = {{"dns", "ok"}};
  e.stuck = "tcp";
  e.fwd_path = {{"bound", 2}};
  e.seg = "host";
  e.secs = 75;
  e.timing = {{"connect", 5000}, {"a", 0}};
  // Replaces the kind with text holding quotes, a line break and non-ASCII characters, so that
  // escaping is part of the round trip.
  e.kind = "引号\"与\n换行";
  auto back = Event::deserialize(e.serialize());
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(*back, e);
  auto other = e;
  // One map value goes from 0 to 1, which shows that equality looks inside the maps.
  other.timing["a"] = 1;
  EXPECT_FALSE(other == e);
}

TEST(Event, StrictReading) {
  const std::string base = R"("t":1,"kind":"k","code":"C","app":"1","os":"windows","arch":"x86_64")";
  struct Case {
    std::string text;
    bool reads;
  };
  // Unknown members are skipped even with nested values, and members not in `base` may be left
  // out. A null is not the same as an absent member, a number does not stand for a boolean, and
  // 65536 is one past the 16-bit port range.
  const std::vector<Case> cases{
      {"{" + base + "}", true},
      {"{" + base + ",\"extra\":[1,{}]}", true},
      {"{" + base + "}  \n", true},
      {R"({"t":1,"kind":"k","code":"C","os":"windows","arch":"x86_64"})", false},  // no app
      {"{" + base + ",\"cpus\":-1}", false},
      {"{" + base + ",\"secs\":-1}", false},
      {"{" + base + ",\"secs\":1.5}", false},
      {"{" + base + ",\"proxy_ports\":[65536]}", false},
      {"{" + base + ",\"tun\":null}", false},
      {"{" + base + ",\"bypass\":1}", false},
      {"{" + base + ",\"t\":2}", false},  // twice
      {"{" + base + "} x", false},
      {"{" + base + "}{}", false},
      {"[]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Event::deserialize(c.text).has_value(), c.reads) << c.text;
}

TEST(Event, SanitizeName) {
  struct Case {
    std::string in, out;
  };
  // The cut to 32 characters comes before the trim: five spaces and 30 letters are cut to 32, then
  // lose the spaces, leaving 27. Dropping a character does not collapse the spaces around it,
  // hence the two in "ab  cd".
  const std::vector<Case> cases{
      {"  ab \u00e9 cd  ", "ab  cd"},
      {std::string(40, 'x'), std::string(32, 'x')},
      {"     " + std::string(30, 'y'), std::string(27, 'y')},
      {"Meta (TUN)_2.0-x", "Meta (TUN)_2.0-x"},
      {"tun;rm -rf /\t\n", "tunrm -rf"},
      {"\u732b\u732b", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_name(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pexil::diag
