/*
 * Checks two start-up helpers: the removal of the client's own proxy address from the environment,
 * and the recognition and checking of the tun helper's command line. Both run tables of inputs
 * with the expected outcome.
 */
#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/lib/lib.hpp"

namespace pexil::test {
namespace {

// Port 0 stands for 7899: that address goes with port 0 but stays with 7900. Trailing slashes are
// ignored; otherwise the text must match exactly, so another case, "localhost" or a blank at
// either end keeps the variable.
TEST(ProxyVariables, OnlyTheClientsOwnAddressIsRemoved) {
  struct Case {
    std::string var, value;
    std::uint16_t port;
    bool removed;
  } cases[] = {
      {"HTTP_PROXY", "http://127.0.0.1:7899/", 0, true},
      {"HTTP_PROXY", "http://127.0.0.1:7899", 7900, false},
      {"HTTP_PROXY", "HTTP://127.0.0.1:7899", 0, false},
      {"HTTP_PROXY", "http://localhost:7899", 0, false},
      {"https_proxy", "http://127.0.0.1:7899///", 0, true},
      {"ALL_PROXY", "http://127.0.0.1:7900", 7900, true},
      {"all_proxy", " http://127.0.0.1:7899", 0, false},
      {"http_proxy", "http://127.0.0.1:7899/ ", 0, false},
      {"HTTPS_PROXY", "\xff\xfe", 0, false},
  };
  for (const auto& c : cases) {
    // Leaves only this row's variable set. NO_PROXY holds the client's address too, yet must
    // survive.
    for (auto n : lib::kProxyVars) ::unsetenv(std::string(n).c_str());
    ::setenv(c.var.c_str(), c.value.c_str(), 1);
    ::setenv("NO_PROXY", "http://127.0.0.1:7899", 1);
    lib::clean_own_proxy_env(c.port);
    EXPECT_EQ(std::getenv(c.var.c_str()) == nullptr, c.removed) << c.var << "=" << c.value;
    EXPECT_NE(std::getenv("NO_PROXY"), nullptr);
  }
  for (auto n : lib::kProxyVars) ::unsetenv(std::string(n).c_str());
  ::unsetenv("NO_PROXY");
}

// The switch counts only directly after the program name and in this exact case.
TEST(TunHelper, SwitchAndArgumentChecks) {
  EXPECT_TRUE(lib::is_tun_helper({"pexil", "--tun-helper"}));
  EXPECT_FALSE(lib::is_tun_helper({"pexil", "--TUN-HELPER", "1", "t", "/c"}));
  EXPECT_FALSE(lib::is_tun_helper({"pexil", "--after-update", "--tun-helper", "1", "t", "/c"}));
  EXPECT_FALSE(lib::is_tun_helper({"pexil"}));

  test::DataDir dir;
  auto core = dir.path() / "pexil-core";
  std::ofstream(core) << "x";
  auto wrong_case = dir.path() / "PEXIL-core";
  std::ofstream(wrong_case) << "x";
  // Code 2 is for missing arguments or a bad port, 1 for a core path that is refused: relative,
  // wrongly cased or missing.
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"pexil", "--tun-helper"}, 2},
      {{"pexil", "--tun-helper", "7000", "tok"}, 2},
      {{"pexil", "--tun-helper", "-1", "tok", core}, 2},
      {{"pexil", "--tun-helper", "70000", "tok", core}, 2},
      {{"pexil", "--tun-helper", "7a", "tok", core}, 2},
      {{"pexil", "--tun-helper", "+", "tok", core}, 2},
      {{"pexil", "--tun-helper", "", "tok", core}, 2},
      {{"pexil", "--tun-helper", "+7000", "tok", "pexil-core"}, 1},
      {{"pexil", "--tun-helper", "7000", "tok", wrong_case}, 1},
      {{"pexil", "--tun-helper", "7000", "tok", (dir.path() / "missing" / "pexil-core").string()}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::run_tun_helper(c.args), c.code) << ::testing::PrintToString(c.args);
  EXPECT_EQ(lib::parse_helper_port("+7000"), 7000);
  EXPECT_EQ(lib::parse_helper_port("0"), 0);
  EXPECT_EQ(lib::parse_helper_port("65535"), 65535);
  // Leading zeros do not count towards overflow, so the number of digits cannot decide; the value
  // must fit 0 to 65535.
  EXPECT_EQ(lib::parse_helper_port("000000000000000000080"), 80);
  EXPECT_EQ(lib::parse_helper_port("65536"), std::nullopt);
  EXPECT_TRUE(lib::core_path_ok(core.string()));
}

}  // namespace
}  // namespace pexil::test
