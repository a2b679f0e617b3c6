/*
 * Runs page calls through a Dispatcher laid over a Registry and compares the replies with the
 * exact text or value the page would get. A test registers bodies, sends a call with call() or
 * err(), which wait for the reply, and then looks at the outcome. Bodies made by recorder() also
 * store the arguments they were given in seen_, under mu_, so that a test can tell a refused call
 * from one that ran. state_ is shared with the dispatcher, which lets a test hold op_lock from
 * outside while a call comes in. reset() empties the registry, so bodies have to be defined again
 * after it.
 */
#include <vector>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../support/fake_handle.hpp"
#include "../support/temp_dir.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/cmd/def.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/dispatch/dispatch.hpp"

namespace pexil::test {
namespace {
// The host proxy's rule record, as a body would take it.
struct UserRule {
  std::string domain;
  std::string out;
};
}  // namespace
}  // namespace pexil::test

// Lets a rule also arrive as an array in field order, so ["a.com", "direct"] reads as domain
// "a.com" and out "direct". The specializations have to stand outside pexil::test, which is why
// that namespace is closed above and opened again below.
template <>
struct pexil::json::PositionalRecord<pexil::test::UserRule> : std::true_type {};
// Both fields are required, and the quoted name is the one shown to the page: a rule sent as 1 is
// answered with "expected struct UserRule".
PEXIL_JSON_RECORD(pexil::test::UserRule, "UserRule", required("domain", &pexil::test::UserRule::domain),
                  required("out", &pexil::test::UserRule::out));

// This has to be seen before the first probe that takes a vector of UserRule, since a template may
// not be specialized after it has been used.
template <>
struct pexil::cmd::ArgTypeOf<std::vector<pexil::test::UserRule>> : pexil::cmd::ArgTypeIs<pexil::cmd::ArgType::UserRules> {};

namespace pexil::test {
namespace {

using json::Value;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Turns a received argument back into JSON for comparison. Pairs are built by hand as two-element
// arrays, so one pair a, b is recorded as [["a","b"]], the shape in which the page sends it; other
// types go through json::to_value.
template <class T>
Value as_json(const T& v) {
  if constexpr (std::is_same_v<T, Pairs>) {
    Value out = Value::array();
    for (const auto& [a, b] : v) out.push_back(Value::array({a, b}));
    return out;
  } else {
    return json::to_value(v);
  }
}

// One reply as the page would see it. The reply callback fills ok and value; answered_inline is
// set afterwards by call(), because the callback can't know whether invoke() has returned.
struct Outcome {
  bool ok = false;
  Value value;
  bool answered_inline = false;
};

class Dispatch : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, so the runtime is up before an async body is
  // started.
  static void SetUpTestSuite() { rt::start(); }
  void SetUp() override { reset(); }
  // A fresh registry, the dispatcher over it.
  void reset() {
    // The dispatcher works over *registry_ and sees bodies defined after its construction, so it
    // has to go before the registry it refers to is replaced.
    dispatcher_.reset();
    registry_ = std::make_unique<cmd::Registry>();
    dispatcher_ = std::make_unique<dispatch::Dispatcher>(*registry_, state_, app_);
  }

  // Sends one call and blocks until its reply is there, which makes it unfit for tests that need
  // two calls in flight. Leaving args out sends an empty object; std::nullopt stands for a bytes
  // payload.
  Outcome call(const std::string& name, std::optional<Value> args = Value::object()) {
    // The promise and the counter are shared with the callback, so they live as long as whichever
    // side lets go of them last.
    auto p = std::make_shared<std::promise<Outcome>>();
    auto fut = p->get_future();
    auto answered = std::make_shared<std::atomic<int>>(0);
    // A second reply to the same call would make set_value throw, as a promise takes one value.
    dispatch::CommandCall c{name, std::move(args), [p, answered](bool ok, Value v) {
                         answered->fetch_add(1);
                         p->set_value(Outcome{ok, std::move(v), false});
                       }};
    dispatcher_->invoke(std::move(c));
    // Has to be read before the wait below: once the future is ready the counter is 1 for an async
    // reply too.
    bool inline_answer = answered->load() == 1;
    EXPECT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    auto out = fut.get();
    out.answered_inline = inline_answer;
    return out;
  }

