/*
 * Tests the readiness check in two layers: pure rules that turn a filled SysInfo into levelled
 * check items, and readers that fill a SysInfo from a computer's system files. The rule tests
 * start from a computer that passes and change one or two facts, so an item's level can be traced
 * to that change. The fixture tests then run the readers over stored trees and over the simulated
 * computer, ending with run_checks, which joins the facts with VirtualBox's answer. Throughout, a
 * "fail" item clears can_install while a "warn" item leaves it set.
 */
#include <gtest/gtest.h>

#include "pexil/base/json.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/virtualbox/precheck.hpp"
#include "../support/vbox_sim.hpp"

using namespace pexil;
using namespace pexil::test;
namespace precheck = pexil::virtualbox::precheck;
using precheck::SysInfo;

namespace {

// The baseline sits clear of the limits: 16 GB of memory against 8 and 120 GB of disk against 40.
// Fields not set here, such as hypervisor, kvm and guest, keep their defaults, which the tests
// treat as no KVM and no outer machine.
SysInfo host() {
  SysInfo s;
  s.os = "Debian GNU/Linux 12 (bookworm)";
  s.ram_gb = 16;
  s.cores = 8;
  s.virt = true;
  s.free_gb = 120;
  s.vbox_driver = true;
  return s;
}

// Returns a pointer into the report's own list, so the report must outlive it. Null means the
// check was not reported, which is a normal outcome for an item like "compat".
const precheck::CheckItem* item(const precheck::PrecheckReport& r, std::string_view id) {
  for (const auto& c : r.checks)
    if (c.id == id) return &c;
  return nullptr;
}

class Precheck : public SimTest {
 protected:
  pexil::virtualbox::Hypervisor vbox;
};

}  // namespace

// Both sides of each limit are tried. Memory is ok from 8 GB, a warning from 6 and a failure at
// 5.9; disk is ok from 40 GB, a warning from 25 and a failure at 24.9.
TEST(PrecheckRules, Levels) {
  const std::string bios =
      "未启用。请重启进入 BIOS/UEFI，开启 Intel VT-x 或 AMD SVM（常见名称：Virtualization Technology / SVM Mode）";
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing; a capturing lambda
    // would not convert.
    void (*tweak)(SysInfo&);
    const char* id;
    const char* level;
    std::string detail;
  } cases[] = {
      {"the system's name", [](SysInfo&) {}, "os", "ok", "Debian GNU/Linux 12 (bookworm)"},
      {"ram 8", [](SysInfo& s) { s.ram_gb = 8; }, "ram", "ok", "8 GB（建议 8 GB 以上）"},
      {"ram 7.9", [](SysInfo& s) { s.ram_gb = 7.9; }, "ram", "warn", "7.9 GB（建议 8 GB 以上）"},
      {"ram 6", [](SysInfo& s) { s.ram_gb = 6; }, "ram", "warn", "6 GB（建议 8 GB 以上）"},
      {"ram 5.9", [](SysInfo& s) { s.ram_gb = 5.9; }, "ram", "fail", "5.9 GB（建议 8 GB 以上）"},
      {"disk 40", [](SysInfo& s) { s.free_gb = 40; }, "disk", "ok", "可用 40 GB（建议 40 GB 以上）"},
      {"disk 39.9", [](SysInfo& s) { s.free_gb = 39.9; }, "disk", "warn", "可用 39.9 GB（建议 40 GB 以上）"},
      {"disk 25", [](SysInfo& s) { s.free_gb = 25; }, "disk", "warn", "可用 25 GB（建议 40 GB 以上）"},
      {"disk 24.9", [](SysInfo& s) { s.free_gb = 24.9; }, "disk", "fail", "可用 24.9 GB（建议 40 GB 以上）"},
      {"VT-x usable", [](SysInfo&) {}, "virt", "ok", "已启用"},
      {"turned off in the firmware", [](SysInfo& s) { s.virt = false; }, "virt", "fail", bios},
      {"a guest without nested virtualization", [](SysInfo& s) { s.virt = false, s.guest = true; }, "virt", "fail",
       "未启用。这台电脑本身运行在虚拟机里，外层没有为它开启嵌套虚拟化：请在外层的虚拟化软件里开启嵌套虚拟化"
       "（Intel VT-x / AMD-V），再重新启动这台电脑"},
      {"a guest with nested virtualization", [](SysInfo& s) { s.guest = true; }, "virt", "ok", "已启用"},
  };
  for (const auto& c : cases) {
    // A fresh baseline for each row keeps one row's change from leaking into the next.
    auto s = host();
    c.tweak(s);
    auto r = precheck::evaluate(s, "7.2.20r175154");
    const auto* it = item(r, c.id);
    // Stops before the pointer is read, since a null item would crash the run instead of naming
    // the row.
    ASSERT_NE(it, nullptr) << c.what;
    EXPECT_EQ(it->level, c.level) << c.what;
    EXPECT_EQ(it->detail, c.detail) << c.what;
    // The other checks pass in the baseline, so the changed one alone decides. With 6 GB the level
    // is "warn" and installing stays possible; with 5.9 GB it is "fail" and it does not.
    EXPECT_EQ(r.can_install, std::string(c.level) != "fail") << c.what;
  }
}

