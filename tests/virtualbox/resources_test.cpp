/*
 * Tests how machines are named and how processor and memory sizes are limited, stored and passed
 * on to VirtualBox. The name and limit rules run as plain functions on made-up input. The fixture
 * tests go through the VirtualBox object, which works on the saved state and the simulated tool,
 * so they look at three places: the returned value, the store, and the recorded tool calls or log.
 * Changing sizes also takes the shared op_lock, and the machine must be off or aborted for the
 * change to be accepted.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "pexil/app/app_state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "pexil/virtualbox/resources.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "../support/vbox_sim.hpp"
#include "../support/log_match.hpp"
#include "../support/waits.hpp"
#include "handed.hpp"

using namespace pexil;
using namespace pexil::test;
namespace vb = pexil::virtualbox;

namespace {

// Ids follow the position in the list, id0, id1 and so on; the name cases below use them to say
// which machine is exempt.
std::vector<app::VmEntry> named(std::initializer_list<const char*> names) {
  std::vector<app::VmEntry> out;
  int i = 0;
  for (const char* n : names) {
    app::VmEntry v;
    v.id = "id" + std::to_string(i++);
    v.name = n;
    out.push_back(v);
  }
  return out;
}

class Resources : public SimTest {
 protected:
  // The base SetUp must be called by hand, because this override replaces it. The state is saved
  // and the machines are added before the object under test is built.
  void SetUp() override {
    SimTest::SetUp();
    app::State s;
    s.vms.push_back(entry("aaaa0001", "工作机", "PEXIL-aaaa0001"));
    s.vms.push_back(entry("aaaa0002", "Dev Box", "PEXIL-aaaa0002"));
    save(s);
    // The first machine's sizes are given because the report test reads them back. The second
    // starts out running so that a change to it can be refused.
    ctl({"add-machine", "PEXIL-aaaa0001", "--cpus", "2", "--memory", "4096"});
    ctl({"add-machine", "PEXIL-aaaa0002", "--state", "running"});
    sim_host({.cores = 8, .mem_gib = 16});
    handed = std::make_unique<HandedVirtualBox>(store(), api());
  }
  // Valid only after SetUp has filled handed.
  vb::VirtualBox& box() { return handed->vb; }
  app::AppState app;
  std::unique_ptr<HandedVirtualBox> handed;
};

}  // namespace

TEST(Names, DefaultNameAndRules) {
  EXPECT_EQ(vb::default_vm_name({}), "虚拟机 1");
  // The lowest free number is taken, not the highest plus one: with 1 and 3 in use the answer is
  // 2.
  EXPECT_EQ(vb::default_vm_name(named({"虚拟机 1", "虚拟机 3"})), "虚拟机 2");

  auto vms = named({"Work", "Ünïcode"});
  struct {
    // The id of the machine being renamed, left out of the duplicate search so that it can keep
    // its name or change only its case.
    std::optional<std::string_view> except;
    const char* name;
    const char* want;  // trimmed name, or the refusal
  } cases[] = {
      {std::nullopt, "   ", "BAD_NAME|名称不能为空"},
      {std::nullopt, "  二十个字二十个字二十个字二十个字二十个字  ", "二十个字二十个字二十个字二十个字二十个字"},
      {std::nullopt, "二十一个字二十个字二十个字二十个字二十个字", "BAD_NAME|名称最长 20 个字"},
      {std::nullopt, "tab\there", "BAD_NAME|名称里不能有控制字符"},
      {std::nullopt, "line\nbreak", "BAD_NAME|名称里不能有控制字符"},
      {std::nullopt, "c1\xC2\x85x", "BAD_NAME|名称里不能有控制字符"},
      {std::nullopt, "WORK", "BAD_NAME|已有同名的虚拟机"},
      {std::nullopt, "ÜNÏCODE", "BAD_NAME|已有同名的虚拟机"},
      {"id0", "WORK", "WORK"},  // the machine itself is excepted
      {"id1", "work", "BAD_NAME|已有同名的虚拟机"},
  };
  // Length is counted in characters after trimming: twenty Chinese characters pass although they
  // take 60 bytes in UTF-8, and twenty-one do not. Duplicates are found without regard to case,
  // beyond ASCII too. The bytes C2 85 are one control character, U+0085, so a check for ASCII
  // controls alone would miss it.
  for (const auto& c : cases) {
    auto r = vb::validate_vm_name(vms, c.except, c.name);
    EXPECT_EQ(r ? *r : r.error().text(), c.want) << c.name;
  }
}

// The rows fit these bounds: the processor maximum is the core count held within 1 and 8, or 2 in
// compat mode; the memory maximum is three quarters of the memory held within 2048 and 16384 MB;
// automatic memory is a quarter held within 2048 and 8192. With 16 GB that gives 12288 and 4096.
// With 4 GB a quarter would be 1024, so 2048 is used.
TEST(Names, ResourceFormulas) {
  struct {
    std::uint32_t cores;
    double ram;
    bool compat;
    // Filled by position: maximum processors, minimum memory, maximum memory, automatic
    // processors, automatic memory.
    vb::ResourceLimits want;
  } cases[] = {
      {8, 16, false, {8, 2048, 12288, 4, 4096}},
      {4, 8, false, {4, 2048, 6144, 2, 2048}},
      {12, 32, true, {2, 2048, 16384, 1, 8192}},
      {16, 64, true, {2, 2048, 16384, 1, 8192}},
      {2, 4, false, {2, 2048, 3072, 2, 2048}},
      {0, 0.5, false, {1, 2048, 2048, 2, 2048}},
      {24, 128, false, {8, 2048, 16384, 4, 8192}},
  };
  for (const auto& c : cases) {
    virtualbox::precheck::SysInfo s;
    s.cores = c.cores;
    s.ram_gb = c.ram;
    // The compat column feeds the hypervisor flag, the one that is set when KVM holds the
    // processor.
    s.hypervisor = c.compat;
    auto r = vb::resource_limits(s);
    EXPECT_EQ(r.max_cpus, c.want.max_cpus) << c.cores << "/" << c.ram;
    EXPECT_EQ(r.max_mem_mb, c.want.max_mem_mb) << c.cores << "/" << c.ram;
    EXPECT_EQ(r.auto_cpus, c.want.auto_cpus) << c.cores << "/" << c.ram;
    EXPECT_EQ(r.auto_mem_mb, c.want.auto_mem_mb) << c.cores << "/" << c.ram;
    EXPECT_EQ(r.min_mem_mb, 2048u);
  }
}

TEST_F(Resources, RenameAndSelect) {
  EXPECT_EQ(box().default_vm_name()->get<std::string>(), "虚拟机 1");
  auto r = rt::block_on(box().rename_vm("aaaa0001", "  新名字 "));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "新名字");
  EXPECT_TRUE(logged({.text = "「工作机」改名为「新名字」"}));
  auto st = store().state();
  EXPECT_EQ(st.vms[0].name, "新名字");
  EXPECT_EQ(st.vms[0].machine, "PEXIL-aaaa0001");  // VirtualBox is not touched
  EXPECT_EQ(count_calls({}), 0u);

  // Differs from the second machine's "Dev Box" in case alone, so the duplicate rule also holds on
  // the way through the store.
  auto dup = rt::block_on(box().rename_vm("aaaa0001", "dev box"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().wire(), "BAD_NAME|已有同名的虚拟机");
  EXPECT_EQ(rt::block_on(box().rename_vm("nope", "x")).error().wire(), "NO_VM|找不到这台虚拟机");

  ASSERT_TRUE(rt::block_on(box().select_vm("aaaa0002")));
  EXPECT_EQ(store().state().selected, "aaaa0002");
  EXPECT_EQ(rt::block_on(box().select_vm("nope")).error().wire(), "NO_VM|找不到这台虚拟机");
  // A refused selection must leave the earlier one in place.
  EXPECT_EQ(store().state().selected, "aaaa0002");
}

TEST_F(Resources, ReportAndChange) {
  // The current sizes are those of the machine, the automatic and limit values come from the
  // simulated 8 cores and 16 GB. "custom" is false because the entry has no sizes of its own
  // stored.
  auto rep = rt::block_on(box().vm_resources("aaaa0001"));
  ASSERT_TRUE(rep) << rep.error().chain();
  EXPECT_EQ(json::dump(*rep),
            R"({"cpus":2,"mem_mb":4096,"auto_cpus":4,"auto_mem_mb":4096,"max_cpus":8,"min_mem_mb":2048,)"
            R"("max_mem_mb":12288,"custom":false,"compat":false})");

  // A running machine is refused; so is a saved one; an aborted one is accepted.
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0002", 2, 4096)).error().wire(),
            "NEED_POWEROFF|请先关机再调整虚拟机配置");
  ctl({"set-state", "PEXIL-aaaa0002", "saved"});
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0002", 2, 4096)).error().wire(),
            "NEED_POWEROFF|请先关机再调整虚拟机配置");
  ctl({"set-state", "PEXIL-aaaa0002", "aborted"});
  EXPECT_TRUE(rt::block_on(box().set_vm_resources(app, "aaaa0002", 2, 4096)));

  // Zero means automatic and is exempt from the range check, so each of these calls fails on the
  // other value. 12289 is one above the maximum.
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 9, 0)).error().wire(), "BAD_RESOURCES|CPU 核数最多 8");
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 0, 1024)).error().wire(),
            "BAD_RESOURCES|内存要在 2048–12288 MB 之间");
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 0, 12289)).error().wire(),
            "BAD_RESOURCES|内存要在 2048–12288 MB 之间");

  // Custom values are stored and applied.
  clear_calls();
  // Processors and memory go out as two separate modifyvm runs, which lets one fail without
  // stopping the other.
  ASSERT_TRUE(rt::block_on(box().set_vm_resources(app, "aaaa0001", 6, 8192)));
  auto st = store().state();
  EXPECT_EQ(st.vms[0].res_cpus, 6u);
  EXPECT_EQ(st.vms[0].res_mem_mb, 8192u);
  EXPECT_EQ(count_calls({"modifyvm", "PEXIL-aaaa0001", "--cpus", "6"}), 1u);
  EXPECT_EQ(count_calls({"modifyvm", "PEXIL-aaaa0001", "--memory", "8192"}), 1u);
  EXPECT_TRUE(logged({.text = "PEXIL-aaaa0001：CPU 设为 6 核（用户配置）"}));
  auto custom = rt::block_on(box().vm_resources("aaaa0001"));
  EXPECT_EQ((*custom)["custom"], true);
  EXPECT_EQ((*custom)["cpus"], 6);

  // 0 and 0: automatic, and the automatic values are applied at once.
  clear_calls();
  ASSERT_TRUE(rt::block_on(box().set_vm_resources(app, "aaaa0001", 0, 0)));
  st = store().state();
  // The store keeps the zeros, meaning "automatic", while the tool receives the worked-out 4 and
  // 4096. Storing the worked-out values would turn the machine into a custom one.
  EXPECT_EQ(st.vms[0].res_cpus, 0u);
  EXPECT_EQ(st.vms[0].res_mem_mb, 0u);
  EXPECT_EQ(count_calls({"modifyvm", "PEXIL-aaaa0001", "--cpus", "4"}), 1u);
  EXPECT_EQ(count_calls({"modifyvm", "PEXIL-aaaa0001", "--memory", "4096"}), 1u);

  // Values VirtualBox already has: no modifyvm at all.
  clear_calls();
  // The step before left the machine at 4 and 4096, so this one depends on it. The present values
  // are compared before anything is written.
  rt::block_on(box().apply_resources("PEXIL-aaaa0001", 4, 4096));
  EXPECT_EQ(count_calls({"modifyvm"}), 0u);
  // A failing modifyvm is logged; the memory change still runs.
  add_fault({{"args", {"modifyvm", "*", "--cpus"}}, {"exit", 1}, {"stderr", "locked"}, {"times", 1}});
  rt::block_on(box().apply_resources("PEXIL-aaaa0001", 2, 3072));
  EXPECT_TRUE(logged({.text = "PEXIL-aaaa0001：设置 CPU 数失败：VBoxManage modifyvm 失败：locked"}));
  EXPECT_EQ(count_calls({"modifyvm", "PEXIL-aaaa0001", "--memory", "3072"}), 1u);
}

TEST_F(Resources, GuardCompatAndMissingVirtualBox) {
  {
    // The guard lives to the end of this block, so the command meets a lock that is already taken
    // and is refused at once instead of waiting.
    auto held = app.op_lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 2, 4096)).error().wire(),
              "BUSY|另一个操作正在进行，请稍候");
  }
  EXPECT_FALSE(app.op_lock.is_locked());  // released after the command
  ASSERT_TRUE(rt::block_on(box().set_vm_resources(app, "aaaa0001", 2, 4096)));
  EXPECT_FALSE(app.op_lock.is_locked());

  // Compat mode caps the processors at 2 and the automatic count at 1, even with 16 cores; so 2 is
  // accepted below and 3 refused.
  sim_host({.cores = 16, .mem_gib = 16, .kvm_in_use = "kvm_intel"});
  auto rep = rt::block_on(box().vm_resources("aaaa0001"));
  EXPECT_EQ((*rep)["max_cpus"], 2);
  EXPECT_EQ((*rep)["auto_cpus"], 1);
  EXPECT_EQ((*rep)["compat"], true);
  EXPECT_TRUE(rt::block_on(box().set_vm_resources(app, "aaaa0001", 2, 0)));
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 3, 0)).error().wire(), "BAD_RESOURCES|CPU 核数最多 2");

  // A machine VirtualBox cannot read: automatic values stand in.
  auto st = store().state();
  // Present in the state but never added to the simulated tool, so its sizes cannot be read.
  st.vms.push_back(entry("aaaa0003", "gone", "PEXIL-aaaa0003"));
  save(st);
  auto gone = rt::block_on(box().vm_resources("aaaa0003"));
  ASSERT_TRUE(gone);
  // One processor is the automatic count while KVM is in use, and 4096 is a quarter of 16 GB.
  EXPECT_EQ((*gone)["cpus"], 1);
  EXPECT_EQ((*gone)["mem_mb"], 4096);

  // A missing VirtualBox is an error for both commands, unlike a single unreadable machine, which
  // still gets a report.
  no_virtualbox();
  EXPECT_EQ(rt::block_on(box().vm_resources("aaaa0001")).error().wire(), "NEED_VIRTUALBOX|未检测到 VirtualBox");
  EXPECT_EQ(rt::block_on(box().set_vm_resources(app, "aaaa0001", 0, 0)).error().wire(), "NEED_VIRTUALBOX|未检测到 VirtualBox");
}

