// The command table with every body this build registers, and the names that still answer
// "NOT_BUILT|<command>".
#include <chrono>
#include <future>
#include <iostream>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/lib/root.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::test {
namespace {

TEST(BuiltCommands, TheTableHoldsEveryCommandOnceAndTheRestSayNotBuilt) {
  test::DataDir dir;
  rt::start();
  static test::FakeHandle app;  // the route resumption keeps it
  static lib::Root root(app);     // refuses a built name still listed as not built
  const auto table = dispatch::command_table(root.registry());
  // The page's whole command set: what is built and what is listed as not built yet.
  EXPECT_EQ(table.size(), 109u);
  for (std::size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1]->name, table[i]->name);
  for (auto name : {"get_logs", "install_id", "cancel_task", "close_action", "set_close_action", "hide_to_tray",
                    "quit_app"})
    EXPECT_NE(root.registry().find(name), nullptr) << name;

  std::cout << dispatch::not_built_names().size() << " of " << table.size() << " commands not built yet:\n";
  for (auto name : dispatch::not_built_names()) {
    std::cout << "  " << name << "\n";
    std::promise<std::pair<bool, json::Value>> p;
    auto f = p.get_future();
    root.invoke({std::string(name), json::Value::object(), [&](bool ok, json::Value v) { p.set_value({ok, v}); }});
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [ok, v] = f.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, json::Value("NOT_BUILT|" + std::string(name)));
  }
}

}  // namespace
}  // namespace pexil::test
