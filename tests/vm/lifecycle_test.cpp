// The machine lifecycle against the simulated VirtualBox: stop, delete, reset, upgrade and
// the display preferences, each called as the page calls it, with time on a manual clock.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "../support/faults.hpp"
#include "api_fixture.hpp"
#include "pexil/api/session.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/hostx/paths.hpp"
#include "pexil/hostx/session.hpp"
#include "pexil/images/manifest.hpp"
#include "pexil/net/forward.hpp"
#include "pexil/platform/credentials.hpp"
#include "pexil/update/autoupdate.hpp"
#include "pexil/virtualbox/parse.hpp"
#include "machine_stack.hpp"
#include "pexil/vm/lifecycle.hpp"
#include "sim_service.hpp"
#include "support/command.hpp"
#include "support/fake_handle.hpp"
#include "support/forwarder.hpp"
#include "support/vbox_sim.hpp"

namespace pexil::test {
namespace {

namespace vb = virtualbox;
using namespace std::chrono_literals;
using json::Value;

// The wire form of an error is a code, a bar and the text for the user.
constexpr std::string_view kBusy = "BUSY|另一个操作正在进行，请稍候";

struct Outcome {
  cmd::Reply reply;
  std::chrono::nanoseconds waited{0};  // virtual time that passed
  // Empty on success, so a test can compare it directly or print it beside a failed assertion.
  std::string error() const { return reply ? std::string() : reply.error().wire(); }
};

// Fixture that runs commands through the registry as the page does, with simulated VirtualBox,
// in-memory credentials and a hand-driven clock. A test builds machines and the saved state, calls
// run or run_id, then compares the simulator, the store, the logs and the forwarders.
class Lifecycle : public SimTest {
 protected:
  void SetUp() override {
    // fresh() already calls SimTest::SetUp, so it is not called here a second time.
    fresh();
    log::ring().clear();
    platform::set_credential_store(&creds);
    set_clock(&clock_);
  }
  void TearDown() override {
    // The clock and the credential store are members of this fixture, so the global pointers to
    // them are withdrawn before the fixture goes away.
    set_clock(nullptr);
    platform::set_credential_store(nullptr);
    // Forwarders belong to the stack and have to stop while it still exists. The stack is null
    // when a table test has already torn down its last row.
    if (stack) rt::block_on(stack->routes.net.forwarders().stop_all());
    // Switches the injected write failure off even if a test returned early with it still on.
    pexil::test::fail_file_replace(false);
    stack.reset();
    SimTest::TearDown();
  }

  // Fresh sims and data folder, and the machines' object on them.
  void fresh() {
    // The stack was built on store() and api(), so it goes before SimTest::SetUp sets those up
    // again.
    stack.reset();
    SimTest::SetUp();
    stack = std::make_unique<MachineStack>(store(), api());
  }
  // The machines' object again, on a service client with these settings.
  void rebuild(api::Settings s) {
    // Same order as in fresh(): the old stack must be gone before the service client it was built
    // on is replaced.
    stack.reset();
    use_settings(std::move(s));
    stack = std::make_unique<MachineStack>(store(), api());
  }

  static std::string vbox(std::vector<std::string> args) { return vboxmanage(std::move(args)); }
  // The host folder of the machine's "pexil-share", as VirtualBox shows it.
  static std::optional<std::string> share_host(const std::string& machine) {
    for (const auto& f : vb::parse_shared_folders(vbox({"showvminfo", machine, "--machinereadable"})))
      if (f.name == "pexil-share") return f.host_path;
    // No folder of that name is reported as nullopt, which differs from a share with some other
    // host path.
    return std::nullopt;
  }

  // Runs the command as the page does; whenever the command sleeps, virtual time moves on.
  Outcome run(const std::string& name, Value args) {
    // The command runs on its own thread so that this one can move the clock. Capturing by
    // reference is sound because run does not return before fut.get() has collected the result.
    auto fut = std::async(std::launch::async, [&] { return run_command(stack->registry, state, app, name, args); });
    Outcome o;
    // Polls every 2 ms of real time and advances only when something sleeps on the clock. Virtual
    // time therefore grows in steps of 500 ms: a command that sleeps 10 s in total takes 20 steps
    // and reports 10 s in waited.
    while (fut.wait_for(2ms) != std::future_status::ready) {
      if (clock_.sleepers() > 0) {
        clock_.advance(500ms);
        o.waited += 500ms;
      }
    }
    // get() also rethrows an exception from the command, so it surfaces in the test thread.
    o.reply = fut.get();
    return o;
  }
  Outcome run_id(const std::string& name, const std::string& id) { return run(name, Value{{"id", id}}); }

  // Picks the messages of one level and tag from the log ring, oldest first. Tests compare the
  // complete list, so an unexpected extra message fails them too; the ring has to be cleared
  // between table rows.
  static std::vector<std::string> logs(const std::string& level, const std::string& tag) {
    std::vector<std::string> out;
    for (const auto& e : log::recent(log::kRingSize))
      if (e.level == level && e.tag == tag) out.push_back(e.msg);
    return out;
  }
  static std::size_t log_count() { return log::recent(log::kRingSize).size(); }

  void start_forwarder(const std::string& key) {
    test::start_loopback_forwarder(stack->routes.net.forwarders(), key, {9});
  }
  std::vector<std::string> forwarders() { return test::running_forwarders(stack->routes.net.forwarders()); }

