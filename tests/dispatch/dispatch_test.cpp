#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/app/command.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/ui/dispatch.hpp"

namespace pexil {
namespace {

using json::Value;
using ui::ArgType;

struct Outcome {
  bool ok = false;
  Value value;
  bool answered_inline = false;
};

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rt::start(); }

  Outcome call(const std::string& name, std::optional<Value> args = Value::object()) {
    auto p = std::make_shared<std::promise<Outcome>>();
    auto fut = p->get_future();
    auto answered = std::make_shared<std::atomic<int>>(0);
    lib::CommandCall c{name, std::move(args), [p, answered](bool ok, Value v) {
                         answered->fetch_add(1);
                         p->set_value(Outcome{ok, std::move(v), false});
                       }};
    lib::invoke_handler(std::move(c), state_, app_);
    bool inline_answer = answered->load() == 1;
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    auto out = fut.get();
    out.answered_inline = inline_answer;
    return out;
  }

  std::string err(const std::string& name, std::optional<Value> args = Value::object()) {
    auto o = call(name, std::move(args));
    EXPECT_FALSE(o.ok) << name;
    return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
  }

  // A body that records the arguments it received and answers null.
  void probe(std::string_view name) {
    cmd::register_async(name, [this, n = std::string(name)](cmd::Ctx, cmd::Args a) -> rt::Task<cmd::Reply> {
      std::lock_guard<std::mutex> l(mu_);
      seen_[n].push_back(a.raw());
      co_return Value(nullptr);
    });
  }
  std::vector<Value> seen(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return seen_[name];
  }

  testing::DataDir dir_;
  AppState state_;
  testing::FakeHandle app_;
  std::mutex mu_;
  std::map<std::string, std::vector<Value>> seen_;
};

TEST(CommandTable, HoldsEveryCommandWithItsModeAndArguments) {
  auto table = ui::command_table();
  ASSERT_EQ(table.size(), 108u);
  std::set<std::string_view> names, sync;
  std::size_t with_state = 0;
  for (const auto& c : table) {
    EXPECT_TRUE(names.insert(c.name).second) << "duplicate " << c.name;
    EXPECT_GE(c.name.size(), 5u) << c.name;
    EXPECT_LE(c.name.size(), 24u) << c.name;
    if (c.mode == ui::Mode::Sync) sync.insert(c.name);
    if (c.state) ++with_state;
    EXPECT_EQ(ui::find_command(c.name), &c);
  }
  EXPECT_EQ(sync, (std::set<std::string_view>{"display_prefs", "builtin_tips", "default_vm_name", "cancel_task",
                                               "close_action", "get_logs", "hide_to_tray", "install_id", "quit_app",
                                               "set_close_action", "use_local_image", "diag_enabled",
                                               "dismiss_unstable", "set_diag_enabled", "client_update_status"}));
  EXPECT_EQ(with_state, 44u);

  struct Row {
    std::string_view name;
    std::vector<std::tuple<std::string_view, ArgType, bool>> args;
    ui::ReplyKind reply;
  };
  const Row rows[] = {
      {"set_display_prefs", {{"id", ArgType::String, false}, {"vmZoom", ArgType::U16, false},
                             {"fusionZoom", ArgType::U16, false}}, ui::ReplyKind::Object},
      {"create_order", {{"planId", ArgType::String, true}, {"quantity", ArgType::U32, false},
                        {"subscriptionId", ArgType::String, true}}, ui::ReplyKind::Object},
      {"create_vm", {{"name", ArgType::String, true}, {"planId", ArgType::String, true},
                     {"subscriptionId", ArgType::String, true}, {"allowVirtualboxInstall", ArgType::Boolean, false}},
       ui::ReplyKind::String},
      {"get_logs", {{"limit", ArgType::U64, true}}, ui::ReplyKind::Array},
      {"chat_badge", {{"n", ArgType::U32, false}, {"items", ArgType::StringPairs, false}}, ui::ReplyKind::Null},
      {"chat_meta", {{"id", ArgType::String, false}, {"sid", ArgType::String, false}, {"meta", ArgType::Any, false}},
       ui::ReplyKind::Null},
      {"feishu_api", {{"method", ArgType::String, false}, {"path", ArgType::String, false},
                      {"body", ArgType::Any, true}}, ui::ReplyKind::Any},
      {"hp_rules", {{"rules", ArgType::UserRules, false}, {"noBuiltin", ArgType::Boolean, false}},
       ui::ReplyKind::Object},
      {"hp_set", {{"mode", ArgType::String, true}, {"pick", ArgType::String, true}, {"cli", ArgType::Boolean, true},
                  {"introDone", ArgType::Boolean, true}, {"take", ArgType::String, true}}, ui::ReplyKind::Object},
      {"hostx_set", {{"id", ArgType::String, false}, {"enabled", ArgType::Boolean, false},
                     {"dir", ArgType::String, false}, {"cmd", ArgType::String, true}, {"cli", ArgType::String, true}},
       ui::ReplyKind::Null},
      {"lan_add", {{"id", ArgType::String, false}, {"name", ArgType::String, false},
                   {"target", ArgType::String, false}, {"vmPort", ArgType::U16, false}}, ui::ReplyKind::Null},
      {"vm_latency", {{"id", ArgType::String, false}}, ui::ReplyKind::NumberOrNull},
      {"hostx_pick_dir", {{"prompt", ArgType::String, false}}, ui::ReplyKind::StringOrNull},
      {"check_client_update", {}, ui::ReplyKind::ObjectOrNull},
      {"diag_enabled", {}, ui::ReplyKind::Boolean},
  };
  for (const auto& row : rows) {
    const auto* c = ui::find_command(row.name);
    ASSERT_NE(c, nullptr) << row.name;
    ASSERT_EQ(c->args().size(), row.args.size()) << row.name;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      EXPECT_EQ(c->args()[i].key, std::get<0>(row.args[i])) << row.name;
      EXPECT_EQ(c->args()[i].type, std::get<1>(row.args[i])) << row.name;
      EXPECT_EQ(c->args()[i].optional, std::get<2>(row.args[i])) << row.name;
    }
    EXPECT_EQ(c->reply, row.reply) << row.name;
  }
}

