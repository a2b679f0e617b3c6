// At exit the client ends the proxy cores it started, and no other process of the core's name.
#include <gtest/gtest.h>

#include "../support/child_watch.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/state.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/process.hpp"

namespace pexil::test {
namespace {

TEST(OwnCores, EndsTheCoresThisClientStartedOnly) {
  DataDir dir;
  const auto named = dir.path() / "named" / "pexil-core";
  std::filesystem::create_directories(named.parent_path());
  std::filesystem::create_symlink(*proc::which("sleep"), named);
  auto mine = long_child(named), foreign = long_child(named);
  ASSERT_TRUE(platform::ProcessLedger(app::core_ledger_path()).add(static_cast<std::uint32_t>(mine.pid())));
  net::end_own_cores();
  EXPECT_TRUE(ends_killed(mine));
  EXPECT_TRUE(untouched(foreign));
  end_child(foreign);
}

}  // namespace
}  // namespace pexil::test
