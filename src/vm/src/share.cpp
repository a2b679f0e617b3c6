/*
 * Chooses, creates and registers the host folder that a machine shares. vm_share_dir derives a
 * name from the display name and tries candidates under default_share_dir until one is neither
 * listed for another machine nor, when content is tested, already filled. ensure_vm_share runs
 * that choice and creates the folder, then adds it to the machine unless a shared folder of that
 * name is there.
 */
#include "pexil/vm/share.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "pexil/base/log.hpp"
#include "pexil/app/state.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/virtualbox/hypervisor.hpp"

namespace pexil::vm {
namespace {

bool ascii_alnum(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Compared by components, so "a//b/" and "a/b" are one folder.
bool same_path(const stdfs::path& a, const stdfs::path& b) {
  auto x = a.lexically_normal(), y = b.lexically_normal();
  // lexically_normal keeps a trailing slash, which shows as an empty file name; parent_path turns
  // "a/b/" into "a/b".
  if (!x.has_filename()) x = x.parent_path();
  if (!y.has_filename()) y = y.parent_path();
  return x == y;
}

bool taken(const stdfs::path& candidate, const std::vector<stdfs::path>& listed, bool skip_content_test) {
  for (const auto& t : listed)
    if (same_path(candidate, t)) return true;
  // Without the content test only the list counts, so a folder that already holds files can be
  // chosen.
  if (skip_content_test) return false;
  std::error_code ec;
  const auto st = stdfs::status(candidate, ec);
  if (ec || !stdfs::exists(st)) return false;  // does not exist
  stdfs::directory_iterator it(candidate, ec);
  if (ec) return true;  // a file, or a folder that cannot be listed
  // An existing but empty folder is free; a single entry makes it taken.
  return it != stdfs::directory_iterator();
}

}  // namespace

stdfs::path default_share_dir() {
  if (auto home = platform::user_profile(); home && !home->empty()) return stdfs::path(*home) / kShareRootName;
  return app::data_dir() / kShareRootName;
}

std::string share_folder_name(std::string_view display_name) {
  std::string out;
  // Each run of other bytes becomes one '-', with none at the start or end: "My VM (2)" gives
  // "My-VM-2". Non-ASCII characters count as such bytes, so a name made only of them gives an
  // empty string.
  for (unsigned char c : display_name) {
    if (ascii_alnum(c)) out += static_cast<char>(c);
    else if (!out.empty() && out.back() != '-') out += '-';
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 20) out.resize(20);
  return out;
}

stdfs::path vm_share_dir(std::string_view display_name, const std::vector<stdfs::path>& listed,
                         bool skip_content_test) {
  const auto root = default_share_dir();
  const auto name = share_folder_name(display_name);
  std::string stem = "VM";
  // A name without a letter, such as "2024" or an empty one, is not used; those machines get VM-1,
  // VM-2 and so on. If "Office" is taken, the numbering goes on as Office-1.
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return ascii_alpha(c); })) {
    auto plain = root / name;
    if (!taken(plain, listed, skip_content_test)) return plain;
    stem = name;
  }
  for (unsigned n = 1;; ++n) {
    auto candidate = root / fmt::format("{}-{}", stem, n);
    if (!taken(candidate, listed, skip_content_test)) return candidate;
  }
}

rt::Task<Result<std::string>> ensure_vm_share(const virtualbox::Hypervisor& vbox, std::string machine,
                                              std::string display_name, std::vector<stdfs::path> taken) {
  // The folder checks are file work: on the blocking pool.
  auto choose = [display_name, listed = std::move(taken)]() -> Result<stdfs::path> {
    auto folder = vm_share_dir(display_name, listed, false);
    std::error_code ec;
    // No error when the folder exists already, which is possible because an empty one counts as
    // free.
    stdfs::create_directories(folder, ec);
    if (ec) return fail(Error(fmt::format("SHARE_CREATE|创建共享文件夹失败：{}", folder.string()), Error(ec.message())));
    return folder;
  };
  PEXIL_CO_AWAIT(const stdfs::path folder, rt::blocking(std::move(choose)));
  PEXIL_CO_AWAIT(const auto folders, vbox.shared_folders(machine));
  if (std::ranges::find(folders, kShareName, &virtualbox::SharedFolder::name) == folders.end()) {
    std::string share(kShareName), host = folder.string(), mount(kShareMountPoint);
    PEXIL_CO_AWAIT(std::ignore, vbox.add_shared_folder(std::move(machine), std::move(share), std::move(host),
                                                       std::move(mount)));
  }
  log::info("vm", fmt::format("共享文件夹：{}", folder.string()));
  co_return folder.string();
}


}  // namespace pexil::vm