  // For calls that must fail. An error that isn't a string is returned as its JSON text, so that a
  // mismatch still prints something readable.
  std::string err(const std::string& name, std::optional<Value> args = Value::object()) {
    auto o = call(name, std::move(args));
    EXPECT_FALSE(o.ok) << name;
    return o.value.is_string() ? o.value.get<std::string>() : o.value.dump();
  }

  // A body that records the arguments it received (absent optionals as null) and answers null.
  template <class... A>
  auto recorder(std::string_view name) {
    // The name is copied into the closure because the body runs later, when the caller's
    // string_view may no longer be valid.
    return [this, n = std::string(name)](cmd::Ctx, A... a) -> rt::Task<Status> {
      // The fold below appends in parameter order, so element i of the record belongs to key i.
      Value got = Value::array();
      (got.push_back(as_json(a)), ...);
      // Bodies may run on runtime threads while the test thread reads through seen(). Nothing is
      // awaited while the lock is held.
      std::lock_guard<std::mutex> l(mu_);
      seen_[n].push_back(std::move(got));
      co_return Status{};
    };
  }
  // Taking the keys as an array reference lets N be deduced from the braces, so a test writes the
  // argument types and a plain list of keys.
  template <class... A, std::size_t N, class... Opts>
  void probe(std::string_view name, const std::string_view (&keys)[N], Opts... opts) {
    cmd::def(*registry_, name, recorder<A...>(name), keys, opts...);
  }
  // For commands without arguments: each call that reaches the body is recorded as an empty array.
  template <class... Opts>
  void probe(std::string_view name, Opts... opts) {
    cmd::def(*registry_, name, recorder<>(name), opts...);
  }
  // Returns a copy made under the lock. A name whose body never ran gives an empty vector, which
  // is how the tests show that a call was refused.
  std::vector<Value> seen(const std::string& name) {
    std::lock_guard<std::mutex> l(mu_);
    return seen_[name];
  }