  // A machine as creation leaves it: system disk in its folder, data disk on port 1,
  // the "factory" snapshot.
  stdfs::path make_machine(const std::string& id, const std::string& state_name = "poweroff") {
    // The id gives each name: "a1" becomes machine "PEXIL-a1" with data disk "disks/a1-data.vdi".
    // Other tests rely on this pattern.
    const std::string machine = "PEXIL-" + id;
    ctl({"add-machine", machine, "--disk", "--ports", "3"});
    // The data disk lies outside the machine's own folder, so deleting that folder does not take
    // it along; the commands under test have to deal with it separately.
    const auto disk = data / "disks" / (id + "-data.vdi");
    stdfs::create_directories(disk.parent_path());
    vbox({"createmedium", "disk", "--filename", disk.string(), "--size", "51200"});
    vbox({"storageattach", machine, "--storagectl", "SATA", "--port", "1", "--device", "0", "--type", "hdd",
          "--medium", disk.string()});
    vbox({"snapshot", machine, "take", "factory"});
    // The state is changed last, after disks are attached and the snapshot is taken with the
    // machine off.
    if (state_name != "poweroff") ctl({"set-state", machine, state_name});
    return disk;
  }
  // Makes just the saved record, not the machine. Without a disk argument data_disk stays empty,
  // which stands for a record with no data disk.
  app::VmEntry vm_entry(const std::string& id, const stdfs::path& disk = {}) {
    auto v = entry(id, "机器" + id, "PEXIL-" + id);
    v.data_disk = disk.string();
    return v;
  }
  // The key is the literal start of the output line, quotes and equals sign included, as in
  // "SATA-1-0"= for port 1, device 0. An unregistered machine gives nullopt without asking
  // VBoxManage.
  static std::optional<std::string> slot(const std::string& machine, const std::string& key) {
    auto store = sim_store();
    if (!sim_machine(store, machine)) return std::nullopt;
    return vb::machine_readable_value(vbox({"showvminfo", machine, "--machinereadable"}), key);
  }
  static bool registered(const std::string& machine) {
    auto store = sim_store();
    return sim_machine(store, machine) != nullptr;
  }
  // The machine has to exist in the simulator, because the lookup result is dereferenced
  // unchecked; use registered() when it may be gone.
  static std::string machine_state(const std::string& machine) {
    auto store = sim_store();
    return (*sim_machine(store, machine))["state"].get<std::string>();
  }
  // ASSERT_TRUE needs a void function and leaves only this helper on failure, so the calling test
  // carries on.
  static void write_marker(const stdfs::path& disk, const std::string& text) {
    ASSERT_TRUE(pexil::fs::write_atomic(disk, text));
  }

