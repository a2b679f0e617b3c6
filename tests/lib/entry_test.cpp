#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/fs.hpp"

namespace pexil::test {
namespace {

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
  EXPECT_EQ(lib::parse_helper_port("000000000000000000080"), 80);
  EXPECT_EQ(lib::parse_helper_port("65536"), std::nullopt);
  EXPECT_TRUE(lib::core_path_ok(core.string()));
}

std::string log_text(const test::DataDir& dir) {
  return pexil::fs::read_file(dir.path() / "logs" / "pexil.log").value_or("");
}

TEST(PanicHook, AnEscapingExceptionIsLoggedThenTheStandardReportFollows) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must log into this test's folder
  test::DataDir dir;
  EXPECT_DEATH(
      {
        lib::install_panic_hook();
        std::thread([] { throw std::runtime_error("boom"); }).join();
      },
      "boom");
  auto text = log_text(dir);
  EXPECT_NE(text.find("ERROR app    程序内部错误（panic）：terminate called after throwing an instance of "
                      "'std::runtime_error': boom"),
            std::string::npos)
      << text;
}

TEST(PanicHook, AFatalSignalIsLogged) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must log into this test's folder
  test::DataDir dir;
  EXPECT_DEATH(
      {
        lib::install_panic_hook();
        ::raise(SIGSEGV);
      },
      "");
  EXPECT_NE(log_text(dir).find("程序内部错误（panic）：signal 11 (SIGSEGV)"), std::string::npos) << log_text(dir);
}

// The report may take no lock: a fault while another thread is inside a log call (here held
// in the page's sink) must still be written and end the process by the signal (the child
// would hang otherwise; the test's own time limit bounds the wait for it).
TEST(PanicHook, AFatalSignalIsReportedWhileAnotherThreadHoldsTheLog) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must log into this test's folder
  test::DataDir dir;
  EXPECT_EXIT(
      {
        lib::install_panic_hook();
        std::promise<void> held;
        log::drop_sink();
        log::set_sink([&held](const log::Entry&) {
          held.set_value();
          for (;;) ::pause();
        });
        std::thread([] { log::info("app", "never ends"); }).detach();
        held.get_future().wait();
        ::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "程序内部错误（panic）：signal 11 \\(SIGSEGV\\)");
  const auto text = log_text(dir);
  const auto at = text.find(" ERROR app    程序内部错误（panic）：signal 11 (SIGSEGV) at address 0x");
  ASSERT_NE(at, std::string::npos) << text;
  // A whole line of its own, with the date and time in front, as every log line has.
  const auto begin = text.rfind('\n', at) + 1;
  const auto end = text.find('\n', at);
  ASSERT_NE(end, std::string::npos) << text;
  const auto line = text.substr(begin, end - begin);
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[13], ':');
}

TEST(PanicHook, AFaultingTaskIsLoggedAndTheRestGoesOn) {
  test::DataDir dir;
  lib::install_panic_hook();
  rt::start();
  rt::block_on([]() -> rt::Task<void> {
    rt::spawn([]() -> rt::Task<void> {
      throw std::runtime_error("task fault");
      co_return;
    }());
    co_return;
  }());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (log_text(dir).find("task fault") == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_NE(log_text(dir).find("ERROR app    程序内部错误（panic）：task fault"), std::string::npos);
  ::signal(SIGSEGV, SIG_DFL);
  std::set_terminate(nullptr);
}

}  // namespace
}  // namespace pexil::test