  // Members are destroyed from the last to the first, so dispatcher_ goes before registry_, app_
  // and state_, which it was built over. Keep it below them.
  test::DataDir dir_;
  app::AppState state_;
  test::FakeHandle app_;
  std::unique_ptr<cmd::Registry> registry_;
  std::unique_ptr<dispatch::Dispatcher> dispatcher_;
  std::mutex mu_;
  // For each command name, one array of arguments per call that reached the body, in order of
  // arrival. Guarded by mu_.
  std::map<std::string, std::vector<Value>> seen_;
};

TEST_F(Dispatch, UnknownNamesAreRefusedAsSent) {
  // The name comes back untrimmed and in the case it was sent: "list_vms " keeps its trailing
  // space, and the empty name gives two spaces in a row.
  for (std::string name : {"list_vm", "List_vms", "list_vms ", "", "a_name_far_longer_than_any_command"})
    EXPECT_EQ(err(name), "Command " + name + " not found");
}

// Keys are examined in the order of the definition and the first failure ends the check, so a
// reply names one key even when several are bad.
TEST_F(Dispatch, ArgumentErrorsNameTheFirstFailingKey) {
  probe<std::string>("select_vm", {"id"});
  probe<std::string, std::uint32_t, std::uint32_t>("set_vm_resources", {"id", "cpus", "memMb"});
  probe<std::string, std::string, std::string, std::uint16_t>("lan_add", {"id", "name", "target", "vmPort"});
  // The three vmPort cases differ in the reason alone: 70000 is above the u16 limit of 65535, -1
  // is below zero, and 1.5 is refused as the wrong type, not as an out-of-range value.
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
  // A call with bad arguments must be turned away before its body starts; had one run, its
  // recorder would have left an entry here.
  EXPECT_TRUE(seen("select_vm").empty());
  EXPECT_TRUE(seen("set_vm_resources").empty());
  EXPECT_TRUE(seen("lan_add").empty());
}

// Faults deep inside a list are still reported under the outer key: a bad element of a pair is
// blamed on `items`, with the reason taken from the element.
TEST_F(Dispatch, CompoundArgumentShapes) {
  probe<std::uint32_t, Pairs>("chat_badge", {"n", "items"});
  probe<std::vector<UserRule>, bool>("hp_rules", {"rules", "noBuiltin"});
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
  // The same rule as in the call above, sent as an array; it is accepted through PositionalRecord.
  EXPECT_TRUE(call("hp_rules", Value{{"rules", Value::array({Value::array({"a.com", "direct"})})}, {"noBuiltin", true}})
                  .ok);
}

TEST_F(Dispatch, OptionalAndAnyArguments) {
  using OptS = std::optional<std::string>;
  using OptB = std::optional<bool>;
  // The keys are optional because of their C++ type alone; the key list itself doesn't mark them.
  probe<OptS, OptS, OptB, OptB, OptS>("hp_set", {"mode", "pick", "cli", "introDone", "take"});
  probe<OptS, OptS, OptS, bool>("create_vm", {"name", "planId", "subscriptionId", "allowVirtualboxInstall"});
  probe<std::string, std::string, Value>("chat_meta", {"id", "sid", "meta"});
  probe<std::string>("select_vm", {"id"});

  ASSERT_TRUE(call("hp_set").ok);
  // Five nulls, not an empty record: the body is called with each optional present as a parameter
  // but without a value.
  const Value hp = seen("hp_set").at(0);
  ASSERT_EQ(hp.size(), 5u);
  for (std::size_t i = 0; i < hp.size(); ++i) EXPECT_TRUE(hp[i].is_null()) << i;

  // The first call leaves name out and the second sends it as null; the loop below expects the
  // body to see no difference.
  ASSERT_TRUE(call("create_vm", Value{{"allowVirtualboxInstall", true}}).ok);
  ASSERT_TRUE(call("create_vm", Value{{"allowVirtualboxInstall", false}, {"name", nullptr}}).ok);
  for (const auto& got : seen("create_vm")) {
    EXPECT_TRUE(got[0].is_null());  // name
    EXPECT_TRUE(got[1].is_null());  // planId
    EXPECT_TRUE(got[2].is_null());  // subscriptionId
  }
  // Optional means the key may be absent or null. A value of the wrong type is still refused, not
  // treated as absent.
  EXPECT_EQ(err("create_vm", Value{{"allowVirtualboxInstall", true}, {"name", 3}}),
            "invalid args `name` for command `create_vm`: invalid type: integer `3`, expected a string");

  // An argument of type Value takes null as a value, but its key is still required: with meta null
  // the body runs, without the key the call is refused.
  ASSERT_TRUE(call("chat_meta", Value{{"id", "a"}, {"sid", "s"}, {"meta", nullptr}}).ok);
  EXPECT_TRUE(seen("chat_meta").at(0)[2].is_null());
  EXPECT_EQ(err("chat_meta", Value{{"id", "a"}, {"sid", "s"}}),
            "invalid args `meta` for command `chat_meta`: command chat_meta missing required key meta");

  // Extra keys are ignored; a body without a result answers null, not {}.
  auto o = call("select_vm", Value{{"id", "a1b2c3d4"}, {"force", true}});
  ASSERT_TRUE(o.ok);
  EXPECT_TRUE(o.value.is_null());
  EXPECT_EQ(seen("select_vm").at(0)[0], "a1b2c3d4");
}

TEST_F(Dispatch, BytesPayloadFailsEveryKeyedArgument) {
  probe<std::string>("select_vm", {"id"});
  probe("precheck");
  EXPECT_EQ(err("select_vm", std::nullopt),
            "invalid args `id` for command `select_vm`: command select_vm expected a value for key id but the IPC call "
            "used a bytes payload");
  // With no keys to look up there is nothing the bytes payload could fail, so the body runs.
  EXPECT_TRUE(call("precheck", std::nullopt).ok);
}

TEST_F(Dispatch, SyncRunsInlineAsyncRunsOnTheRuntime) {
  const auto main_id = std::this_thread::get_id();
  // Each flag starts as the opposite of what is expected, so a body that never ran fails the test
  // as well.
  std::atomic<bool> sync_on_main{false}, async_on_main{true};
  cmd::def(*registry_, 
      "display_prefs",
      [&](std::string id) -> Result<Value> {
        sync_on_main = std::this_thread::get_id() == main_id;
        return Value{{"id", id}};
      },
      {"id"});
  cmd::def(*registry_, 
      "vm_resources",
      [&](std::string) -> rt::Task<Result<Value>> {
        async_on_main = std::this_thread::get_id() == main_id;
        co_return Value::object();
      },
      {"id"});
  // call() waits for the reply, so the locals captured by reference outlive both bodies.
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
  cmd::def(*registry_, "list_vms", [arrived]() -> rt::Task<Result<Value>> {
    // The bodies number themselves 1 and 2 in order of arrival, which tells the two replies apart.
    int me = arrived->fetch_add(1) + 1;
    // The deadline keeps the test from hanging if calls ran one after the other: the first would
    // give up after 5 seconds and answer with both set to false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The sleep is handed to rt::blocking and awaited, so this body doesn't hold a runtime thread
    // that the other call may need to start.
    while (arrived->load() < 2 && std::chrono::steady_clock::now() < deadline)
      co_await rt::blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    co_return Value{{"me", me}, {"both", arrived->load() >= 2}};
  });
  std::promise<Outcome> p1, p2;
  auto f1 = p1.get_future(), f2 = p2.get_future();
  // Sent directly, because call() would wait for the first reply before the second call could go
  // out.
  dispatcher_->invoke({"list_vms", Value::object(), [&](bool ok, Value v) { p1.set_value({ok, v}); }});
  dispatcher_->invoke({"list_vms", Value::object(), [&](bool ok, Value v) { p2.set_value({ok, v}); }});
  auto r1 = f1.get(), r2 = f2.get();
  EXPECT_TRUE(r1.value["both"].get<bool>());
  EXPECT_TRUE(r2.value["both"].get<bool>());
  // Different numbers show that one body's answer was not delivered to both callers.
  EXPECT_NE(r1.value["me"], r2.value["me"]);
}

TEST_F(Dispatch, ErrorsAndFaultsReachThePage) {
  // A coded error reaches the page as "CODE|text", while the nested error below is joined from the
  // outside in with ": ".
  cmd::def(*registry_, "session_info", []() -> rt::Task<Status> {
    co_return std::unexpected(Error::coded("UNAUTHORIZED", "未登录"));
  });
  cmd::def(*registry_, "account_info", []() -> rt::Task<Status> {
    co_return std::unexpected(Error("读取失败", Error("连接被拒绝")));
  });
  cmd::def(*registry_, "plans", []() -> rt::Task<Status> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine, so the exception is thrown inside the
    // task and not by a plain function call.
    co_return Status{};
  });
  // The same fault from a body that isn't a coroutine, to show that both kinds get the same
  // wording.
  cmd::def(*registry_, "builtin_tips", []() -> Status { throw std::logic_error("sync boom"); });
  EXPECT_EQ(err("session_info"), "UNAUTHORIZED|未登录");
  EXPECT_EQ(err("account_info"), "读取失败: 连接被拒绝");
  EXPECT_EQ(err("plans"), "程序内部错误（panic）：命令 plans 出错：boom");
  EXPECT_EQ(err("builtin_tips"), "程序内部错误（panic）：命令 builtin_tips 出错：sync boom");
  auto logs = log::recent(10);
  int faults = 0;
  for (const auto& e : logs)
    if (e.level == "ERROR" && e.tag == "app" && e.msg.starts_with("程序内部错误（panic）")) ++faults;
  // Four calls failed but two of them threw. The errors returned by session_info and account_info
  // are ordinary answers and must not be logged as faults.
  EXPECT_EQ(faults, 2);
  // The dispatcher goes on.
  probe<std::string>("select_vm", {"id"});
  EXPECT_TRUE(call("select_vm", Value{{"id", "a"}}).ok);
}

