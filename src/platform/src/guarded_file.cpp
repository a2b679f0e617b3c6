#include "pexil/platform/guarded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pexil/base/process.hpp"

namespace pexil::platform {

namespace {

// Who may change what a folder or file holds besides root and the trusted user (none, or the
// TUN helper's own, the administrator when elevated): its owner when that is another user, and its
// group and everyone else when they may write to it. In a folder with the sticky bit, others
// may add entries but not replace one that belongs to a trusted user, so such a folder only
// matters for its entry.
bool owned_elsewhere(const struct stat& st, std::optional<uid_t> also) {
  return st.st_uid != 0 && (!also || st.st_uid != *also);
}
bool others_write(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool entry_replaceable(const struct stat& dir, const struct stat& entry, std::optional<uid_t> also) {
  if (owned_elsewhere(dir, also)) return true;
  if (!others_write(dir)) return false;
  return !(dir.st_mode & S_ISVTX) || owned_elsewhere(entry, also);
}

}  // namespace

GuardedFile open_guarded(const std::filesystem::path& path, std::optional<uid_t> also, Open how) {
  GuardedFile out;
  auto refuse = [&](std::string why) {
    out.fd.reset();
    out.refusal = std::move(why);
    return std::move(out);
  };
  const auto shown = path.string();
  std::vector<std::string> parts;
  for (const auto& c : path.relative_path()) parts.push_back(c.string());
  if (!path.is_absolute() || parts.empty()) return refuse(fmt::format("路径不是绝对路径（{}）", shown));
  for (const auto& p : parts)
    if (p == "." || p == ".." || p.empty()) return refuse(fmt::format("路径里有 . 或 ..（{}）", shown));

  // Walk down from the root one folder at a time, never through a link: what the checks see
  // is what is then held open.
  UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat dir_st {};
  if (!dir || ::fstat(dir.get(), &dir_st) != 0) return refuse(proc::os_error_text(errno));
  std::string at;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    at += "/" + parts[i];
    const int file_flags = how == Open::Locate ? (O_PATH | O_NOFOLLOW | O_CLOEXEC) : (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    const int flags = last ? file_flags : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    UniqueFd next(::openat(dir.get(), parts[i].c_str(), flags));
    if (!next) {
      const int err = errno;
      // O_NOFOLLOW: ELOOP for a link as the file; O_DIRECTORY: ENOTDIR for a link as a folder.
      if (err == ELOOP || (err == ENOTDIR && !last)) return refuse(fmt::format("路径里有符号链接（{}）", at));
      return refuse(fmt::format("打不开 {}（{}）", at, proc::os_error_text(err)));
    }
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return refuse(proc::os_error_text(errno));
    // O_PATH with O_NOFOLLOW holds a link itself rather than refusing it.
    if (S_ISLNK(st.st_mode)) return refuse(fmt::format("路径里有符号链接（{}）", at));
    if (!out.changeable && entry_replaceable(dir_st, st, also)) out.changeable = at;
    if (last) {
      if (!S_ISREG(st.st_mode)) return refuse(fmt::format("它不是普通文件（{}）", shown));
      // Its own folder is where it runs and finds its files: nobody else may add any there.
      if (!out.changeable && (owned_elsewhere(dir_st, also) || others_write(dir_st)))
        out.changeable = path.parent_path().string();
      if (!out.changeable && (owned_elsewhere(st, also) || others_write(st))) out.changeable = shown;
    }
    dir = std::move(next);
    dir_st = st;
  }
  out.fd = std::move(dir);
  return out;
}

}  // namespace pexil::platform
