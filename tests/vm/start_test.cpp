// Start, reconnect and creation up to the boot: the operation guard, the checks before the
// boot, their error texts and log entries, and creation's steps and clean-up.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine_ops.hpp"
#include "pexil/diag/diag.hpp"
#include "pexil/virtualbox/precheck.hpp"

using namespace pexil;
using namespace pexil::test;
using json::Value;

namespace {

using Start = MachineOps;

// Holds the lock for the whole test, as a running operation would, and checks that a refused
// command leaves no trace: no log entry, VirtualBox call, service request or progress step.
TEST_F(Start, EveryGuardedCommandRefusesAtOnceWithoutALogEntryWhileAnotherRuns) {
  EXPECT_NO_THROW(dispatch::check_bodies(stack->registry));  // no built command is still listed as not built
  machines({{"a", "poweroff"}});
  auto held = state.op_lock.try_lock();
  ASSERT_TRUE(held);
  // Set beforehand so that a refused command that cleared it would show up below. Clearing it
  // would lose the user's request to stop the operation that is running.
  state.cancel.store(true);  // the running operation's cancel stays asked
  clear_calls();
  // The arguments are valid, so BUSY can only come from the guard.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Value>>{
           {"start_vm", {{"id", "a"}}},
           {"reconnect_vm", {{"id", "a"}}},
           {"create_vm", {{"allowVirtualboxInstall", true}}}}) {
    auto r = run(name, args);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().wire(), "BUSY|另一个操作正在进行，请稍候") << name;
  }
  EXPECT_TRUE(errors().empty());
  EXPECT_TRUE(state.cancel.load());
  EXPECT_TRUE(vbox_calls().empty());
  EXPECT_TRUE(svc().log().empty());
  EXPECT_TRUE(progress_steps().empty());
}

