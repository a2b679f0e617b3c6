// The fault report. Its death tests fork: a process of their own, so that no thread of
// another test holds a lock (the log's, the allocator's) at the fork and hangs the child.
#include <signal.h>

#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../support/temp_dir.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/lib/lib.hpp"

namespace pexil::test {
namespace {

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
  // The file has the line once the sink hears of it.
  std::promise<void> logged;
  log::drop_sink();
  log::set_sink([&logged](const log::Entry& e) {
    if (e.msg.find("task fault") != std::string::npos) logged.set_value();
  });
  rt::start();
  rt::block_on([]() -> rt::Task<void> {
    rt::spawn([]() -> rt::Task<void> {
      throw std::runtime_error("task fault");
      co_return;
    }());
    co_return;
  }());
  logged.get_future().wait();
  log::drop_sink();
  EXPECT_NE(log_text(dir).find("ERROR app    程序内部错误（panic）：task fault"), std::string::npos);
  ::signal(SIGSEGV, SIG_DFL);
  std::set_terminate(nullptr);
}

}  // namespace
}  // namespace pexil::test
