// Runs every command of the table through the dispatcher with the bodies this build
// registers, and lists those that still answer "NOT_BUILT|<command>".
#include <chrono>
#include <future>
#include <iostream>
#include <set>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/cmd/registry.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/ui/dispatch.hpp"

namespace pexil::test {
namespace {

TEST(BuiltCommands, ApplicationCoreCommandsAreBuiltTheRestSayNotBuilt) {
  test::DataDir dir;
  rt::start();
  static test::FakeHandle app;  // the route resumption keeps it
  lib::register_all_commands(app);
  auto unbuilt = ui::unbuilt_commands();
  std::set<std::string_view> missing(unbuilt.begin(), unbuilt.end());
  for (auto name : {"get_logs", "install_id", "cancel_task", "close_action", "set_close_action", "hide_to_tray",
                    "quit_app"})
    EXPECT_FALSE(missing.count(name)) << name;

  AppState state;
  std::cout << unbuilt.size() << " of " << ui::command_table().size() << " commands not built yet:\n";
  for (const auto* entry = ui::command_table().data(); entry != ui::command_table().data() + ui::command_table().size();
       ++entry) {
    if (!missing.count(entry->name)) continue;
    std::cout << "  " << entry->owner << ": " << entry->name << "\n";
    // Arguments that satisfy the table, so the refusal is the missing body's.
    json::Value args = json::Value::object();
    for (const auto& a : entry->args()) {
      switch (a.type) {
        case ui::ArgType::String: args[std::string(a.key)] = "x"; break;
        case ui::ArgType::Boolean: args[std::string(a.key)] = false; break;
        case ui::ArgType::U16:
        case ui::ArgType::U32:
        case ui::ArgType::U64: args[std::string(a.key)] = 1; break;
        case ui::ArgType::Any: args[std::string(a.key)] = nullptr; break;
        case ui::ArgType::StringPairs:
        case ui::ArgType::UserRules: args[std::string(a.key)] = json::Value::array(); break;
      }
    }
    std::promise<std::pair<bool, json::Value>> p;
    auto f = p.get_future();
    lib::invoke_handler({std::string(entry->name), args, [&](bool ok, json::Value v) { p.set_value({ok, v}); }}, state,
                        app);
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto [ok, v] = f.get();
    EXPECT_FALSE(ok);
    EXPECT_EQ(v, json::Value("NOT_BUILT|" + std::string(entry->name)));
  }
}

}  // namespace
}  // namespace pexil::test
