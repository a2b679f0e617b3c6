#pragma once
// The host probe (SysInfo) and the environment check items built from it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox::precheck {

struct SysInfo {
  std::string os;
  std::uint32_t build = 0;
  double ram_gb = 0;
  std::uint32_t cores = 0;
  std::optional<bool> virt_fw;
  bool hypervisor = false;
  double free_gb = 0;
  bool hvci = false;
};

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

// The probe script for a drive letter (four lines).
std::string probe_script(char drive);
// SysInfo from an object or from an array of the eight values in field order.
Result<SysInfo> parse_sysinfo(std::string_view text);

rt::Task<Result<SysInfo>> system_info();
// The items from host facts and the VirtualBox version (none: missing or not answering).
PrecheckReport evaluate(const SysInfo& s, const std::optional<std::string>& vbox_version);
rt::Task<Result<PrecheckReport>> run_checks();
json::Value to_json(const PrecheckReport& r);

// 15.9 → "15.9", 16 → "16".
std::string short_number(double v);

}  // namespace pexil::virtualbox::precheck
