#include "pexil/virtualbox/vboxmanage.hpp"

#include <fmt/format.h>

#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/hostfacts.hpp"
#include "pexil/platform/vbox_programs.hpp"

namespace pexil::virtualbox {

std::optional<stdfs::path> vboxmanage_path() { return platform::find_vbox_program("VBoxManage", platform::host_root()); }

std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args) {
  using namespace std::chrono_literals;
  const std::string_view first = args.empty() ? std::string_view() : std::string_view(args[0]);
  // Queries answer at once; a hung one must not hold up the machine list or a command.
  if (first == "--version" || first == "list" || first == "showvminfo" || first == "guestproperty" ||
      first == "getextradata" || first == "setextradata" || first == "showmediuminfo")
    return 20s;
  if (first == "modifyvm" || first == "storagectl" || first == "storageattach" || first == "sharedfolder" ||
      first == "controlvm")
    return 60s;
  if (first == "startvm") return 120s;
  if (first == "clonevm" || first == "import" || first == "export") return 60min;
  // snapshot, unregistervm, createmedium, closemedium and anything else that writes files.
  return 10min;
}

namespace {

proc::Spec vboxmanage_spec(const stdfs::path& path, const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) {
  proc::Spec run_spec;
  run_spec.program = path.string();
  if (run_spec.program.find('/') == std::string::npos) run_spec.program = "./" + run_spec.program;
  run_spec.args = args;
  run_spec.timeout = limit;
  return run_spec;
}

Result<std::string> vboxmanage_result(const Result<proc::Output>& out, const std::vector<std::string>& args,
                                      std::chrono::milliseconds limit) {
  if (!out) return std::unexpected(out.error());
  const std::string first = args.empty() ? std::string() : args[0];
  if (out->timed_out)
    return fail(fmt::format("VBoxManage {} 失败：{} 秒内没有结束，已强行停止", first,
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (out->exit_code == 0) return text::to_utf8_lossy(out->out);
  auto err = text::to_utf8_lossy(out->err);
  return fail(fmt::format("VBoxManage {} 失败：{}", first, text::trim_unicode(err)));
}

}  // namespace

Result<std::string> run_vboxmanage_blocking(const stdfs::path& path, const std::vector<std::string>& args) {
  const auto limit = time_limit_for(args);
  return vboxmanage_result(proc::run(vboxmanage_spec(path, args, limit)), args, limit);
}

rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args,
                                             std::chrono::milliseconds limit) {
  auto run_spec = vboxmanage_spec(path, args, limit);
  auto out = co_await proc::run_async(std::move(run_spec));
  co_return vboxmanage_result(out, args, limit);
}

rt::Task<Result<std::string>> run_vboxmanage(stdfs::path path, std::vector<std::string> args) {
  const auto limit = time_limit_for(args);
  return run_vboxmanage(std::move(path), std::move(args), limit);
}

rt::Task<Status> run_vboxmanage_discard(stdfs::path path, std::vector<std::string> args) {
  PEXIL_CO_AWAIT(std::ignore, run_vboxmanage(std::move(path), std::move(args)));
  co_return Status{};
}

// ---------------------------------------------------------------------------------------

std::vector<std::string_view> output_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t nl = out.find('\n', start);
    std::string_view line = out.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (nl == std::string_view::npos) {
      if (!line.empty()) lines.push_back(line);
      break;
    }
    lines.push_back(line);
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> parse_quoted(std::string_view line) {
  if (line.empty() || line.front() != '"') return std::nullopt;
  auto rest = line.substr(1);
  // `"name" {uuid}`: VirtualBox prints the name as it stands, quotes included, so the name
  // ends at the last `" {`, not at the first quote.
  if (auto end = rest.rfind("\" {"); end != std::string_view::npos) return std::string(rest.substr(0, end));
  if (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  return std::string(rest);
}

std::vector<std::string> parse_running_vms(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : output_lines(out))
    if (auto n = parse_quoted(line)) names.push_back(std::move(*n));
  return names;
}

std::optional<std::string> parse_guest_property(std::string_view out) {
  auto t = text::trim_unicode(out);
  constexpr std::string_view kValue = "Value: ";
  if (t.substr(0, kValue.size()) != kValue) return std::nullopt;
  return std::string(t.substr(kValue.size()));
}

std::optional<std::string> machine_readable_value(std::string_view out, std::string_view prefix) {
  for (auto line : output_lines(out)) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    auto v = line.substr(prefix.size());
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    // A quoted value carries `\"` and `\\` for a quote and a backslash of the value itself.
    v = v.substr(1, v.size() - 2);
    std::string value;
    value.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) ++i;
      value.push_back(v[i]);
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::optional<std::uint32_t> parse_u32_key(std::string_view out, std::string_view prefix) {
  for (auto line : output_lines(out)) {
    if (line.substr(0, prefix.size()) != prefix) continue;
    if (auto v = parse_u32(text::trim_unicode(line.substr(prefix.size())))) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

namespace {

rt::Task<Result<std::string>> showvminfo(stdfs::path path, std::string machine) {
  std::vector<std::string> args{"showvminfo", std::move(machine), "--machinereadable"};
  co_return co_await run_vboxmanage(std::move(path), std::move(args));
}

}  // namespace

rt::Task<Result<std::string>> vbox_version(stdfs::path path) {
  std::vector<std::string> args{"--version"};
  PEXIL_CO_AWAIT(auto out, run_vboxmanage(std::move(path), std::move(args)));
  // The vendor's wrapper prints its warning about a missing kernel driver ahead of the
  // version, which is the last line.
  const auto trimmed = text::trim_unicode(out);
  const auto nl = trimmed.rfind('\n');
  co_return std::string(text::trim_unicode(nl == std::string_view::npos ? trimmed : trimmed.substr(nl + 1)));
}

rt::Task<Result<std::vector<std::string>>> running_vms(stdfs::path path) {
  std::vector<std::string> args{"list", "runningvms"};
  PEXIL_CO_AWAIT(auto out, run_vboxmanage(std::move(path), std::move(args)));
  co_return parse_running_vms(out);
}

rt::Task<std::optional<std::string>> get_guest_property(stdfs::path path, std::string machine, std::string key) {
  std::vector<std::string> args{"guestproperty", "get", std::move(machine), std::move(key)};
  auto out = co_await run_vboxmanage(std::move(path), std::move(args));
  if (!out) co_return std::nullopt;
  co_return parse_guest_property(*out);
}

rt::Task<Result<std::string>> read_vm_state(stdfs::path path, std::string machine) {
  PEXIL_CO_AWAIT(auto out, showvminfo(std::move(path), std::move(machine)));
  auto v = machine_readable_value(out, "VMState=");
  if (!v) co_return fail("无法读取虚拟机状态");
  co_return std::move(*v);
}

rt::Task<std::optional<std::uint32_t>> vm_cpus(stdfs::path path, std::string machine) {
  auto out = co_await showvminfo(std::move(path), std::move(machine));
  if (!out) co_return std::nullopt;
  co_return parse_u32_key(*out, "cpus=");
}

rt::Task<std::optional<std::uint32_t>> vm_memory(stdfs::path path, std::string machine) {
  auto out = co_await showvminfo(std::move(path), std::move(machine));
  if (!out) co_return std::nullopt;
  co_return parse_u32_key(*out, "memory=");
}

rt::Task<Result<std::string>> storage_controller(stdfs::path path, std::string machine) {
  PEXIL_CO_AWAIT(auto out, showvminfo(std::move(path), std::move(machine)));
  auto v = machine_readable_value(out, "storagecontrollername0=");
  if (!v) co_return fail("读不到虚拟机的磁盘控制器");
  co_return std::move(*v);
}

rt::Task<Status> start_vm_process(stdfs::path path, std::string machine, bool gui) {
  std::vector<std::string> args{"startvm", std::move(machine), "--type", gui ? "gui" : "headless"};
  PEXIL_CO_AWAIT(std::ignore, run_vboxmanage(std::move(path), std::move(args)));
  co_return Status{};
}

rt::Task<Result<bool>> registered_vms(stdfs::path path, std::string machine) {
  std::vector<std::string> args{"list", "vms"};
  PEXIL_CO_AWAIT(auto out, run_vboxmanage(std::move(path), std::move(args)));
  for (auto line : output_lines(out))
    if (parse_quoted(line) == machine) co_return true;
  co_return false;
}

}  // namespace pexil::virtualbox