TEST(PrecheckRules, KvmAndVirtualBox) {
  auto s = host();
  // An empty version stands for VirtualBox not being installed. That is a warning rather than a
  // failure, because the installation can add it.
  auto r = precheck::evaluate(s, std::nullopt);
  std::vector<std::string> ids;
  for (const auto& c : r.checks) ids.push_back(c.id);
  // Pins the order as well as the set of checks. "compat" is absent here because nothing holds the
  // processor.
  EXPECT_EQ(ids, (std::vector<std::string>{"os", "virt", "ram", "disk", "pexil"}));
  EXPECT_EQ(item(r, "pexil")->level, "warn");
  EXPECT_EQ(item(r, "pexil")->detail, "未安装，安装过程中将经你确认后自动安装");
  EXPECT_TRUE(r.can_install);
  EXPECT_FALSE(r.pexil_installed);

  // KVM holds the processor: a warning naming the module and how to free it.
  s.hypervisor = true;
  // The module name is copied into the advice, so the text and the modprobe command both say
  // kvm_amd. The level stays "warn", so can_install is still true.
  s.kvm = "kvm_amd";
  auto h = precheck::evaluate(s, "7.2");
  ASSERT_NE(item(h, "compat"), nullptr);
  EXPECT_EQ(item(h, "compat")->level, "warn");
  EXPECT_EQ(item(h, "compat")->detail,
            "处理器的虚拟化功能正被 KVM（kvm_amd）占用，VirtualBox 的虚拟机要等它释放后才能启动。请先关闭用 KVM 运行的"
            "虚拟机（例如 GNOME Boxes、virt-manager），或在终端运行 sudo modprobe -r kvm_amd 释放它；若是内核参数让它"
            "一加载就占用，把 kvm.enable_virt_at_load 设为 0。");
  EXPECT_EQ(item(h, "pexil")->detail, "已安装 7.2");
  EXPECT_TRUE(h.pexil_installed);
  EXPECT_TRUE(h.can_install);

  // Installed without its kernel driver: not ready, and the remedy named.
  s = host();
  // A version is known, yet pexil_installed must come out false: being installed counts here only
  // together with a loaded driver.
  s.vbox_driver = false;
  auto d = precheck::evaluate(s, "7.2.20r175154");
  EXPECT_EQ(item(d, "pexil")->level, "warn");
  EXPECT_EQ(item(d, "pexil")->detail,
            "已安装 7.2.20r175154，但它的内核驱动（vboxdrv）没有加载：请装好当前内核的 linux-headers 软件包，再在终端运行 "
            "sudo /sbin/vboxconfig");
  EXPECT_FALSE(d.pexil_installed);
  EXPECT_TRUE(d.can_install);

  // A whole number loses its decimal part, which is why the detail texts read "8 GB" but "7.9 GB".
  EXPECT_EQ(precheck::short_number(15.9), "15.9");
  EXPECT_EQ(precheck::short_number(16), "16");
}