TEST_F(Dispatch, UnknownNamesAreRefusedAsSent) {
  for (std::string name : {"list_vm", "List_vms", "list_vms ", "", "a_name_far_longer_than_any_command"})
    EXPECT_EQ(err(name), "Command " + name + " not found");
}

TEST_F(Dispatch, ArgumentErrorsNameTheFirstFailingKey) {
  probe("select_vm");
  probe("set_vm_resources");
  probe("lan_add");
  const std::string lan = "invalid args `vmPort` for command `lan_add`: ";
  struct Case {
    std::string cmd;
    Value args;
    std::string text;
  } cases[] = {
      {"select_vm", Value::object(),
       "invalid args `id` for command `select_vm`: command select_vm missing required key id"},
      {"select_vm", Value{{"id", nullptr}}, "invalid args `id` for command `select_vm`: invalid type: null, expected a string"},
      {"set_vm_resources", Value{{"id", "a"}, {"cpus", 2}},
       "invalid args `memMb` for command `set_vm_resources`: command set_vm_resources missing required key memMb"},
      // cpus fails first; memMb, also missing, is not examined.
      {"set_vm_resources", Value{{"id", "a"}, {"cpus", "2"}},
       "invalid args `cpus` for command `set_vm_resources`: invalid type: string \"2\", expected u32"},
      {"lan_add", Value{{"id", "a"}, {"name", "n"}, {"target", "t"}, {"vmPort", 70000}},
       lan + "invalid value: integer `70000`, expected u16"},
      {"lan_add", Value{{"id", "a"}, {"name", "n"}, {"target", "t"}, {"vmPort", -1}},
       lan + "invalid value: integer `-1`, expected u16"},
      {"lan_add", Value{{"id", "a"}, {"name", "n"}, {"target", "t"}, {"vmPort", 1.5}},
       lan + "invalid type: floating point `1.5`, expected u16"},
      {"lan_add", Value{{"id", 7}, {"name", "n"}, {"target", "t"}, {"vmPort", 1}},
       "invalid args `id` for command `lan_add`: invalid type: integer `7`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.cmd, c.args), c.text) << c.args.dump();
  EXPECT_TRUE(seen("select_vm").empty());
  EXPECT_TRUE(seen("set_vm_resources").empty());
  EXPECT_TRUE(seen("lan_add").empty());
}

TEST_F(Dispatch, CompoundArgumentShapes) {
  probe("chat_badge");
  probe("hp_rules");
  const std::string badge = "invalid args `items` for command `chat_badge`: ";
  const std::string rules = "invalid args `rules` for command `hp_rules`: ";
  EXPECT_EQ(err("chat_badge", Value{{"n", 1}, {"items", "x"}}), badge + "invalid type: string \"x\", expected a sequence");
  EXPECT_EQ(err("chat_badge", Value{{"n", 1}, {"items", Value::array({Value::array({"a"})})}}),
            badge + "invalid length 1, expected a tuple of size 2");
  EXPECT_EQ(err("chat_badge", Value{{"n", 1}, {"items", Value::array({Value::array({"a", 2})})}}),
            badge + "invalid type: integer `2`, expected a string");
  EXPECT_EQ(err("hp_rules", Value{{"rules", Value::array({Value{{"domain", "a.com"}}})}, {"noBuiltin", false}}),
            rules + "missing field `out`");
  EXPECT_EQ(err("hp_rules", Value{{"rules", Value::array({1})}, {"noBuiltin", false}}),
            rules + "invalid type: integer `1`, expected struct UserRule");

  EXPECT_TRUE(call("chat_badge", Value{{"n", 2}, {"items", Value::array({Value::array({"vm:s1", "会话"})})}}).ok);
  EXPECT_TRUE(call("hp_rules", Value{{"rules", Value::array({Value{{"domain", "a.com"}, {"out", "direct"}}})},
                                     {"noBuiltin", true}})
                  .ok);
}

TEST_F(Dispatch, OptionalAndAnyArguments) {
  probe("hp_set");
  probe("create_vm");
  probe("chat_meta");
  probe("select_vm");

  ASSERT_TRUE(call("hp_set").ok);
  cmd::Args hp(seen("hp_set").at(0));
  for (auto k : {"mode", "pick", "cli", "introDone", "take"}) EXPECT_FALSE(hp.given(k)) << k;

  ASSERT_TRUE(call("create_vm", Value{{"allowVirtualboxInstall", true}}).ok);
  ASSERT_TRUE(call("create_vm", Value{{"allowVirtualboxInstall", false}, {"name", nullptr}}).ok);
  for (const auto& raw : seen("create_vm")) {
    cmd::Args a(raw);
    EXPECT_FALSE(a.opt_str("name"));
    EXPECT_FALSE(a.opt_str("planId"));
    EXPECT_FALSE(a.opt_str("subscriptionId"));
  }
  EXPECT_EQ(err("create_vm", Value{{"allowVirtualboxInstall", true}, {"name", 3}}),
            "invalid args `name` for command `create_vm`: invalid type: integer `3`, expected a string");

  ASSERT_TRUE(call("chat_meta", Value{{"id", "a"}, {"sid", "s"}, {"meta", nullptr}}).ok);
  EXPECT_TRUE(cmd::Args(seen("chat_meta").at(0)).any("meta").is_null());
  EXPECT_EQ(err("chat_meta", Value{{"id", "a"}, {"sid", "s"}}),
            "invalid args `meta` for command `chat_meta`: command chat_meta missing required key meta");

  // Extra keys are ignored; a body without a result answers null, not {}.
  auto o = call("select_vm", Value{{"id", "a1b2c3d4"}, {"force", true}});
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  EXPECT_EQ(cmd::Args(seen("select_vm").at(0)).str("id"), "a1b2c3d4");
}

TEST_F(Dispatch, BytesPayloadFailsEveryKeyedArgument) {
  probe("select_vm");
  probe("precheck");
  EXPECT_EQ(err("select_vm", std::nullopt),
            "invalid args `id` for command `select_vm`: command select_vm expected a value for key id but the IPC call "
            "used a bytes payload");
  EXPECT_TRUE(call("precheck", std::nullopt).ok);
}

TEST_F(Dispatch, SyncRunsInlineAsyncRunsOnTheRuntime) {
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> sync_on_main{false}, async_on_main{true};
  cmd::register_sync("display_prefs", [&](cmd::Ctx&, const cmd::Args& a) -> cmd::Reply {
    sync_on_main = std::this_thread::get_id() == main_id;
    return Value{{"id", a.str("id")}};
  });
  cmd::register_async("vm_resources", [&](cmd::Ctx, cmd::Args) -> rt::Task<cmd::Reply> {
    async_on_main = std::this_thread::get_id() == main_id;
    co_return Value::object();
  });
  auto s = call("display_prefs", Value{{"id", "x"}});
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.answered_inline);
  EXPECT_TRUE(sync_on_main);
  EXPECT_EQ(s.value, (Value{{"id", "x"}}));
  auto a = call("vm_resources", Value{{"id", "x"}});
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(async_on_main);
}

TEST_F(Dispatch, ConcurrentCallsEachGetTheirOwnReply) {
  // Both calls must be running at once for either to finish.
  auto arrived = std::make_shared<std::atomic<int>>(0);
  cmd::register_async("list_vms", [arrived](cmd::Ctx, cmd::Args) -> rt::Task<cmd::Reply> {
    int me = arrived->fetch_add(1) + 1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (arrived->load() < 2 && std::chrono::steady_clock::now() < deadline)
      co_await rt::blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    co_return Value{{"me", me}, {"both", arrived->load() >= 2}};
  });
  std::promise<Outcome> p1, p2;
  auto f1 = p1.get_future(), f2 = p2.get_future();
  lib::invoke_handler({"list_vms", Value::object(), [&](bool ok, Value v) { p1.set_value({ok, v}); }}, state_, app_);
  lib::invoke_handler({"list_vms", Value::object(), [&](bool ok, Value v) { p2.set_value({ok, v}); }}, state_, app_);
  auto r1 = f1.get(), r2 = f2.get();
  EXPECT_TRUE(r1.value["both"].get<bool>());
  EXPECT_TRUE(r2.value["both"].get<bool>());
  EXPECT_NE(r1.value["me"], r2.value["me"]);
}

TEST_F(Dispatch, ErrorsAndFaultsReachThePage) {
  cmd::register_async("session_info", [](cmd::Ctx, cmd::Args) -> rt::Task<cmd::Reply> {
    co_return std::unexpected(Error::coded("UNAUTHORIZED", "未登录"));
  });
  cmd::register_async("account_info", [](cmd::Ctx, cmd::Args) -> rt::Task<cmd::Reply> {
    co_return std::unexpected(Error("读取失败", Error("连接被拒绝")));
  });
  cmd::register_async("plans", [](cmd::Ctx, cmd::Args) -> rt::Task<cmd::Reply> {
    throw std::runtime_error("boom");
    co_return Value(nullptr);
  });
  cmd::register_sync("builtin_tips", [](cmd::Ctx&, const cmd::Args&) -> cmd::Reply {
    throw std::logic_error("sync boom");
  });
  EXPECT_EQ(err("session_info"), "UNAUTHORIZED|未登录");
  EXPECT_EQ(err("account_info"), "读取失败: 连接被拒绝");
  EXPECT_EQ(err("plans"), "程序内部错误（panic）：命令 plans 出错：boom");
  EXPECT_EQ(err("builtin_tips"), "程序内部错误（panic）：命令 builtin_tips 出错：sync boom");
  auto logs = logbuf::recent_entries(10);
  int faults = 0;
  for (const auto& e : logs)
    if (e.level == "ERROR" && e.tag == "app" && e.msg.starts_with("程序内部错误（panic）")) ++faults;
  EXPECT_EQ(faults, 2);
  // The dispatcher goes on.
  probe("select_vm");
  EXPECT_TRUE(call("select_vm", Value{{"id", "a"}}).ok);
}

TEST_F(Dispatch, CommandsWithoutABodyAnswerNotBuilt) {
  EXPECT_EQ(err("upgrade_vm", Value{{"id", "a"}}), "NOT_BUILT|upgrade_vm");
  EXPECT_EQ(err("use_local_image"), "NOT_BUILT|use_local_image");
  // Arguments are still checked first.
  EXPECT_EQ(err("upgrade_vm"), "invalid args `id` for command `upgrade_vm`: command upgrade_vm missing required key id");
}

}  // namespace
}  // namespace pexil
