#include "pexil/virtualbox/precheck.hpp"

#include <fmt/format.h>

#include <array>

#include "pexil/platform/launch.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/json.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

PEXIL_JSON_RECORD(pexil::virtualbox::precheck::SysInfo, "SysInfo", required("os", &pexil::virtualbox::precheck::SysInfo::os),
                  required("build", &pexil::virtualbox::precheck::SysInfo::build),
                  required("ram_gb", &pexil::virtualbox::precheck::SysInfo::ram_gb),
                  required("cores", &pexil::virtualbox::precheck::SysInfo::cores),
                  optional("virt_fw", &pexil::virtualbox::precheck::SysInfo::virt_fw),
                  required("hypervisor", &pexil::virtualbox::precheck::SysInfo::hypervisor),
                  required("free_gb", &pexil::virtualbox::precheck::SysInfo::free_gb),
                  optional("hvci", &pexil::virtualbox::precheck::SysInfo::hvci));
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
constexpr std::array<std::string_view, 8> kFields = {"os",         "build",   "ram_gb",  "cores",
                                                     "virt_fw",    "hypervisor", "free_gb", "hvci"};
}  // namespace

std::string probe_script(char drive) {
  return fmt::format(
      "$cs=Get-CimInstance Win32_ComputerSystem; $os=Get-CimInstance Win32_OperatingSystem; $cpu=Get-CimInstance "
      "Win32_Processor | Select-Object -First 1;\n"
      "$free=(Get-PSDrive -Name '{}').Free;\n"
      "$hvci=$false; try {{ $hvci=((Get-ItemProperty "
      "'HKLM:\\SYSTEM\\CurrentControlSet\\Control\\DeviceGuard\\Scenarios\\HypervisorEnforcedCodeIntegrity' "
      "-ErrorAction Stop).Enabled -eq 1) }} catch {{}}\n"
      "[pscustomobject]@{{ os=$os.Caption; build=[int]$os.BuildNumber; "
      "ram_gb=[math]::Round($cs.TotalPhysicalMemory/1GB,1); cores=[int]$cpu.NumberOfLogicalProcessors; "
      "virt_fw=$cpu.VirtualizationFirmwareEnabled; hypervisor=[bool]$cs.HypervisorPresent; "
      "free_gb=[math]::Round($free/1GB,1); hvci=$hvci }} | ConvertTo-Json -Compress",
      drive);
}

Result<SysInfo> parse_sysinfo(std::string_view text) {
  auto node = PEXIL_TRY(json::parse_node(text));
  if (node.kind != json::Node::Array) return json::read<SysInfo>(text);
  // The array form: the eight values in field order (the last, hvci, may be left out).
  json::detail::Ctx ctx{text, true};
  const auto n = node.items.size();
  if (n < 7 || n > kFields.size())
    return std::unexpected(ctx.at(fmt::format("invalid length {}, expected struct SysInfo with 8 elements", n),
                                  node.end));
  json::Node obj;
  obj.kind = json::Node::Object;
  obj.start = node.start;
  obj.end = node.end;
  for (std::size_t i = 0; i < n; ++i) {
    obj.keys.emplace_back(kFields[i]);
    obj.items.push_back(node.items[i]);
    obj.key_end.push_back(node.items[i].start);
  }
  SysInfo out;
  PEXIL_TRY(json::detail::read_value(obj, out, ctx));
  return out;
}

rt::Task<Result<SysInfo>> system_info() {
  auto letter = commands::drive_letter(commands::data_dir().string());
  auto script = probe_script(letter.value_or('C'));
  PEXIL_CO_AWAIT(auto out, platform::run_powershell(std::move(script), platform::kPsProbeLimit));
  co_return parse_sysinfo(out);
}

std::string short_number(double v) { return fmt::format("{}", v); }

PrecheckReport evaluate(const SysInfo& s, const std::optional<std::string>& vbox_version) {
  PrecheckReport r;
  auto add = [&](std::string id, std::string label, std::string level, std::string detail) {
    r.checks.push_back(CheckItem{std::move(id), std::move(label), std::move(level), std::move(detail)});
  };
  if (s.build < 17763)
    add("os", "操作系统", "fail", s.os + "（需要 Windows 10 1809 或更新版本）");
  else
    add("os", "操作系统", "ok", s.os);
  if (s.hypervisor || s.virt_fw.value_or(false))
    add("virt", "CPU 虚拟化", "ok", "已启用");
  else
    add("virt", "CPU 虚拟化", "fail",
        "未启用。请重启进入 BIOS/UEFI，开启 Intel VT-x 或 AMD SVM（常见名称：Virtualization Technology / SVM Mode）");
  add("ram", "内存", s.ram_gb >= 8 ? "ok" : s.ram_gb >= 6 ? "warn" : "fail",
      short_number(s.ram_gb) + " GB（建议 8 GB 以上）");
  add("disk", "磁盘空间", s.free_gb >= 40 ? "ok" : s.free_gb >= 25 ? "warn" : "fail",
      "可用 " + short_number(s.free_gb) + " GB（建议 40 GB 以上）");
  if (vbox_version)
    add("pexil", "VirtualBox", "ok", "已安装 " + *vbox_version);
  else
    add("pexil", "VirtualBox", "warn", "未安装，安装过程中将经你确认后自动安装");
  if (s.hypervisor) {
    if (s.hvci)
      add("compat", "运行速度", "warn",
          "Windows 的「内存完整性」已开启，虚拟机只能以兼容模式运行，速度会明显变慢（可能卡顿、时间走得慢），但仍可使用。"
          "为了不卡死，兼容模式下虚拟机只用 1 个处理器核心。想更流畅，可以在 Windows 安全中心 → 设备安全性 → 核心隔离 "
          "里关闭它（需要重启；关闭会降低系统安全性，是否关闭由你决定）。");
    else
      add("compat", "运行速度", "warn",
          "系统的虚拟化功能已被其他程序占用（例如 WSL）。虚拟机可以正常使用，速度会稍慢一点（为了不卡死，只用 1 个处理器核心），"
          "无需关闭它们。");
  }
  r.can_install = true;
  for (const auto& c : r.checks)
    if (c.level == "fail") r.can_install = false;
  r.pexil_installed = vbox_version.has_value();
  return r;
}

rt::Task<Result<PrecheckReport>> run_checks() {
  PEXIL_CO_AWAIT(auto info, system_info());
  std::optional<std::string> version;
  if (auto path = virtualbox::vboxmanage_path()) {
    auto v = co_await virtualbox::vbox_version(std::move(*path));
    if (v) version = std::move(*v);
  }
  co_return evaluate(info, version);
}

json::Value to_json(const PrecheckReport& r) { return json::to_value(r); }

}  // namespace pexil::virtualbox::precheck
