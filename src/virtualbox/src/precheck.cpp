/*
 * Measures the host and judges whether virtual machines can be installed on it. read_sysinfo
 * gathers the facts below a given root, and evaluate turns them into a list of checks graded "ok",
 * "warn" or "fail". run_checks joins the two and adds the VirtualBox version. evaluate reads
 * nothing from the host itself, so its verdict follows from its arguments alone.
 */
#include "pexil/virtualbox/precheck.hpp"

#include <fmt/format.h>

#include <cmath>

#include "pexil/app/state.hpp"
#include "pexil/base/json.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

PEXIL_JSON_RECORD(pexil::virtualbox::precheck::CheckItem, "CheckItem", required("id", &pexil::virtualbox::precheck::CheckItem::id),
                  required("label", &pexil::virtualbox::precheck::CheckItem::label),
                  required("level", &pexil::virtualbox::precheck::CheckItem::level),
                  required("detail", &pexil::virtualbox::precheck::CheckItem::detail));
PEXIL_JSON_RECORD(pexil::virtualbox::precheck::PrecheckReport, "PrecheckReport",
                  required("checks", &pexil::virtualbox::precheck::PrecheckReport::checks),
                  required("can_install", &pexil::virtualbox::precheck::PrecheckReport::can_install),
                  required("pexil_installed", &pexil::virtualbox::precheck::PrecheckReport::pexil_installed));

namespace pexil::virtualbox::precheck {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// 16,500,000,000 bytes are about 15.37 GiB and give 15.4. The thresholds in evaluate see the
// rounded figure, so 7.96 GiB counts as 8.
double gib_one_decimal(std::uint64_t bytes) { return std::round(static_cast<double>(bytes) / kGiB * 10.0) / 10.0; }

}  // namespace

// Processor, memory and free space are required, and failing to read one ends the probe with an
// error. An unreadable system name only falls back to "Linux".
Result<SysInfo> read_sysinfo(const std::filesystem::path& root) {
  SysInfo s;
  auto os = platform::read_os_release(root);
  s.os = os ? os->display() : "Linux";
  auto cpu = platform::read_cpu(root);
  if (!cpu) return fail("读不到处理器的信息：" + (root / "proc/cpuinfo").string());
  auto mem = platform::read_mem_total(root);
  if (!mem) return fail("读不到内存的大小：" + (root / "proc/meminfo").string());
  const auto dir = app::data_dir();
  auto free = platform::free_space(dir, root);
  if (!free) return fail("读不到数据文件夹所在磁盘的可用空间：" + dir.string());
  s.cores = cpu->logical;
  s.virt = cpu->virtualization();
  s.guest = cpu->hypervisor;
  s.ram_gb = gib_one_decimal(*mem);
  s.free_gb = gib_one_decimal(*free);
  s.vbox_driver = platform::vbox_driver_present(root);
  // KVM counts as a hypervisor in the way only when it holds the virtualization feature; the name
  // kept here goes into the advice evaluate gives.
  if (auto kvm = platform::kvm_holding_virtualization(root)) {
    s.hypervisor = true;
    s.kvm = std::move(*kvm);
  }
  return s;
}

rt::Task<Result<SysInfo>> system_info() {
  co_return co_await rt::blocking([] { return read_sysinfo(platform::host_root()); });
}

// The default format prints the shortest text that reads back as the same double, so 15.4 shows no
// stray digits.
std::string short_number(double v) { return fmt::format("{}", v); }

PrecheckReport evaluate(const SysInfo& s, const std::optional<std::string>& vbox_version) {
  PrecheckReport r;
  auto add = [&](std::string id, std::string label, std::string level, std::string detail) {
    r.checks.push_back(CheckItem{std::move(id), std::move(label), std::move(level), std::move(detail)});
  };
  add("os", "操作系统", "ok", s.os);
  if (s.virt)
    add("virt", "CPU 虚拟化", "ok", "已启用");
  else if (s.guest)
    // The kernel lists vmx/svm inside a virtual machine only when the outer one passes them on.
    add("virt", "CPU 虚拟化", "fail",
        "未启用。这台电脑本身运行在虚拟机里，外层没有为它开启嵌套虚拟化：请在外层的虚拟化软件里开启嵌套虚拟化"
        "（Intel VT-x / AMD-V），再重新启动这台电脑");
  else
    add("virt", "CPU 虚拟化", "fail",
        "未启用。请重启进入 BIOS/UEFI，开启 Intel VT-x 或 AMD SVM（常见名称：Virtualization Technology / SVM Mode）");
  // The limits are inclusive: 8 is "ok", 7.9 and 6 are "warn", 5.9 is "fail".
  add("ram", "内存", s.ram_gb >= 8 ? "ok" : s.ram_gb >= 6 ? "warn" : "fail",
      short_number(s.ram_gb) + " GB（建议 8 GB 以上）");
  add("disk", "磁盘空间", s.free_gb >= 40 ? "ok" : s.free_gb >= 25 ? "warn" : "fail",
      "可用 " + short_number(s.free_gb) + " GB（建议 40 GB 以上）");
  // The driver is tested apart from the version because an installed VirtualBox may lack its
  // loaded kernel module. Neither case blocks the installation.
  if (vbox_version && s.vbox_driver)
    add("pexil", "VirtualBox", "ok", "已安装 " + *vbox_version);
  else if (vbox_version)
    add("pexil", "VirtualBox", "warn",
        "已安装 " + *vbox_version + "，但它的内核驱动（vboxdrv）没有加载：" + std::string(kDriverRemedy));
  else
    add("pexil", "VirtualBox", "warn", "未安装，安装过程中将经你确认后自动安装");
  if (s.hypervisor)
    add("compat", "运行速度", "warn",
        fmt::format("处理器的虚拟化功能正被 KVM（{0}）占用，VirtualBox 的虚拟机要等它释放后才能启动。请先关闭用 KVM 运行的"
                    "虚拟机（例如 GNOME Boxes、virt-manager），或在终端运行 sudo modprobe -r {0} 释放它；若是内核参数让它"
                    "一加载就占用，把 kvm.enable_virt_at_load 设为 0。",
                    s.kvm));
  // Runs after the last add, so every check counts. A "warn" leaves can_install true; one "fail"
  // clears it.
  r.can_install = true;
  for (const auto& c : r.checks)
    if (c.level == "fail") r.can_install = false;
  r.pexil_installed = vbox_version && s.vbox_driver;
  return r;
}

rt::Task<Result<PrecheckReport>> run_checks(const Hypervisor& vbox) {
  PEXIL_CO_AWAIT(auto info, system_info());
  std::optional<std::string> version;
  if (vbox.installed()) {
    auto v = co_await vbox.version();
    // A failed version query leaves `version` empty, and evaluate then treats VirtualBox as not
    // installed. A failed host probe, by contrast, yields no report.
    if (v) version = std::move(*v);
  }
  co_return evaluate(info, version);
}

json::Value to_json(const PrecheckReport& r) { return json::to_value(r); }

}  // namespace pexil::virtualbox::precheck
