// The machine's shared folder: its place under the share root and its attachment.
#include "pexil/vm/share.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"

namespace pexil::commands {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kShareName = "pexil-share";
constexpr std::string_view kMountPoint = "/home/vmuser/Shared";
constexpr std::string_view kMappingKey = "SharedFolderNameMachineMapping";

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Component-wise, as paths compare.
bool listed(const stdfs::path& p, const std::vector<stdfs::path>& taken) {
  return std::ranges::any_of(taken, [&](const stdfs::path& t) { return t.lexically_normal() == p.lexically_normal(); });
}

bool is_taken(const stdfs::path& p, const std::vector<stdfs::path>& taken, bool skip_content_test) {
  if (listed(p, taken)) return true;
  if (skip_content_test) return false;
  std::error_code ec;
  (void)stdfs::symlink_status(p, ec);
  if (ec) return false;  // not there
  stdfs::directory_iterator it(p, ec);
  if (ec) return true;  // a file, or a folder that cannot be listed
  return it != stdfs::directory_iterator();
}

std::vector<std::string> mapping_names(std::string_view out) {
  std::vector<std::string> names;
  for (auto line : virtualbox::output_lines(out)) {
    if (!line.starts_with(kMappingKey)) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto v = line.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    names.emplace_back(v);
  }
  return names;
}

}  // namespace

stdfs::path default_share_dir() {
  if (auto home = platform::user_profile()) return stdfs::path(*home) / "PEXIL-Shared";
  return data_dir() / "PEXIL-Shared";
}

std::string share_folder_name(std::string_view display_name) {
  std::string out;
  for (unsigned char c : display_name) {
    if (ascii_alnum(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x80 || c >= 0xC0) {  // one "-" per character, not per UTF-8 byte
      if (!out.empty() && out.back() != '-') out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 20) out.resize(20);
  return out;
}

stdfs::path vm_share_dir(std::string_view display_name, const std::vector<stdfs::path>& taken,
                         bool skip_content_test) {
  const stdfs::path root = default_share_dir();
  std::string stem = share_folder_name(display_name);
  if (std::ranges::any_of(stem, [](char c) { return ascii_alpha(static_cast<unsigned char>(c)); })) {
    stdfs::path plain = root / stem;
    if (!is_taken(plain, taken, skip_content_test)) return plain;
  } else {
    stem = "VM";
  }
  for (unsigned n = 1;; ++n) {
    stdfs::path p = root / fmt::format("{}-{}", stem, n);
    if (!is_taken(p, taken, skip_content_test)) return p;
  }
}

rt::Task<Result<std::string>> ensure_vm_share(stdfs::path vboxmanage, std::string machine, std::string display_name) {
  std::vector<stdfs::path> taken;
  for (const auto& v : load_state().vms)
    if (!v.share_dir.empty()) taken.emplace_back(v.share_dir);
  const stdfs::path dir = vm_share_dir(display_name, taken, false);
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) co_return fail(Error(fmt::format("创建共享文件夹失败：{}", dir.string()), Error(ec.message())));

  auto tool = vboxmanage;
  std::vector<std::string> info = {"showvminfo", machine, "--machinereadable"};
  auto shown = co_await virtualbox::run_vboxmanage(std::move(tool), std::move(info));
  if (!shown) co_return std::unexpected(std::move(shown).error());
  const auto names = mapping_names(*shown);
  if (std::ranges::find(names, kShareName) == names.end()) {
    tool = vboxmanage;
    std::vector<std::string> add = {"sharedfolder",         "add",       machine, "--name", std::string(kShareName),
                                    "--hostpath",           dir.string(), "--automount",
                                    "--auto-mount-point",   std::string(kMountPoint)};
    auto added = co_await virtualbox::run_vboxmanage(std::move(tool), std::move(add));
    if (!added) co_return std::unexpected(std::move(added).error());
  }
  logbuf::info("vm", fmt::format("共享文件夹：{}", dir.string()));
  co_return dir.string();
}

}  // namespace pexil::commands
