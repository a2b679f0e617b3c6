/*
 * Turns environment variables, the host name and /proc into the folders and names that callers ask
 * for. The lookups treat a variable set to nothing as unset and try candidates in order, ending in
 * a built-in fallback or in nullopt. The runtime folder is stricter: a candidate must pass checks
 * on its type, owner and mode, and if the environment offers none that does, a per-user folder is
 * made under the temp folder.
 */
#include "pexil/platform/env.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "pexil/base/process.hpp"

namespace pexil::platform {

std::optional<std::string> getenv(std::string_view name) {
  // A string_view need not end in a NUL, so the name is copied into a string first.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> getenv_nonempty(std::string_view name) {
  auto v = getenv(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

namespace {
std::optional<std::string> home() { return getenv_nonempty("HOME"); }
}  // namespace

std::optional<std::string> local_app_data() {
  if (auto v = getenv_nonempty("LOCALAPPDATA")) return v;
  if (auto v = getenv_nonempty("XDG_DATA_HOME")) return v;
  if (auto h = home()) return *h + "/.local/share";
  return std::nullopt;
}

std::optional<std::string> app_data() {
  if (auto v = getenv_nonempty("APPDATA")) return v;
  if (auto v = getenv_nonempty("XDG_CONFIG_HOME")) return v;
  if (auto h = home()) return *h + "/.config";
  return std::nullopt;
}

std::optional<std::string> user_profile() {
  if (auto v = getenv_nonempty("USERPROFILE")) return v;
  return home();
}

std::string computer_name() {
  if (auto v = getenv_nonempty("COMPUTERNAME")) return *v;
  // The call gets one byte less than the buffer, so a cut-off host name still ends in a zero.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0 && buf[0]) return buf;
  return "localhost";
}

std::string temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : p.string();
}

namespace {
// A real folder (not a link) owned by this user, closed to others when `tighten` allows it;
// else why not.
std::optional<std::string> private_folder_refusal(const std::string& p, bool tighten) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return proc::os_error_text(errno);
  if (!S_ISDIR(st.st_mode)) return "它不是文件夹（可能是别人放的链接）";
  if (st.st_uid != ::geteuid()) return "它属于另一个用户";
  // 077 masks the group and other bits: 0700 passes as it is, while 0755 leaves 055 and passes
  // only if chmod succeeds.
  if ((st.st_mode & 077) == 0 || (tighten && ::chmod(p.c_str(), 0700) == 0)) return std::nullopt;
  return "别的用户也能进入它";
}
}  // namespace

Status own_private_folder(const std::string& p, bool tighten) {
  // Made here, it is ours; whatever already has the name must prove it.
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return fail(proc::os_error_text(errno));
  if (auto why = private_folder_refusal(p, tighten)) return fail(std::move(*why));
  return {};
}

std::optional<std::string> runtime_dir() {
  // The session's folder is only inspected, never changed: `tighten` is false here.
  if (auto v = getenv_nonempty("XDG_RUNTIME_DIR"); v && v->front() == '/' && !private_folder_refusal(*v, false))
    return v;
  // The user id keeps users apart in a shared temp folder: user 1000 gets /tmp/pexil-1000.
  auto own = (std::filesystem::path(temp_dir()) / ("pexil-" + std::to_string(::geteuid()))).string();
  if (!own_private_folder(own, true)) return std::nullopt;
  return own;
}

std::optional<std::string> exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !p.has_parent_path()) return std::nullopt;
  return p.parent_path().string();
}

Result<std::string> exe_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p.string();
}

}  // namespace pexil::platform