// Runs both commands through the failures that come after the guard is taken and before the boot.
// Each must log once, release the lock and start nothing.
TEST_F(Start, FailuresBeforeTheBootAreLoggedOnceUnderTheCommandsTag) {
  // The arrange step is a plain function pointer, so its lambdas capture nothing and get the
  // fixture as an argument.
  struct Case {
    const char* what;
    const char* command;
    std::string id;
    void (*arrange)(Start&);
    const char* error;
  } cases[] = {
      {"no login", "start_vm", "a", [](Start& t) { t.log_out(); },
       "UNAUTHORIZED|未登录"},
      {"no login", "reconnect_vm", "a", [](Start& t) { t.log_out(); },
       "UNAUTHORIZED|未登录"},
      {"no VirtualBox", "start_vm", "a", [](Start&) { no_virtualbox(); },
       "NEED_VIRTUALBOX|未检测到 VirtualBox"},
      {"no VirtualBox", "reconnect_vm", "a", [](Start&) { no_virtualbox(); },
       "NEED_VIRTUALBOX|未检测到 VirtualBox"},
      {"unknown id", "start_vm", "zz", [](Start&) {}, "NO_VM|找不到这台虚拟机"},
      {"unknown id", "reconnect_vm", "zz", [](Start&) {}, "NO_VM|找不到这台虚拟机"},
      {"deleted in VirtualBox by hand", "start_vm", "m", [](Start&) {},
       "VM_MISSING|这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建"},
      {"machine list fails", "start_vm", "a",
       [](Start&) { add_fault({{"args", {"list", "vms"}}, {"exit", 1}, {"stderr", "list broke"}}); },
       "VBoxManage list 失败：list broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what) + " / " + c.command);
    // Called again for each row, because one row's log-out, missing VirtualBox or fault must not
    // carry over to the next.
    SetUp();
    // Machine a is switched off; m is known to the client but absent from VirtualBox.
    machines({{"a", "poweroff"}, {"m", "missing"}});
    // A leftover from an earlier operation. Unlike a refused command, one that gets the guard must
    // clear it, or it would stop as cancelled straight away.
    state.cancel.store(true);
    c.arrange(*this);
    auto r = run(c.command, {{"id", c.id}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), c.error);
    // The same error is logged under a tag chosen by the command: start_vm uses start,
    // reconnect_vm uses vpn.
    const std::string tag = std::string(c.command) == "start_vm" ? "start" : "vpn";
    // Comparing with a list of one also catches an entry that is written twice.
    EXPECT_EQ(errors(), std::vector<std::string>{tag + " " + c.error});
    EXPECT_FALSE(state.cancel.load()) << "the flag is cleared when the guard is taken";
    EXPECT_FALSE(state.op_lock.is_locked());
    EXPECT_TRUE(progress_steps().empty());
    EXPECT_EQ(count_calls({"startvm"}), 0u);
  }
}

// Uses a machine that is gone from VirtualBox as a probe: VM_MISSING can come only after the limit
// was passed, so no real boot is needed.
TEST_F(Start, RunningLimitCountsOnlyTheClientsRunningMachines) {
  // Three of the client's machines run: a fourth is refused.
  machines({{"a", "running"}, {"b", "running"}, {"c", "running"}, {"d", "poweroff"}});
  auto r = run("start_vm", {{"id", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "RUN_LIMIT|最多同时运行 3 台");
  EXPECT_EQ(errors(), std::vector<std::string>{"start RUN_LIMIT|最多同时运行 3 台"});
  EXPECT_EQ(rt::block_on(stack->vbox.count_running(store().state().vms)), 3u);

  // Machines of the user that the client does not know do not count: the start goes on to
  // the registered test (d is gone from VirtualBox here, so it stops there).
  SetUp();
  // Four machines run in VirtualBox, but only a and b belong to the client. The count is 2, below
  // the limit of 3.
  machines({{"a", "running"}, {"b", "running"}, {"d", "missing"}});
  ctl({"add-machine", "Users-Own-1", "--state", "running"});
  ctl({"add-machine", "Users-Own-2", "--state", "running"});
  r = run("start_vm", {{"id", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "VM_MISSING");

  // An unreadable running list counts as none: the start still reaches the registered test.
  SetUp();
  machines({{"a", "running"}, {"b", "running"}, {"c", "running"}, {"d", "missing"}});
  // Three client machines really run, so with a readable list this start would be refused with
  // RUN_LIMIT.
  add_fault({{"args", {"list", "runningvms"}}, {"exit", 1}, {"stderr", "busy"}});
  // The failed listing gives 0 and not an error, so trouble with the list cannot block a start.
  EXPECT_EQ(rt::block_on(stack->vbox.count_running(store().state().vms)), 0u);
  r = run("start_vm", {{"id", "d"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "VM_MISSING");
}

TEST_F(Start, AnAlreadyRunningMachineOnlyGetsItsWindow) {
  // Even at the running limit, and without any progress event.
  machines({{"a", "running"}, {"b", "running"}, {"c", "running"}});
  clear_calls();
  // b is itself one of the three that run, so the test for a running machine has to come before
  // the limit.
  auto r = run("start_vm", {{"id", "b"}});
  ASSERT_TRUE(r) << r.error().wire();
  EXPECT_TRUE(r->is_null());
  // The window may be recorded after the command has returned, so this waits for it before
  // comparing.
  ASSERT_TRUE(eventually([&] { return !window_calls().empty(); }));
  EXPECT_EQ(window_calls(), (std::vector<std::vector<std::string>>{{"--startvm", "PEXIL-b"}}));
  EXPECT_TRUE(progress_steps().empty());
  EXPECT_TRUE(errors().empty());
  // The window call carries "--startvm", which is a different program's argument; no VBoxManage
  // startvm may be sent for a machine that is already up.
  EXPECT_EQ(count_calls({"startvm"}), 0u);
  EXPECT_FALSE(state.op_lock.is_locked());
}

// Each row stops creation at an earlier or later check. The row states whether the account was
// asked by then, whether a diagnostics event is queued and which progress step it names.
TEST_F(Start, CreationRefusesBeforeAnyVirtualBoxWork) {
  struct Case {
    const char* what;
    Value args;
    void (*arrange)(Start&);
    const char* error;
    bool asked_account;
    const char* event;  // the diagnostics event's code, none for what the user acts on
    const char* stage;  // the last progress step before the failure
  } cases[] = {
      {"blank name", {{"name", "   "}}, [](Start&) {}, "BAD_NAME|名称不能为空", false, nullptr, ""},
      {"no slot left", Value::object(),
       [](Start&) {
         // Two devices use up both bought places, which gives the 2 and 2 in the expected text.
         svc().patch({{"devices",
                       {{"d1", {{"email", "user@example.test"}, {"name", "x"}}},
                        {"d2", {{"email", "user@example.test"}, {"name", "y"}}}}}});
       },
       "NO_QUOTA|已购买 2 台，已创建 2 台", true, nullptr, ""},
      {"host too small", Value::object(),
       [](Start&) { sim_host({.mem_gib = 4, .free_gib = 10}); },
       "PRECHECK|环境不满足要求 —— 内存：4 GB（建议 8 GB 以上）；磁盘空间：可用 10 GB（建议 40 GB 以上）", true,
       "PRECHECK", "precheck"},
      {"no VirtualBox, no permission", Value::object(), [](Start&) { no_virtualbox(); },
       "NEED_VIRTUALBOX|需要先安装 VirtualBox", true, nullptr, ""},
      {"not logged in", Value::object(), [](Start& t) { t.log_out(); },
       "UNAUTHORIZED|未登录", false, "UNAUTHORIZED", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // The image is in place from the start, so a refusal cannot be put down to a missing template.
    ready_template();
    c.arrange(*this);
    // Cleared after the arrange step, so that only requests and calls made by the creation itself
    // are counted.
    svc().clear_log();
    clear_calls();
    auto r = create(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), c.error);
    EXPECT_EQ(errors(), std::vector<std::string>{std::string("create ") + c.error});
    // A blank name and a missing login are refused without a request for the account; the other
    // rows need its answer first.
    EXPECT_EQ(svc().requests("GET", "/api/me").size(), c.asked_account ? 1u : 0u);
    EXPECT_EQ(count_calls({"clonevm"}), 0u);
    EXPECT_EQ(count_calls({"import"}), 0u);
    EXPECT_TRUE(store().state().vms.empty());
    EXPECT_FALSE(state.op_lock.is_locked());
    const auto queued = diag::load_queue();
    if (!c.event) {
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_EQ(queued.size(), 1u);
      EXPECT_EQ(queued[0].kind, "start_fail");
      EXPECT_EQ(queued[0].code, c.event);
      // Empty for the missing login, because no progress step had been sent by then.
      EXPECT_EQ(queued[0].stage, c.stage);
    }
  }
}

// The first half shows that two running machines do not stop a creation; the second shows that
// three do, and at which point.
TEST_F(Start, CreationChecksTheRunningLimitAfterTheImageStep) {
  ready_template();
  // Two running: the creation goes on (until the clone, made to fail here).
  machines({{"a", "running"}, {"b", "running"}});
  // The image is recorded as ready, so the creation gets as far as the clone.
  app::State s = store().state();
  s.template_ready = true, s.image_version = "1.0.0", s.image_sha256 = kImageSha;
  save(s);
  // Ends the first creation at a known place beyond the limit check.
  add_fault({{"args", {"clonevm"}}, {"exit", 1}, {"stderr", "clone broke"}});
  auto r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "VBoxManage clonevm 失败：clone broke");
  // Nothing is undone after a failed clone, and nothing was recorded.
  EXPECT_EQ(store().state().vms.size(), 2u);
  // A failed clone made no machine, so there is nothing to unregister.
  EXPECT_EQ(count_calls({"unregistervm"}), 0u);

  // Three running: refused once the image step has run (it asked for the manifest).
  ctl({"add-machine", "PEXIL-c", "--state", "running"});
  // The third machine has to be in VirtualBox as running and in the state as well, since only
  // machines the client knows are counted.
  s = store().state();
  s.vms.push_back(entry("c", "机器 c", "PEXIL-c"));
  save(s);
  svc().clear_log();
  clear_calls();
  // Drops the events of the first creation, so the steps compared below belong to the second
  // alone.
  app.take();
  r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wire(), "RUN_LIMIT|最多同时运行 3 台");
  EXPECT_EQ(count_calls({"clonevm"}), 0u);
  // The image step is the last one seen, and the clone was never tried: the limit is tested
  // between the two.
  EXPECT_EQ(progress_steps(), (std::vector<std::string>{"precheck 正在检查购买数量…", "precheck 正在检测运行环境…",
                                                        "image 正在获取系统信息…"}));
}

// Fails the set-up at three different commands, each after the clone was made. Whatever exists by
// then has to be removed again, or a nameless leftover would use disk space without appearing in
// the client.
TEST_F(Start, AFailedSetUpStepTakesTheCloneAndTheDataDiskAway) {
  for (const char* failing : {"createmedium", "storageattach", "snapshot"}) {
    SCOPED_TRACE(failing);
    SetUp();
    ready_template();
    add_fault({{"args", {failing}}, {"exit", 1}, {"stderr", "no luck"}});
    auto r = create({{"name", "  工作机  "}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().wire(), fmt::format("VBoxManage {} 失败：no luck", failing));
    auto vbox = sim_store();
    // The template is the source of the clone and must survive the clean-up; it is the only
    // machine allowed to remain.
    for (const auto& m : vbox["machines"])
      EXPECT_TRUE(m["name"] == kTemplate) << m["name"].get<std::string>() << " is left behind";
    std::error_code ec;
    const auto disks = data / "disks";
    bool any_disk = false;
    // With the error code passed in, a disks folder that does not exist gives an empty loop
    // instead of an exception, and that counts as no disk left.
    for (const auto& e : std::filesystem::directory_iterator(disks, ec)) any_disk = any_disk || e.path().extension() == ".vdi";
    EXPECT_FALSE(any_disk);
    EXPECT_TRUE(store().state().vms.empty());
    EXPECT_EQ(progress_steps().back(), "import 正在创建虚拟机…");
    EXPECT_EQ(errors().size(), 1u);
    const auto queued = diag::load_queue();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].kind, "start_fail");
    // The event carries this general code for the import step, while the caller and the log get
    // the full VBoxManage text.
    EXPECT_EQ(queued[0].code, "IMPORT_FAILED");
    EXPECT_EQ(queued[0].stage, "import");
  }
}

TEST(CreateReport, FailedChecksAndErrorCategories) {
  std::vector<virtualbox::precheck::CheckItem> items = {
      {"os", "系统", "ok", "Windows"}, {"ram", "内存", "fail", "4 GB"}, {"disk", "磁盘", "warn", "30 GB"},
      {"virt", "虚拟化", "fail", "未开启"}};
  // Only items with the status fail are taken, each as title and message joined by a colon. The
  // disk is merely a warning, so it is left out although it is not ok.
  EXPECT_EQ(vm::failed_check_messages(items), (std::vector<std::string>{"内存：4 GB", "虚拟化：未开启"}));
  EXPECT_TRUE(vm::failed_check_messages({items[0]}).empty());

  // Errors arrive as free text, in English or Chinese, from different sources, so the category is
  // found by wording. A text that matches nothing gives an empty category, not a guess.
  struct {
    const char* text;
    const char* category;
  } cats[] = {
      {"operation timed out", "timeout"},     {"请求超时", "timeout"},
      {"Connection reset by peer", "reset"},  {"unexpected EOF", "reset"},
      {"could not resolve host", "dns"},      {"SSL certificate problem", "tls"},
      {"connection refused", "refused"},      {"No route to host", "unreachable"},
      {"下载中断", "network"},                 {"error sending request", "network"},
      {"No space left on device", "nospace"}, {"磁盘空间不足", "nospace"},
      {"something else", ""},
  };
  for (const auto& c : cats) EXPECT_EQ(vm::classify_error_text(c.text), c.category) << c.text;
}

// Maps an error text and the step it happened in to an event code. A null code means that no event
// is sent, as for a cancelled creation or a full quota.
TEST(CreateReport, FailureCodeStageAndInstallerExit) {
  struct {
    const char* text;
    const char* step;
    const char* code;  // nullptr: no event
    std::optional<std::int64_t> exit;
  } cases[] = {
      {"CANCELLED|已取消", "image", nullptr, {}},
      {"NO_QUOTA|已购买 2 台，已创建 2 台", "precheck", nullptr, {}},
      {"VPN_TIMEOUT|x", "vpn", nullptr, {}},
      {"UNAUTHORIZED|未登录", "", "UNAUTHORIZED", {}},
      {"PRECHECK|环境不满足要求", "precheck", "PRECHECK", {}},
      {"磁盘空间不足：需要约 3 GB", "image", "NO_DISK", {}},
      {"VBoxManage: No such file or directory", "import", "VBOX_BROKEN", {}},
      {"文件 sha256 不一致", "image", "IMAGE_HASH", {}},
      {"连接断开", "image", "IMAGE_DOWNLOAD", {}},
      {"用户取消了管理员授权", "pexil", "VBOX_CANCELLED", {}},
      {"安装程序返回 1603：Visual C++ 运行库", "pexil", "VBOX_VCREDIST", 1603},
      {"安装程序返回 1603", "pexil", "VBOX_INSTALL", 1603},
      {"错误码 -1", "pexil", "VBOX_INSTALL", {}},
      {"安装程序返回 abc，错误码 5", "pexil", "VBOX_INSTALL", 5},
      {"安装程序返回 99999999", "pexil", "VBOX_INSTALL", {}},
      {"安装程序返回 1-2，错误码 7", "pexil", "VBOX_INSTALL", 7},
      {"import went wrong", "import", "IMPORT_FAILED", {}},
      {"lower|case bar", "done", "CREATE_FAILED", {}},
      // Codes that only word a sentence for the page: read by the text, as before.
      {"HASH_MISMATCH|文件校验失败（SHA-256 不一致），已删除损坏的下载，请重试", "image", "IMAGE_HASH", {}},
      {"SERVER_ERROR|服务器返回 503 Service Unavailable", "image", "IMAGE_DOWNLOAD", {}},
      {"STATE_WRITE|写入状态文件失败: No space left on device (os error 28)", "clone", "CREATE_FAILED", {}},
  };
  // The same kind of text can mean different things per step, so both go in. An exit number is
  // expected only where a usable one follows: "abc" and "1-2" are passed over for the later 5 and
  // 7, and -1 and 99999999 give none.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = vm::describe_create_failure(c.text, c.step);
    if (!c.code) {
      EXPECT_FALSE(f);
      // With no event there are no code and exit to compare, and f must not be dereferenced.
      continue;
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, c.code);
    EXPECT_EQ(f->exit, c.exit);
  }
  auto f = vm::describe_create_failure("x", "Vpn_Check-exit!!");
  ASSERT_TRUE(f);
  // Only lower-case letters and the hyphen survive here; capitals are dropped, not converted.
  // "Vpn_Check-exit!!" loses V, the underscore, C and both exclamation marks, which leaves
  // "pnheck-exit".
  EXPECT_EQ(f->stage, "pnheck-exit");
}

}  // namespace
