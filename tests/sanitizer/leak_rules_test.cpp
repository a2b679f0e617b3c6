// The sanitizer build's leak rules: a leak of ours fails the program; one inside a system
// library it does not own does not, whatever GL stack the machine has (software-only here,
// as on a machine without a GPU).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pexil/base/process.hpp"
#include "private_x.hpp"

namespace pexil {
namespace {

struct LeakCase {
  const char* what;
  std::vector<std::string> args;
  const char* finding;  // the report's summary line, or nullptr for a clean exit
};

TEST(LeakRules, OursFailForeignPass) {
  auto x = test::start_private_x();
  ASSERT_TRUE(x) << x.error().chain();
  const std::vector<LeakCase> cases = {
      {"our code", {"own"}, "SUMMARY: AddressSanitizer: 77 byte(s) leaked in 1 allocation(s)."},
      {"a library of ours that stays loaded", {"kept", FOREIGN_MODULE},
       "SUMMARY: AddressSanitizer: 91 byte(s) leaked in 1 allocation(s)."},
      {"a library unloaded before the check", {"unloaded", FOREIGN_MODULE}, nullptr},
      {"GTK's start-up on software GL", {"gtk"}, nullptr},
      // GTK's own allocations are let go, not ours made beside them.
      {"our code after GTK's start-up", {"gtk", "own"},
       "SUMMARY: AddressSanitizer: 77 byte(s) leaked in 1 allocation(s)."},
  };
  for (const auto& c : cases) {
    auto out = proc::run({.program = LEAK_PROBE,
                          .args = c.args,
                          .env_add = {{"DISPLAY", x->display},
                                      {"GDK_BACKEND", "x11"},
                                      {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                      // GL for every window: Mesa's set-up runs (and leaks)
                                      // on any machine that has Mesa, GPU or not.
                                      {"GDK_GL", "always"},
                                      {"ASAN_OPTIONS", "detect_leaks=1"}},
                          .env_remove = {"LSAN_OPTIONS", "WAYLAND_DISPLAY"},
                          .timeout = std::chrono::seconds(60)});
    ASSERT_TRUE(out) << c.what << ": " << out.error().chain();
    if (c.finding) {
      EXPECT_NE(out->exit_code, 0) << c.what;
      EXPECT_NE(out->err.find(c.finding), std::string::npos) << c.what << ":\n" << out->err;
    } else {
      EXPECT_EQ(out->exit_code, 0) << c.what << ":\n" << out->err;
    }
  }
  x->server.kill_tree();
  (void)x->server.wait();
}

}  // namespace
}  // namespace pexil