  // Holds op_lock, the guard that long operations share; a test can take it to play another
  // operation in progress.
  app::AppState state;
  // Collects the events a command emits, which the upgrade tests read back as progress steps.
  FakeHandle app;
  ManualClock clock_;
  platform::MemoryCredentialStore creds;
  // A pointer, so that it can be dropped and rebuilt in the middle of a test; it is null between
  // the two.
  std::unique_ptr<MachineStack> stack;
};

// ---- stop ----

TEST_F(Lifecycle, StopEndsFusionWindowsPowersOffAndStopsTheNetwork) {
  make_machine("a1", "running");
  make_machine("b2", "running");
  save(app::State{.vms = {vm_entry("a1"), vm_entry("b2")}});
  // The keys with a # suffix belong to the same machine as plain "a1" and have to stop with it;
  // "b2" must keep running.
  for (auto k : {"a1", "a1#alt", "a1#relay", "b2"}) start_forwarder(k);
  // Two fusion apps of this machine, one of another; each a process with a child of its own.
  auto spawn = [] {
    proc::Spec s;
    s.program = "/bin/sh";
    // The shell starts a sleep in the background, prints its pid and waits, which gives a parent
    // and a child to kill.
    s.args = {"-c", "sleep 300 & echo $!; wait"};
    return std::move(proc::Child::start(s, {.out = proc::Stdio::Pipe}).value());
  };
  auto term = spawn(), files = spawn(), other = spawn();
  // The process the fusion client started in turn: it must end with it.
  std::string line;
  // Reads byte by byte up to the newline. The pipe stays open while the processes live, so reading
  // to the end of the stream would block here.
  for (char ch; ::read(term.stdout_fd(), &ch, 1) == 1 && ch != '\n';) line.push_back(ch);
  const auto grandchild = std::stoi(line);
  auto& fusion = *stack->machines.fusion_clients();
  fusion.record("a1", "term", static_cast<std::uint32_t>(term.pid()));
  fusion.record("a1", "files", static_cast<std::uint32_t>(files.pid()));
  // Pid 0 names no process, and on POSIX a kill with 0 hits the caller's own process group. The
  // stop has to leave it unsignalled, and the entry must not show up in entries() below.
  fusion.record("a1", "zero", 0);
  fusion.record("b2", "term", static_cast<std::uint32_t>(other.pid()));
  clear_calls();

  auto o = run_id("stop_vm", "a1");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_TRUE(o.reply->is_null());
  EXPECT_EQ(term.wait()->signal, SIGKILL);
  EXPECT_EQ(files.wait()->signal, SIGKILL);
  // An empty try_wait means the other machine's app is still running.
  EXPECT_FALSE(other.try_wait());
  // Gone, or a zombie waiting for its new parent to reap it: either way no longer running.
  EXPECT_TRUE(eventually([&] {
    auto stat = pexil::fs::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    return !stat || stat->find(") Z ") != std::string::npos;
  }));
  EXPECT_EQ(fusion.entries(), (std::map<vm::FusionKey, std::uint32_t>{{{"b2", "term"}, static_cast<std::uint32_t>(other.pid())}}));
  // The record is dropped before the process is killed, so the table does not hold a pid that the
  // system may hand out again.
  fusion.forget("b2", "term", static_cast<std::uint32_t>(other.pid()));
  other.kill_tree();
  (void)other.wait();

  EXPECT_EQ(machine_state("PEXIL-a1"), "poweroff");
  EXPECT_EQ(machine_state("PEXIL-b2"), "running");
  // The guest is asked in two ways, by a transient property and by the power button, one time
  // each.
  EXPECT_EQ(count_calls({"guestproperty", "set", "PEXIL-a1", "/pexil/ctl/shutdown", "1", "--flags", "TRANSIENT"}), 1u);
  EXPECT_EQ(count_calls({"controlvm", "PEXIL-a1", "acpipowerbutton"}), 1u);
  EXPECT_EQ(forwarders(), std::vector<std::string>{"b2"});
  EXPECT_EQ(logs("INFO", "vm"), std::vector<std::string>{"正在关闭「机器a1」"});
}

TEST_F(Lifecycle, ShutdownWaitsForTheGuestThenCutsThePower) {
  struct Case {
    std::string what;
    std::string state;      // the machine's state before the stop
    Value acpi;             // what the power button does
    std::optional<Value> poweroff_fault;
    bool ok;
    // Expected number of showvminfo calls: one to learn the state, then one for each poll while
    // waiting.
    std::size_t state_reads;
    std::size_t poweroffs;
    std::chrono::seconds waited;
  };
  const Value fail = {{"exit", 1}, {"stderr", "VBoxManage: error: power-off refused"}};
  Value fail_but_off = fail;
  // With apply the simulator carries out the command and still reports failure, so the machine
  // ends up off despite the error.
  fail_but_off["apply"] = true;
  // A guest that goes off at the fifth poll costs 1 + 5 = 6 reads and 10 s, so a poll comes every
  // 2 s. One that ignores both requests gets 22 polls and 46 s before the power is cut. If that
  // command fails, one more read (1 + 22 + 1 = 24) decides: off counts as success, still running
  // as failure.
  const std::vector<Case> cases = {
      {"powered off", "poweroff", "off", std::nullopt, true, 1, 0, 0s},
      {"saved", "saved", "off", std::nullopt, true, 1, 0, 0s},
      {"aborted", "aborted", "off", std::nullopt, true, 1, 0, 0s},
      {"guest off after 5 polls", "running", Value{{"after_reads", 5}}, std::nullopt, true, 1 + 5, 0, 10s},
      {"guest ignores both", "running", "ignore", std::nullopt, true, 1 + 22, 1, 46s},
      {"poweroff fails, machine off", "running", "ignore", fail_but_off, true, 1 + 22 + 1, 1, 46s},
      {"poweroff fails, machine runs", "running", "ignore", fail, false, 1 + 22 + 1, 1, 46s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows reuse the machine name c3 and compare complete call counts and logs, so each starts
    // from new simulators and an empty ring.
    fresh();
    log::ring().clear();
    make_machine("c3", c.state);
    // The behaviour is passed as JSON text, so the word off travels with its quotes and the row
    // with after_reads as an object.
    ctl({"set-behaviour", "PEXIL-c3", "acpi", json::dump(c.acpi)});
    if (c.poweroff_fault) {
      Value rule = *c.poweroff_fault;
      rule["args"] = {"controlvm", "PEXIL-c3", "poweroff"};
      add_fault(rule);
    }
    save(app::State{.vms = {vm_entry("c3")}});
    start_forwarder("c3");
    // Comes after the preparation, so the counts below cover the stop alone.
    clear_calls();
    auto o = run_id("stop_vm", "c3");
    EXPECT_EQ(bool(o.reply), c.ok) << o.error();
    EXPECT_EQ(count_calls({"showvminfo", "PEXIL-c3"}), c.state_reads);
    EXPECT_EQ(count_calls({"controlvm", "PEXIL-c3", "poweroff"}), c.poweroffs);
    // A machine that is already off gets no shutdown request; the property is written just in the
    // running rows.
    EXPECT_EQ(count_calls({"guestproperty"}), c.state == "running" ? 1u : 0u);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(o.waited), c.waited);
    if (c.ok) {
      EXPECT_TRUE(forwarders().empty());
      EXPECT_TRUE(logs("ERROR", "vm").empty());
    } else {
      // Still running: its network stays up, the failure is VirtualBox's own.
      EXPECT_EQ(forwarders(), std::vector<std::string>{"c3"});
      EXPECT_EQ(o.error(), "VBoxManage controlvm 失败：VBoxManage: error: power-off refused");
      EXPECT_EQ(logs("ERROR", "vm"), std::vector<std::string>{log::normalize("关闭失败：" + o.error())});
    }
    // The failing row deliberately leaves its forwarder up, so it is stopped before fresh() drops
    // the stack that owns it.
    rt::block_on(stack->routes.net.forwarders().stop_all());
  }
}

// A paused machine and one stuck in a guru meditation still hold their session and disks:
// stop (and reset and delete, which share the shut-down) ends them like a running one.
TEST_F(Lifecycle, PausedAndStuckMachinesAreShutDownLikeRunningOnes) {
  struct Case {
    std::string state;
    // Expected counts of the three controlvm commands. A paused guest cannot react to the button,
    // so the resume has to come first.
    std::size_t resumes, buttons, poweroffs;
  };
  const std::vector<Case> cases = {
      {"paused", 1, 1, 0},          // resumed, then the guest shuts down on the button
      {"gurumeditation", 0, 0, 1},  // reacts to nothing: the power is cut at once
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    fresh();
    log::ring().clear();
    make_machine("p1", c.state);
    // The button works in both rows, so the missing press for the stuck machine is the command's
    // own choice and not the simulator's.
    ctl({"set-behaviour", "PEXIL-p1", "acpi", json::dump(Value("off"))});
    save(app::State{.vms = {vm_entry("p1")}});
    start_forwarder("p1");
    clear_calls();
    auto o = run_id("stop_vm", "p1");
    ASSERT_TRUE(o.reply) << o.error();
    EXPECT_EQ(machine_state("PEXIL-p1"), "poweroff");
    EXPECT_EQ(count_calls({"controlvm", "PEXIL-p1", "resume"}), c.resumes);
    EXPECT_EQ(count_calls({"controlvm", "PEXIL-p1", "acpipowerbutton"}), c.buttons);
    EXPECT_EQ(count_calls({"controlvm", "PEXIL-p1", "poweroff"}), c.poweroffs);
    EXPECT_TRUE(forwarders().empty());
    EXPECT_TRUE(logs("ERROR", "vm").empty());
    rt::block_on(stack->routes.net.forwarders().stop_all());
  }
}

TEST_F(Lifecycle, StopRefusalsAndAVanishedMachine) {
  save(app::State{.vms = {vm_entry("gone")}});
  start_forwarder("gone");
  start_forwarder("gone#relay");

  // Another long operation holds the guard: refused at once, nothing logged, nothing done.
  {
    // Held to the end of this block; the stops after it would otherwise be refused as well.
    auto guard = state.op_lock.try_lock();
    const auto before = log_count();
    // The record "gone" has no machine behind it, yet the answer is BUSY and no VBoxManage call is
    // made: the guard is checked before anything is looked up.
    for (auto name : {"stop_vm", "delete_vm", "reset_vm", "upgrade_vm"}) {
      auto o = run_id(name, "gone");
      EXPECT_EQ(o.error(), kBusy) << name;
    }
    EXPECT_EQ(log_count(), before);
    EXPECT_TRUE(vbox_calls().empty());
  }

  // Here the id has no saved record, which is a different case from a record whose machine
  // VirtualBox has lost.
  auto unknown = run_id("stop_vm", "nope");
  EXPECT_EQ(unknown.error(), "NO_VM|找不到这台虚拟机");

  // VirtualBox no longer has the machine: the stop reports the state read's failure, and
  // the forwarders that served it are stopped all the same.
  auto o = run_id("stop_vm", "gone");
  ASSERT_FALSE(o.reply);
  EXPECT_NE(o.error().find("VBoxManage showvminfo 失败"), std::string::npos) << o.error();
  // Two entries: the first comes from the unknown id above, the second from the vanished machine.
  EXPECT_EQ(logs("ERROR", "vm"),
            (std::vector<std::string>{"关闭失败：NO_VM|找不到这台虚拟机", log::normalize("关闭失败：" + o.error())}));
  EXPECT_TRUE(forwarders().empty());

  no_virtualbox();
  EXPECT_EQ(run_id("stop_vm", "gone").error(), "NEED_VIRTUALBOX|未检测到 VirtualBox");
  EXPECT_EQ(run_id("reset_vm", "gone").error(), "NEED_VIRTUALBOX|未检测到 VirtualBox");
  // Earlier failures are still in the ring, so only the newest entry is compared.
  EXPECT_EQ(logs("ERROR", "vm").back(), "恢复出厂失败：NEED_VIRTUALBOX|未检测到 VirtualBox");
}

// ---- delete ----

TEST_F(Lifecycle, DeleteRemovesTheMachineButNotAUsersDisk) {
  const auto disk = make_machine("d1", "running");
  // The user attached a disk of their own and a disc image; both live outside the machine.
  const auto mine = root_dir() / "user" / "Mine.VDI";
  const auto iso = root_dir() / "user" / "tools.ISO";
  stdfs::create_directories(mine.parent_path());
  write_marker(iso, "disc");
  vbox({"createmedium", "disk", "--filename", mine.string(), "--size", "100"});
  // The machine is switched off for the attachments and put back to running below, so that the
  // delete has to shut it down first.
  vbox({"controlvm", "PEXIL-d1", "poweroff"});
  vbox({"storageattach", "PEXIL-d1", "--storagectl", "SATA", "--port", "2", "--device", "0", "--type", "hdd",
        "--medium", mine.string()});
  // make_machine created ports 0 to 2; the disc image on port 3 needs the count raised to 4.
  vbox({"storagectl", "PEXIL-d1", "--name", "SATA", "--portcount", "4"});
  vbox({"storageattach", "PEXIL-d1", "--storagectl", "SATA", "--port", "3", "--device", "0", "--type", "dvddrive",
        "--medium", iso.string()});
  ctl({"set-state", "PEXIL-d1", "running"});
  // The folder has to be read now, because slot() finds nothing once the machine is unregistered.
  const auto folder = stdfs::path(*slot("PEXIL-d1", "CfgFile=")).parent_path();
  ASSERT_TRUE(stdfs::exists(folder));

  app::State st;
  st.email = "u@example.test";
  st.vms = {vm_entry("e2"), vm_entry("d1", disk)};
  // The machine to be deleted is also the selected one, so the selection has to move to the
  // remaining e2.
  st.selected = "d1";
  save(st);
  // The credential name joins a kind, the account's email and the machine id. The entry for e2
  // shares the email and must survive.
  ASSERT_TRUE(creds.write("PEXIL", "credential:u@example.test:d1", "secret"));
  ASSERT_TRUE(creds.write("PEXIL", "relay:u@example.test:d1", "secret"));
  ASSERT_TRUE(creds.write("PEXIL", "credential:u@example.test:e2", "other"));
  start_forwarder("d1");

  auto o = run_id("delete_vm", "d1");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_EQ(*o.reply, "DELETED|已删除");
  EXPECT_FALSE(registered("PEXIL-d1"));
  EXPECT_FALSE(stdfs::exists(folder));
  // The data disk lies outside the machine folder as the user's disk does, but it is the one named
  // in the record, so it goes.
  EXPECT_FALSE(stdfs::exists(disk));
  EXPECT_TRUE(stdfs::exists(mine));
  EXPECT_TRUE(stdfs::exists(iso));
  auto after = store().state();
  ASSERT_EQ(after.vms.size(), 1u);
  EXPECT_EQ(after.vms[0].id, "e2");
  EXPECT_EQ(after.selected, "e2");
  EXPECT_FALSE(creds.peek("PEXIL", "credential:u@example.test:d1"));
  EXPECT_FALSE(creds.peek("PEXIL", "relay:u@example.test:d1"));
  EXPECT_TRUE(creds.peek("PEXIL", "credential:u@example.test:e2"));
  EXPECT_TRUE(forwarders().empty());
  EXPECT_EQ(logs("WARN", "vm"), std::vector<std::string>{"已删除「机器d1」（订阅不受影响）"});
}

TEST_F(Lifecycle, DeleteFallsBackToTheForcedCleanUp) {
  const auto disk = make_machine("f1");
  const auto folder = stdfs::path(*slot("PEXIL-f1", "CfgFile=")).parent_path();
  const auto system = folder / "PEXIL-f1.vdi";
  ASSERT_TRUE(stdfs::exists(system));
  // The fault has no limit, so each unregister with --delete fails and the clean-up has to manage
  // without it.
  add_fault({{"args", {"unregistervm", "PEXIL-f1", "--delete"}}, {"exit", 1}, {"stderr", "VBoxManage: error: locked"}});
  save(app::State{.vms = {vm_entry("f1", disk)}, .selected = "f1"});

  auto o = run_id("delete_vm", "f1");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_EQ(*o.reply, "DELETED|已删除");
  // The normal way is tried five times before the forced clean-up takes over.
  EXPECT_EQ(count_calls({"unregistervm", "PEXIL-f1", "--delete"}), 5u);
  // The forced way deletes the system disk through VirtualBox, one time, instead of leaving that
  // to the unregister.
  EXPECT_EQ(count_calls({"closemedium", "disk", system.string(), "--delete"}), 1u);
  // The command with --delete kept failing, so the registration must have been removed in some
  // other way.
  EXPECT_FALSE(registered("PEXIL-f1"));
  EXPECT_FALSE(stdfs::exists(system));
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_FALSE(stdfs::exists(disk));
  auto warns = logs("WARN", "vm");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "正常删除失败，改用强制清理：VBoxManage unregistervm 失败：VBoxManage: error: locked");
  EXPECT_TRUE(store().state().vms.empty());
  EXPECT_EQ(store().state().selected, "");
}

TEST_F(Lifecycle, DeleteWithoutVirtualBoxOrMachineOrLogin) {
  // VirtualBox no longer has the machine; a leftover folder of its name goes all the same.
  const auto leftover = root_dir() / "vbox-vms" / "PEXIL-g1";
  stdfs::create_directories(leftover / "Logs");
  auto g1 = vm_entry("g1");
  // The device id is what makes a server-side removal necessary. Without a login this cannot be
  // done, so the delete succeeds with a notice; h2 has no device id and gets the plain reply.
  g1.device_id = "dev-1";
  save(app::State{.email = "u@example.test", .vms = {g1, vm_entry("h2")}, .selected = "h2"});
  auto o = run_id("delete_vm", "g1");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_EQ(*o.reply, "DELETED|已删除。注意：UNBIND_SIGNED_OUT|未登录，无法移除服务器上的网络授权，请联系管理员手动移除");
  EXPECT_FALSE(stdfs::exists(leftover));
  EXPECT_EQ(count_calls({"controlvm"}), 0u);
  // Deleting a machine that is not selected leaves the selection alone.
  EXPECT_EQ(store().state().selected, "h2");

  // Without VirtualBox nothing is asked of it; the rest is done.
  no_virtualbox();
  // Empties the log so that the later check proves the second delete made no VBoxManage call.
  clear_calls();
  start_forwarder("h2");
  o = run_id("delete_vm", "h2");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_EQ(*o.reply, "DELETED|已删除");
  EXPECT_TRUE(vbox_calls().empty());
  EXPECT_TRUE(forwarders().empty());
  EXPECT_TRUE(store().state().vms.empty());

  // The record went with the first delete, so a repeat reports an unknown machine instead of
  // succeeding quietly.
  EXPECT_EQ(run_id("delete_vm", "h2").error(), "NO_VM|找不到这台虚拟机");
  EXPECT_EQ(logs("ERROR", "vm"), std::vector<std::string>{"删除虚拟机失败：NO_VM|找不到这台虚拟机"});
}

TEST(ForcedCleanUp, OnlyTheMachinesOwnMediaAreDeleted) {
  // The text holds two backslashes for each separator, as in the escaped output below, and the
  // parser hands the path back in that form.
  const std::string cfg = "C:\\\\VMs\\\\PEXIL-ab\\\\PEXIL-ab.vbox";
  const std::string out = "name=\"PEXIL-ab\"\nCfgFile=\"" + cfg +
                          "\"\n\"SATA-0-0\"=\"C:\\\\VMs\\\\PEXIL-ab\\\\PEXIL-ab.vdi\"\n"
                          "\"SATA-ImageUUID-0-0\"=\"1234\"\n\"SATA-1-0\"=\"D:\\\\Data\\\\disks\\\\ab-data.vdi\"\n"
                          "\"SATA-2-0\"=\"emptydrive\"\n\"SATA-3-0\"=\"none\"\n\"IDE-0-1\"=\"C:\\\\VMs\\\\PEXIL-ab\\\\x.ISO\"\n"
                          "\"SATA-4-0\"=\"E:\\\\Mine\\\\work.vdi\"\nnoequals\n";
  auto media = vb::parse_machine_media(out);
  EXPECT_EQ(media.cfg_file, cfg);
  // Four of the entries are media: SATA 0, 1 and 4 and IDE 0-1. The image UUID, the empty drive,
  // the "none" slot and the line without an equals sign are skipped.
  ASSERT_EQ(media.media.size(), 4u);
  EXPECT_EQ(media.media[0].controller, "SATA");
  EXPECT_EQ(media.media[0].port, "0");
  EXPECT_EQ(media.media[2].controller, "IDE");
  EXPECT_EQ(media.media[2].device, "1");
  // Written with single backslashes and other letter case than the row it has to match, so the
  // comparison must level out both.
  const std::string data = "d:\\data\\DISKS\\AB-DATA.VDI";
  struct Case {
    std::string medium;
    bool owned;
  };
  // A medium is owned when it lies in the machine's folder, snapshots included, or is the data
  // disk. A disc image is not owned even inside that folder. "PEXIL-abc" merely starts with the
  // same letters, and the path with ".." leads back out, so both are refused.
  for (const auto& c : std::vector<Case>{
           {"C:\\\\VMs\\\\PEXIL-ab\\\\PEXIL-ab.vdi", true},
           {"c:\\vms\\pexil-ab\\Snapshots\\{x}.vdi", true},
           {"D:\\\\Data\\\\disks\\\\ab-data.vdi", true},
           {"C:\\VMs\\PEXIL-ab\\x.ISO", false},
           {"C:\\VMs\\PEXIL-abc\\other.vdi", false},
           {"C:\\VMs\\PEXIL-ab\\..\\other.vdi", false},
           {"E:\\Mine\\work.vdi", false},
       }) {
    EXPECT_EQ(vb::owned_medium(c.medium, cfg, data), c.owned) << c.medium;
  }
  EXPECT_FALSE(vb::owned_medium("E:\\Mine\\work.vdi", "", ""));
  // A folder name is accepted with the exact "PEXIL-" prefix and neither separators nor "..",
  // since a forced clean-up removes the folder of that name.
  for (auto bad : {"PEXIL", "pexil-ab", "PEXIL-a/b", "PEXIL-a\\b", "PEXIL-..", "VM-1"})
    EXPECT_FALSE(vb::machine_folder_name_ok(bad)) << bad;
  EXPECT_TRUE(vb::machine_folder_name_ok("PEXIL-ab-1700000000"));
}

// ---- reset ----

TEST_F(Lifecycle, ResetRestoresTheFactoryStateWithANewDataDiskAndTheOwnShare) {
  const auto disk = make_machine("r1");
  // The factory snapshot shares another folder; the user chose their own since.
  vbox({"snapshot", "PEXIL-r1", "delete", "factory"});
  // The share is added between deleting and retaking the snapshot, so that a restore brings this
  // folder back in place of the user's choice.
  vbox({"sharedfolder", "add", "PEXIL-r1", "--name", "pexil-share", "--hostpath", (root_dir() / "default").string()});
  vbox({"snapshot", "PEXIL-r1", "take", "factory"});
  ctl({"set-state", "PEXIL-r1", "running"});
  // Replaces the disk file's content with a marker; if the text is still there after the reset,
  // the old disk was kept.
  write_marker(disk, "the user's files");
  auto r1 = vm_entry("r1", disk);
  r1.share_dir = (root_dir() / "mine" / "share").string();
  save(app::State{.vms = {r1}});
  start_forwarder("r1");
  // The bridge pinned the old system's SSH host key.
  const auto pin = hostx::hostx_dir() / "vm_host_keys" / crypto::sha256_hex("r1");
  stdfs::create_directories(pin.parent_path());
  ASSERT_TRUE(pexil::fs::write_atomic(pin, "ssh-ed25519 AAAAold"));
  // Makes sure the pin is really found beforehand; otherwise its absence after the reset would
  // prove nothing.
  ASSERT_TRUE(hostx::pinned_host_key("r1"));
  clear_calls();

  auto o = run_id("reset_vm", "r1");
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_TRUE(o.reply->is_null());
  EXPECT_EQ(machine_state("PEXIL-r1"), "poweroff");
  EXPECT_TRUE(forwarders().empty());
  // A new, empty data disk at the same path, on port 1.
  ASSERT_TRUE(stdfs::exists(disk));
  EXPECT_EQ(pexil::fs::read_file(disk)->find("the user's files"), std::string::npos);
  EXPECT_EQ(slot("PEXIL-r1", "\"SATA-1-0\"="), disk.string());
  EXPECT_EQ(count_calls({"createmedium", "disk", "--filename", disk.string(), "--size", "51200"}), 1u);
  // The restore brought the factory share back, so the reset had to point it at the recorded
  // folder again, creating that folder on the way.
  EXPECT_EQ(share_host("PEXIL-r1"), r1.share_dir);
  EXPECT_TRUE(stdfs::is_directory(r1.share_dir));
  EXPECT_FALSE(hostx::pinned_host_key("r1"));  // the restored system's new key is pinned afresh
  EXPECT_EQ(logs("WARN", "vm"), std::vector<std::string>{"「机器r1」恢复出厂"});
  EXPECT_TRUE(logs("ERROR", "vm").empty());
  // The record is unchanged: the new disk has the old path, and the share setting is the user's.
  EXPECT_EQ(store().state().vms[0], r1);

  // The factory state already points there: no shared-folder change at all.
  const auto factory_share = (root_dir() / "default").string();
  // From here on the recorded folder equals the one in the snapshot, so the restore alone already
  // gives the right share.
  ASSERT_TRUE(change_state(store(), [&](app::State& s) -> Status {
    s.vms[0].share_dir = factory_share;
    return {};
  }));
  clear_calls();
  ASSERT_TRUE(run_id("reset_vm", "r1").reply);
  EXPECT_EQ(count_calls({"sharedfolder"}), 0u);
  // With no share to change, the host folder is not created either.
  EXPECT_FALSE(stdfs::exists(factory_share));
}

// ---- upgrade ----

// Reads of the old machine through the switch: its state, then its controller for the detach.
constexpr int kOldMachineReadsThroughTheSwitch = 2;

// Extends the fixture with a signed-in service client, a current template and machine u1 on system
// version 1.0.0, while the service offers 2.0.0. Table tests call SetUp and TearDown themselves
// for each further row.
class Upgrade : public Lifecycle {
 protected:
  static void SetUpTestSuite() { SimService::get().add_instance("up"); }
  void SetUp() override {
    Lifecycle::SetUp();
    auto& svc = SimService::get();
    // The service instance is shared by the whole suite, so what an earlier test patched has to be
    // undone.
    svc.reset();
    auto s = api::build_settings();
    s.ca_file = svc.ca_file();
    s.builtin_bases = {};
    // The image entry is signed with the test key below, so the client has to trust that key for
    // the manifest to be accepted.
    s.trusted_keys = {test_public_key()};
    // Comes before the session is made, because rebuild() replaces the api() object that the
    // session is taken from.
    rebuild(s);
    auto session = *api().session_client(svc.base("up"));
    auto tokens = svc.tokens();
    api::Tokens t;
    t.access_token = tokens["access_token"].get<std::string>();
    t.refresh_token = tokens["refresh_token"].get<std::string>();
    *session->tokens.try_lock().value() = t;
    **api().session_slot().try_lock() = session;
    // The template is current: the image step only reads the signed manifest.
    Value image = {{"version", "2.0.0"},     {"url", "https://127.0.0.1:1/img.ova"},
                   {"sha256", std::string(64, 'a')}, {"size", 1000},
                   {"arch", "x86_64"}};
    // The right side is evaluated first, so the signature covers the entry before the signature
    // field is added to it.
    image["signature"] = sign_release("image", image);
    svc.patch({{"manifest", {{"image", image}}}});
    ctl({"add-machine", "PEXIL-Template", "--disk"});
    disk = make_machine("u1");
    write_marker(disk, "the user's files");
    auto u1 = vm_entry("u1", disk);
    u1.image_version = "1.0.0";
    // Set to true so that the upgrade test can see it fall back to false for the new machine.
    u1.fwd_ready = true;
    u1.share_dir = (root_dir() / "share-u1").string();
    app::State st;
    st.image_version = "2.0.0";
    // Version and checksum equal those of the manifest entry, which makes the template current and
    // spares a download.
    st.image_sha256 = std::string(64, 'a');
    st.template_ready = true;
    st.vms = {u1};
    save(st);
    // Read back from the store, so later comparisons use the record in its saved form.
    before = store().state().vms[0];
    (void)app.take();
  }
  void TearDown() override {
    // A table's case tears down by itself before the next; the last is torn down twice.
    if (stack) **api().session_slot().try_lock() = nullptr;
    Lifecycle::TearDown();
  }
  std::vector<std::string> steps() {
    std::vector<std::string> out;
    for (const auto& e : app.events())
      if (e.name == "progress") out.push_back(e.payload["step"].get<std::string>());
    return out;
  }
  std::vector<std::string> clones() {
    std::vector<std::string> out;
    const auto store = sim_store();
    // The trailing hyphen in the prefix keeps the old "PEXIL-u1" out, so the list holds just
    // clones of it.
    for (const auto& m : store["machines"])
      if (m["name"].get<std::string>().rfind("PEXIL-u1-", 0) == 0) out.push_back(m["name"].get<std::string>());
    return out;
  }
  // The old machine as it was: registered, its data disk on port 1 with the user's files.
  void expect_old_machine_intact() {
    // The whole record is compared, so a half-written change to any field shows up.
    EXPECT_EQ(store().state().vms[0], before);
    EXPECT_TRUE(registered("PEXIL-u1"));
    EXPECT_EQ(slot("PEXIL-u1", "\"SATA-1-0\"="), disk.string());
    EXPECT_EQ(pexil::fs::read_file(disk).value_or(""), "the user's files");
  }