// A key for each parameter and one argument type per parameter are the compiler's checks
// (def.hpp); what only shows when the bodies are registered is refused here.
TEST_F(Dispatch, DefinitionsThatCannotBeCommandsAreRefused) {
  using Text = std::string;
  // Takes two parameters to match the two keys in the lan_remove case, so that the repeated key is
  // what gets refused.
  auto two = [](std::string, std::string) -> Status { return {}; };
  struct Case {
    // Kept as a function and run later: *registry_ is looked up when the case runs, so it is the
    // registry made by the reset() just before.
    std::function<void()> define;
    std::string text;
  };
  std::vector<Case> cases = {
      {[this] { cmd::def(*registry_, "List_vms", []() -> Status { return {}; }); }, "\"List_vms\" is not a command name"},
      {[this] { cmd::def(*registry_, "vms", []() -> Status { return {}; }); }, "\"vms\" is not a command name"},
      {[this] { cmd::def(*registry_, "a_name_far_longer_than_any", []() -> Status { return {}; }); },
       "\"a_name_far_longer_than_any\" is not a command name"},
      {[&] { cmd::def(*registry_, "lan_remove", two, {"id", "id"}); }, "command lan_remove takes key id twice"},
  };
  // Built now, but still on the list of names not built yet: start-up says so.
  for (auto name : dispatch::not_built_names()) {
    // The name is copied so that each stored lambda owns the text it will register.
    const std::string listed(name);
    cases.push_back({[this, listed] { cmd::def(*registry_, listed, [](Text) -> Status { return {}; }, {"id"}); },
                     "command " + listed + " is built: take it off the list of names not built yet"});
  }
  for (const auto& c : cases) {
    // Each case starts from an empty registry, so a definition left by the one before can't be
    // what is refused.
    reset();
    try {
      c.define();
      // The refusal may come from the definition or from this check; the try block covers both,
      // and reaching the next line means neither threw.
      dispatch::check_bodies(*registry_);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const std::logic_error& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
  // The counterpart: one valid definition passes, after which a second under the same name is
  // refused by cmd::def itself, without a call to check_bodies.
  reset();
  probe<std::string>("select_vm", {"id"});
  EXPECT_NO_THROW(dispatch::check_bodies(*registry_));
  try {
    probe<std::string>("select_vm", {"id"});
    ADD_FAILURE() << "a second body was accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "command select_vm is defined twice");
  }
}

TEST_F(Dispatch, NamesNotBuiltYetAnswerNotBuiltAtOnce) {
  for (auto name : dispatch::not_built_names()) {
    const std::string listed(name);
    // Nothing has been registered in this test, so the row comes from the list of names not built
    // yet.
    ASSERT_NE(dispatch::find_command(*registry_, listed), nullptr) << listed;
    auto o = call(listed, Value{{"id", "a"}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, "NOT_BUILT|" + listed);
    EXPECT_TRUE(o.answered_inline);
    // Their arguments are not known yet, so none is refused.
    EXPECT_EQ(err(listed), "NOT_BUILT|" + listed);
    // Not even a bytes payload changes the answer, though it would fail a keyed argument of a
    // built command.
    EXPECT_EQ(err(listed, std::nullopt), "NOT_BUILT|" + listed);
  }
  // A name neither defined nor listed is not a command.
  EXPECT_EQ(err("upgrade_vm", Value{{"id", "a"}}), "Command upgrade_vm not found");
}

// Covers both ways of running a guarded body, as a coroutine that returns an error and as a
// blocking function that throws, because the guard has to be let go in each.
TEST_F(Dispatch, GuardedCommandsRefuseWhileAnotherOperationRuns) {
  std::atomic<int> ran{0};
  std::atomic<bool> held_inside{false};
  cmd::def(*registry_, 
      "start_vm",
      [&](app::AppState& s, std::string) -> rt::Task<Status> {
        ++ran;
        // Read inside the body, to show that the guard is held while it runs and not merely tested
        // beforehand.
        held_inside = s.op_lock.is_locked();
        co_return std::unexpected(Error::coded("CANCELLED", "已取消"));
      },
      {"id"}, cmd::guarded);
  cmd::def(*registry_, 
      "stop_vm",
      [&](std::string) -> Status {
        ++ran;
        throw std::runtime_error("boom");
      },
      {"id"}, cmd::blocking, cmd::guarded);
  {
    // The test itself plays the other operation. The lock is held until the end of this block, so
    // the calls after it find the guard free.
    auto held = state_.op_lock.try_lock();
    ASSERT_TRUE(held);
    for (auto name : {"start_vm", "stop_vm"}) {
      EXPECT_EQ(err(name, Value{{"id", "a"}}), "BUSY|另一个操作正在进行，请稍候") << name;
      // The arguments are checked before the guard.
      EXPECT_EQ(err(name), fmt::format("invalid args `id` for command `{0}`: command {0} missing required key id", name));
    }
    // Four calls were refused, two as busy and two for the missing id, and none may have reached a
    // body.
    EXPECT_EQ(ran, 0);
  }
  // Free: the body runs holding the guard, which its end lets go, an error or a fault alike.
  EXPECT_EQ(err("start_vm", Value{{"id", "a"}}), "CANCELLED|已取消");
  EXPECT_TRUE(held_inside);
  // Checked as soon as the reply is in, so the guard has to be released before the answer is sent;
  // otherwise a page that calls again at once could be told BUSY.
  EXPECT_FALSE(state_.op_lock.is_locked());
  EXPECT_EQ(err("stop_vm", Value{{"id", "a"}}), "程序内部错误（panic）：命令 stop_vm 出错：boom");
  EXPECT_FALSE(state_.op_lock.is_locked());
  // One run for each command, both from the calls made after the lock was released.
  EXPECT_EQ(ran, 2);
}

TEST_F(Dispatch, BlockingBodiesRunOnThePool) {
  std::atomic<bool> on_pool{false};
  cmd::def(*registry_, 
      "lan_remove",
      [&](cmd::Ctx& ctx, std::string id, std::string svc) -> Result<std::string> {
        // Asks the pool's own executor, which is more exact than merely finding that this isn't
        // the test's thread.
        on_pool = rt::blocking_pool().get_executor().running_in_this_thread();
        if (id.empty()) return fail("NO_VM|找不到这台虚拟机");
        // The suffix would show a stop request, so the plain "a/s" expected below also says that
        // the body saw none.
        return id + "/" + svc + (ctx.stop ? " stopped" : "");
      },
      {"id", "svc"}, cmd::blocking);
  state_.cancel.store(false);
  auto o = call("lan_remove", Value{{"id", "a"}, {"svc", "s"}});
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.value, "a/s");
  EXPECT_TRUE(on_pool);
  EXPECT_EQ(err("lan_remove", Value{{"id", ""}, {"svc", "s"}}), "NO_VM|找不到这台虚拟机");
}

}  // namespace
}  // namespace pexil::test