// The facts of the fixture computers (tests/platform/hosts) as the precheck reads them.
TEST_F(Precheck, FixtureComputers) {
  const auto hosts = source_dir() / "tests/platform/hosts";
  struct Case {
    const char* tree;
    std::uint32_t cores;
    double ram_gb;
    bool virt, guest, driver;
    const char* kvm;
  } cases[] = {
      {"vtx-vboxdrv", 8, 15.6, true, false, true, ""},
      {"no-virt", 4, 5.8, false, false, true, ""},
      {"kvm-in-use", 16, 31.3, true, false, true, "kvm_amd"},
      {"no-driver", 8, 15.6, true, false, false, ""},
      {"guest", 2, 7.8, true, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    auto s = precheck::read_sysinfo(hosts / c.tree);
    ASSERT_TRUE(s) << s.error().chain();
    EXPECT_EQ(s->cores, c.cores);
    // The comparison of doubles is exact, so the reader must deliver the same value as the literal
    // 15.6, not a longer fraction.
    EXPECT_EQ(s->ram_gb, c.ram_gb);
    EXPECT_EQ(s->virt, c.virt);
    EXPECT_EQ(s->guest, c.guest);
    EXPECT_EQ(s->vbox_driver, c.driver);
    EXPECT_EQ(s->kvm, c.kvm);
    // Looks at the first character of the name: an empty string gives false, "kvm_amd" gives true.
    // The flag and the name must therefore agree.
    EXPECT_EQ(s->hypervisor, *c.kvm != 0);
    EXPECT_GT(s->free_gb, 0);  // this computer's own disk: the trees state none
  }
  // A tree that does not exist fails on the processor's file, and the error names the full path
  // under the given root.
  auto missing = precheck::read_sysinfo(root_dir() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "读不到处理器的信息：" + (root_dir() / "nowhere/proc/cpuinfo").string());
}

TEST_F(Precheck, TheComputersOwnFacts) {
  sim_host({.cores = 4, .mem_gib = 7.5, .free_gib = 30});
  auto info = rt::block_on(precheck::system_info());
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->cores, 4u);
  EXPECT_EQ(info->ram_gb, 7.5);
  EXPECT_EQ(info->free_gb, 30);

  // The report: VirtualBox answers through the simulated tool.
  auto rep = rt::block_on(precheck::run_checks(vbox));
  // 7.5 GB lies between 6 and 8, and 30 GB between 25 and 40, so both items warn and can_install
  // remains true.
  ASSERT_TRUE(rep);
  EXPECT_EQ(item(*rep, "ram")->level, "warn");
  EXPECT_EQ(item(*rep, "disk")->level, "warn");
  EXPECT_EQ(item(*rep, "pexil")->detail, "已安装 7.2.20r175154");
  EXPECT_TRUE(rep->can_install);
  EXPECT_TRUE(rep->pexil_installed);
  // Compares the dumped text, so the keys' names and their order are both part of the expectation.
  EXPECT_EQ(json::dump(precheck::to_json(*rep)["checks"][0]),
            R"j({"id":"os","label":"操作系统","level":"ok","detail":"Debian GNU/Linux 12 (bookworm)"})j");

  // A KVM machine runs, and the processor has no VT-x: both told, and nothing can be made.
  sim_host({.flags = "fpu svm", .kvm_in_use = "kvm_amd"});
  rep = rt::block_on(precheck::run_checks(vbox));
  ASSERT_TRUE(rep);
  EXPECT_EQ(item(*rep, "virt")->level, "ok");
  ASSERT_NE(item(*rep, "compat"), nullptr);
  EXPECT_NE(item(*rep, "compat")->detail.find("sudo modprobe -r kvm_amd"), std::string::npos);
  // These flags name neither vmx nor svm, so "virt" fails and takes can_install with it.
  sim_host({.flags = "fpu hypervisor"});
  rep = rt::block_on(precheck::run_checks(vbox));
  ASSERT_TRUE(rep);
  EXPECT_EQ(item(*rep, "virt")->level, "fail");
  EXPECT_FALSE(rep->can_install);

  // No memory figure: the check fails with the reader's words.
  stdfs::remove(host_dir() / "proc/meminfo");
  auto e = rt::block_on(precheck::run_checks(vbox));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().chain(), "读不到内存的大小：" + (host_dir() / "proc/meminfo").string());
}