  stdfs::path disk;
  app::VmEntry before;
};

TEST_F(Upgrade, MovesTheDataDiskToAFreshClone) {
  // A disk of the user's own on the old machine is not deleted with it.
  const auto mine = root_dir() / "user" / "mine.vdi";
  stdfs::create_directories(mine.parent_path());
  vbox({"createmedium", "disk", "--filename", mine.string(), "--size", "100"});
  vbox({"storageattach", "PEXIL-u1", "--storagectl", "SATA", "--port", "2", "--device", "0", "--type", "hdd",
        "--medium", mine.string()});
  auto o = run_id("upgrade_vm", "u1");
  ASSERT_TRUE(o.reply) << o.error();
  // The reply is the new system version, not a code with a text.
  EXPECT_EQ(*o.reply, "2.0.0");
  auto vm = store().state().vms[0];
  EXPECT_EQ(vm.machine.rfind("PEXIL-u1-", 0), 0u);
  EXPECT_EQ(vm.id, "u1");
  EXPECT_EQ(vm.image_version, "2.0.0");
  EXPECT_EQ(vm.data_disk, disk.string());
  // The flag belonged to the old system and must not carry over to the clone.
  EXPECT_FALSE(vm.fwd_ready);
  EXPECT_FALSE(registered("PEXIL-u1"));
  EXPECT_EQ(clones(), std::vector<std::string>{vm.machine});
  EXPECT_EQ(slot(vm.machine, "\"SATA-1-0\"="), disk.string());
  // The clone gets its own factory snapshot, so a later reset has something to go back to.
  EXPECT_EQ(slot(vm.machine, "SnapshotName="), "factory");
  EXPECT_EQ(share_host(vm.machine), before.share_dir);
  // The marker text survives because the disk file itself is moved over and not copied or created
  // anew.
  EXPECT_EQ(pexil::fs::read_file(disk).value_or(""), "the user's files");
  EXPECT_TRUE(stdfs::exists(mine));
  EXPECT_EQ(steps(), (std::vector<std::string>{"precheck", "image", "import", "done"}));
  EXPECT_EQ(logs("INFO", "upgrade"),
            (std::vector<std::string>{"「机器u1」系统更新：1.0.0 → 2.0.0", "系统已更新到 2.0.0"}));

  // Once more: nothing to do.
  auto again = run_id("upgrade_vm", "u1");
  EXPECT_EQ(again.error(), "UP_TO_DATE|已经是最新的系统版本（2.0.0）");
  EXPECT_EQ(logs("ERROR", "upgrade"), std::vector<std::string>{again.error()});
}

TEST_F(Upgrade, EveryFailingStepLeavesTheOldMachineAndItsData) {
  struct Case {
    std::string what;
    // Null stands for a failing write of the state file; other rows give the leading arguments of
    // the VBoxManage call to break.
    Value fault_args;
    std::string error_prefix;
  };
  // This prefix belongs to failures from the first detach onwards, when there is something to
  // undo. A failed clone has changed nothing on the old machine and reports the plain error.
  const std::string restored = "UPGRADE_RESTORED|更新系统失败，已还原，虚拟机没有任何改动: ";
  // The rows follow the order of the upgrade. The clone's name is generated, so the faults match
  // it as "PEXIL-u1-*"; the detach fault names "--medium none", so putting the disk back on the
  // old machine is not hit by it.
  const std::vector<Case> cases = {
      {"clone", {"clonevm"}, "VBoxManage clonevm 失败："},
      {"old data slot", {"storageattach", "PEXIL-u1", "--storagectl", "SATA", "--port", "1", "--device", "0", "--medium",
                         "none"}, restored + "VBoxManage storageattach 失败："},
      {"new data slot", {"storageattach", "PEXIL-u1-*", "--storagectl", "SATA", "--port", "1", "--device", "0",
                         "--type"}, restored + "VBoxManage storageattach 失败："},
      {"shared folder", {"sharedfolder", "add", "PEXIL-u1-*"}, restored + "VBoxManage sharedfolder 失败："},
      {"snapshot", {"snapshot", "PEXIL-u1-*", "take"}, restored + "VBoxManage snapshot 失败："},
      {"record", Value(), restored + "STATE_WRITE|写入状态文件失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework has already run SetUp for the first row; later rows need their own after the
    // TearDown at the end of the loop.
    if (&c != &cases.front()) SetUp();
    if (c.fault_args.is_null())
      pexil::test::fail_file_replace(true);
    else
      add_fault({{"args", c.fault_args}, {"exit", 1}, {"stderr", "VBoxManage: error: injected"}});
    auto o = run_id("upgrade_vm", "u1");
    // Switched off before the assertions, so a failing one cannot leave it on for later tests.
    pexil::test::fail_file_replace(false);
    ASSERT_FALSE(o.reply);
    EXPECT_EQ(o.error().rfind(c.error_prefix, 0), 0u) << o.error();
    EXPECT_EQ(logs("ERROR", "upgrade"), std::vector<std::string>{o.error()});
    expect_old_machine_intact();
    // Besides restoring the old machine, the undo has to remove the unfinished clone.
    EXPECT_TRUE(clones().empty());
    TearDown();
  }
}

// Once the record points at the new clone, the old network and the old system's SSH host
// key go whatever the reads of the old machine say afterwards.
TEST_F(Upgrade, AFailedReadAfterTheSwitchStillFinishesTheCleanUp) {
  start_forwarder("u1");
  const auto pin = hostx::hostx_dir() / "vm_host_keys" / crypto::sha256_hex("u1");
  stdfs::create_directories(pin.parent_path());
  ASSERT_TRUE(pexil::fs::write_atomic(pin, "ssh-ed25519 AAAAold"));
  // The old machine's reads up to and through the switch pass; every later one fails.
  add_fault({{"args", {"showvminfo", "PEXIL-u1"}}, {"skip", kOldMachineReadsThroughTheSwitch}, {"exit", 1},
             {"stderr", "VBoxManage: error: injected"}});
  auto o = run_id("upgrade_vm", "u1");
  // From this point a failure in the clean-up is a warning and not an error, because the user's
  // machine already runs on the new system.
  ASSERT_TRUE(o.reply) << o.error();
  EXPECT_EQ(*o.reply, "2.0.0");
  const auto vm = store().state().vms[0];
  EXPECT_EQ(vm.machine.rfind("PEXIL-u1-", 0), 0u);
  EXPECT_EQ(slot(vm.machine, "\"SATA-1-0\"="), disk.string());
  EXPECT_TRUE(forwarders().empty());
  EXPECT_FALSE(hostx::pinned_host_key("u1"));
  // The old machine could not be looked at, so it stays; the user is told.
  EXPECT_TRUE(registered("PEXIL-u1"));
  const auto warned = logs("WARN", "upgrade");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].rfind("旧虚拟机 PEXIL-u1 没删掉", 0), 0u) << warned[0];
  EXPECT_TRUE(logs("ERROR", "upgrade").empty());
}

