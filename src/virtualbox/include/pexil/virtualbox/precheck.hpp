#pragma once
// The host probe (SysInfo) and the environment check items built from it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::virtualbox::precheck {

// This computer's facts, from the system's own files (platform/hostfacts.hpp).
struct SysInfo {
  std::string os;            // the system's name (os-release)
  double ram_gb = 0;         // memory in GiB, one decimal
  std::uint32_t cores = 0;   // logical processors
  bool virt = false;         // the processor's virtualization (VT-x or AMD-V) is usable
  bool guest = false;        // this system itself runs in a virtual machine
  // Another hypervisor holds the processor's virtualization (KVM, named by `kvm`): VirtualBox
  // has to wait for it, and machines get one processor core.
  bool hypervisor = false;
  std::string kvm;
  double free_gb = 0;        // free space of the data directory's file system, GiB, one decimal
  bool vbox_driver = false;  // VirtualBox's kernel driver is loaded
};

// What makes VirtualBox's kernel driver work when it is missing.
inline constexpr std::string_view kDriverRemedy =
    "请装好当前内核的 linux-headers 软件包，再在终端运行 sudo /sbin/vboxconfig";

struct CheckItem {
  std::string id;
  std::string label;
  std::string level;  // "ok", "warn", "fail"
  std::string detail;
};

struct PrecheckReport {
  std::vector<CheckItem> checks;
  bool can_install = false;
  bool pexil_installed = false;
};

// The facts of the computer whose system files lie under `root` (platform::host_root()).
// Fails when the processor or the memory cannot be read, or the data directory's free space.
Result<SysInfo> read_sysinfo(const std::filesystem::path& root);
rt::Task<Result<SysInfo>> system_info();
// The items from host facts and the VirtualBox version (none: missing or not answering).
PrecheckReport evaluate(const SysInfo& s, const std::optional<std::string>& vbox_version);
rt::Task<Result<PrecheckReport>> run_checks(const Hypervisor& vbox);
json::Value to_json(const PrecheckReport& r);

// 15.9 → "15.9", 16 → "16".
std::string short_number(double v);

}  // namespace pexil::virtualbox::precheck
