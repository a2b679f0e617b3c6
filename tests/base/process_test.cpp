#include <gtest/gtest.h>

#include <chrono>

#include "pexil/base/process.hpp"

using namespace pexil;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputExitCodeStdinAndEnvironment) {
  proc::Spec s{.program = "sh",
               .args = {"-c", "read x; echo \"$x-$EXTRA\"; echo err >&2; exit 3"},
               .stdin_data = "in",
               .env_add = {{"EXTRA", "e"}}};
  auto r = proc::run(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "in-e\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->exit_code, 3);
}

TEST(Process, MissingProgramFailsWithSystemText) {
  auto r = proc::run({.program = "definitely-not-a-program-pexil"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "No such file or directory (os error 2)");
}

TEST(Process, TimeLimitKillsTheWholeTree) {
  auto t0 = std::chrono::steady_clock::now();
  // The grandchild keeps stdout open; the limit must still end everything.
  auto r = proc::run({.program = "sh", .args = {"-c", "sleep 30 & sleep 30"}, .timeout = 300ms});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}