TEST_F(Upgrade, RefusalsBeforeAnyChange) {
  ctl({"set-state", "PEXIL-u1", "running"});
  EXPECT_EQ(run_id("upgrade_vm", "u1").error(), "NEED_POWEROFF|请先关闭这台虚拟机，再更新系统");
  // The refusal comes before the first progress event, so the page shows no step that did not
  // happen.
  EXPECT_TRUE(steps().empty());
  ctl({"set-state", "PEXIL-u1", "saved"});
  vbox({"unregistervm", "PEXIL-u1"});
  // Here the record exists but its machine does not; the next line has no record at all and gets
  // another code.
  EXPECT_EQ(run_id("upgrade_vm", "u1").error(), "VM_MISSING|这台虚拟机在 VirtualBox 里已不存在，可以删除后重新创建");
  EXPECT_EQ(run_id("upgrade_vm", "zz").error(), "NO_VM|找不到这台虚拟机");
  **api().session_slot().try_lock() = nullptr;
  // The same id gave VM_MISSING a moment ago, so the login is checked before the machine is looked
  // up.
  EXPECT_EQ(run_id("upgrade_vm", "u1").error(), "UNAUTHORIZED|未登录");
}

TEST_F(Upgrade, MigratesAMachineWithoutADataDiskFirst) {
  struct Case {
    std::string what;
    std::optional<std::string> answer;  // what the guest reports in /pexil/status/data_disk
    // Empty when the migration is expected to succeed.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mounted", "mounted", ""},
      {"too old", "none", "MIGRATE_FAILED|迁移文件失败，虚拟机没有任何改动: NO_DATA_DISK|虚拟机没有用上数据盘（系统版本太旧，不支持数据盘）"},
      {"no answer", std::nullopt, "MIGRATE_FAILED|迁移文件失败，虚拟机没有任何改动: MIGRATE_TIMEOUT|等待虚拟机迁移文件超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (&c != &cases.front()) SetUp();
    // A machine from before data disks: none attached, none recorded.
    vbox({"storageattach", "PEXIL-u1", "--storagectl", "SATA", "--port", "1", "--device", "0", "--medium", "none"});
    // The file goes too, so the path is free for the disk that the migration creates.
    vbox({"closemedium", "disk", disk.string(), "--delete"});
    ASSERT_TRUE(change_state(store(), [](app::State& s) -> Status {
      s.vms[0].data_disk.clear();
      return {};
    }));
    // Without an answer no property is set, and the command has to run into its timeout.
    if (c.answer)
      ctl({"set-behaviour", "PEXIL-u1", "on_start_props", json::dump(Value{{"/pexil/status/data_disk", *c.answer}})});
    auto o = run_id("upgrade_vm", "u1");
    const auto seen = steps();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "migrate"), 1);
    // The same pattern as in make_machine: the id followed by "-data.vdi" in the disks folder.
    const auto expected_disk = data / "disks" / "u1-data.vdi";
    if (c.error.empty()) {
      ASSERT_TRUE(o.reply) << o.error();
      auto vm = store().state().vms[0];
      EXPECT_EQ(vm.data_disk, expected_disk.string());
      EXPECT_EQ(slot(vm.machine, "\"SATA-1-0\"="), expected_disk.string());
      // The old system has to run one time without a window, so that the guest itself can move the
      // files to the new disk.
      EXPECT_EQ(count_calls({"startvm", "PEXIL-u1", "--type", "headless"}), 1u);
    } else {
      EXPECT_EQ(o.error(), c.error);
      // A failed migration shuts the machine down again and removes the new disk, its attachment
      // and its record, as the message promises.
      EXPECT_EQ(machine_state("PEXIL-u1"), "poweroff");
      EXPECT_FALSE(stdfs::exists(expected_disk));
      EXPECT_EQ(store().state().vms[0].data_disk, "");
      EXPECT_EQ(slot("PEXIL-u1", "\"SATA-1-0\"="), "none");
      if (!c.answer) {
        // Virtual time: the 180 s are at least 360 clock steps of 500 ms and pass far faster in
        // reality.
        EXPECT_GE(o.waited, 180s);
      }
    }
    TearDown();
  }
}

