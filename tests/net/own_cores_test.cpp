// At exit the client ends the proxy cores it started, and no other process of the core's name;
// a core it ended so is not started again, and no start made meanwhile leaves one behind.
#include <gtest/gtest.h>

#include "../support/child_watch.hpp"
#include "../support/log_match.hpp"
#include "../support/temp_dir.hpp"
#include "net_fixtures.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/net/core_record.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/net/hostcore.hpp"
#include "pexil/platform/process.hpp"

namespace pexil::test {
namespace {

const std::filesystem::path kCore = std::filesystem::path(PEXIL_SOURCE_DIR) / "sim/bin/pexil-core";

bool ledger_empty() {
  auto text = fs::read_file(app::core_ledger_path());
  return !text || text->empty();
}

TEST(OwnCores, EndsTheCoresThisClientStartedOnlyAndStartsNoneAfter) {
  DataDir dir;
  const auto named = dir.path() / "named" / "pexil-core";
  std::filesystem::create_directories(named.parent_path());
  std::filesystem::create_symlink(*proc::which("sleep"), named);
  auto mine = long_child(named), foreign = long_child(named);
  ASSERT_TRUE(platform::ProcessLedger(app::core_ledger_path()).add(static_cast<std::uint32_t>(mine.pid())));

  // A machine's route core under its supervisor, which restarts a core that ends by itself.
  EchoServer fwd;
  net::OwnCores own;
  net::Forwarders forwarders{net::Adapter(), net::LocalProxy()};
  net::Cores cores{forwarders, own};
  auto started = rt::block_on(cores.start("vm1", kCore, core_params("11111111-2222-4333-8444-555555555555", fwd.port())));
  ASSERT_TRUE(started) << started.error().chain();
  auto rec = rt::block_on(cores.record("vm1"));
  ASSERT_TRUE(rec && rec->alive());

  own.end_all();
  EXPECT_TRUE(ends_killed(mine));
  EXPECT_TRUE(untouched(foreign));
  end_child(foreign);

  // The supervisor ends with its core instead of starting another one.
  EXPECT_TRUE(settle([&] { return !rec->alive(); })) << "the supervisor still runs after the client ended its core";
  EXPECT_FALSE(logged({.text = "内核意外退出"}));
  EXPECT_TRUE(ledger_empty()) << *fs::read_file(app::core_ledger_path());

  // A start that comes after (a resumption still under way) ends its core and records none.
  const net::CoreController ctl{free_port(), "s"};
  auto late = rt::block_on(net::spawn_core(own, kCore, ctl, net::build_vm_core_config(core_params("x", fwd.port()), ctl)));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().chain(), "客户端正在退出，不再启动内核");
  EXPECT_TRUE(ledger_empty()) << *fs::read_file(app::core_ledger_path());
  rt::block_on(cores.stop_all());
}

}  // namespace
}  // namespace pexil::test