// ---- display preferences ----

TEST_F(Lifecycle, DisplayPreferencesRoundTrip) {
  auto odd = vm_entry("p1");
  // 110 is not among the offered sizes, so it is shown as 100.
  odd.display.vm_zoom = 110;
  save(app::State{.vms = {odd}});
  const Value zooms = {75, 100, 125, 150, 175, 200};
  auto shown = run_id("display_prefs", "p1");
  ASSERT_TRUE(shown.reply);
  EXPECT_EQ(*shown.reply, (Value{{"vm_zoom", 100}, {"fusion_zoom", 100}, {"zooms", zooms}}));
  // Reading for an unknown id gives the defaults, whereas changing one is refused below.
  EXPECT_EQ(*run_id("display_prefs", "nobody").reply, (Value{{"vm_zoom", 100}, {"fusion_zoom", 100}, {"zooms", zooms}}));

  // Both sizes are invalid; the error names the first one, 90.
  auto bad = run("set_display_prefs", {{"id", "p1"}, {"vmZoom", 90}, {"fusionZoom", 300}});
  EXPECT_EQ(bad.error(), "不支持的大小：90%");
  EXPECT_EQ(run("set_display_prefs", {{"id", "x"}, {"vmZoom", 100}, {"fusionZoom", 100}}).error(), "NO_VM|找不到这台虚拟机");

  auto set = run("set_display_prefs", {{"id", "p1"}, {"vmZoom", 125}, {"fusionZoom", 150}});
  ASSERT_TRUE(set.reply) << set.error();
  EXPECT_EQ(*set.reply, (Value{{"vm_zoom", 125}, {"fusion_zoom", 150}, {"zooms", zooms}}));
  // Chosen sizes are stored as they are. After the reset further down the record holds zeros
  // instead, which are shown as 100.
  EXPECT_EQ(store().state().vms[0].display, (app::Prefs{125, 150, false}));
  EXPECT_EQ(*run_id("display_prefs", "p1").reply, *set.reply);
  EXPECT_EQ(logs("INFO", "display"), std::vector<std::string>{"「机器p1」显示设置：虚拟机 125%，融合模式 150%"});
  // No machine has been made in the simulator so far, so there is no guest to inform.
  EXPECT_EQ(count_calls({"guestproperty"}), 0u);

  // A running machine is told at once: its screen key is written (or, when the host screen
  // cannot be measured, deleted).
  make_machine("p1", "running");
  clear_calls();
  auto reset = run_id("reset_display_prefs", "p1");
  ASSERT_TRUE(reset.reply) << reset.error();
  EXPECT_EQ(*reset.reply, (Value{{"vm_zoom", 100}, {"fusion_zoom", 100}, {"zooms", zooms}}));
  EXPECT_EQ(store().state().vms[0].display, (app::Prefs{0, 0, true}));
  // Counts calls on the screen key whatever the subcommand, since c[1] may set or delete it.
  // Exactly one is expected for a change.
  std::size_t told = 0;
  for (const auto& c : vbox_calls())
    told += c.size() >= 4 && c[0] == "guestproperty" && c[2] == "PEXIL-p1" && c[3] == "/pexil/host/screen";
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(run_id("reset_display_prefs", "x").error(), "NO_VM|找不到这台虚拟机");

  // The write of the state file fails, so the command has to report it and the record must keep
  // the values from the reset.
  pexil::test::fail_file_replace(true);
  auto unsaved = run("set_display_prefs", {{"id", "p1"}, {"vmZoom", 200}, {"fusionZoom", 75}});
  pexil::test::fail_file_replace(false);
  EXPECT_EQ(unsaved.error().rfind("保存显示设置失败：STATE_WRITE|写入状态文件失败", 0), 0u) << unsaved.error();
  EXPECT_EQ(store().state().vms[0].display, (app::Prefs{0, 0, true}));
}

}  // namespace
}  // namespace pexil::test
