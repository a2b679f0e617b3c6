/*
 * Reads whole files, replaces files in one step, moves them aside under a fresh name and creates
 * folders for one user. Failures come back as Error values carrying the system's text, and errno
 * is saved before any cleanup call that could change it.
 */
#include "pexil/base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"

namespace pexil::fs {

Result<std::string> read_file(const stdfs::path& p) {
  UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error(proc::os_error_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return std::unexpected(Error(proc::os_error_text(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Status write_atomic(const stdfs::path& p, std::string_view data) {
  // The temporary file must share the target's folder, because rename cannot cross file systems. A
  // bare "a.json" gives "./.a.json.tmp-XXXXXX".
  auto dir = p.has_parent_path() ? p.parent_path() : stdfs::path(".");
  std::string tmpl = (dir / ("." + p.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp writes the chosen name into tmpl, which the unlink and rename calls below rely on.
  UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(Error(proc::os_error_text(errno)));
  // Takes the error number as an argument, since closing and unlinking may overwrite errno.
  auto fail_with = [&](int e) -> Status {
    fd.reset();
    ::unlink(tmpl.c_str());
    return std::unexpected(Error(proc::os_error_text(e)));
  };
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t w = ::write(fd.get(), rest.data(), rest.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_with(errno);
    }
    // write may accept only part of the data; the loop goes on with what is left.
    rest.remove_prefix(static_cast<std::size_t>(w));
  }
  // What the client keeps holds accounts and route secrets: readable by this user only,
  // whatever the old file allowed.
  ::fchmod(fd.get(), 0600);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail_with(errno);
  if (fd.close() != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(Error(proc::os_error_text(e)));
  }
  // Readers see either the whole old file or the whole new one.
  if (::rename(tmpl.c_str(), p.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    return std::unexpected(Error(proc::os_error_text(e)));
  }
  // Flushes the folder entry, so the rename itself survives a crash. A failure is ignored, as the
  // new file is already in place.
  if (UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dfd) ::fsync(dfd.get());
  return {};
}

Result<stdfs::path> set_aside(const stdfs::path& p, std::string_view tag) {
  std::string base = p.string() + "." + std::string(tag) + "-" + std::to_string(unix_seconds());
  stdfs::path target = base;
  // Two calls in the same second want the same name, so a taken "x.bad-50" leads to "x.bad-50-1",
  // then "-2", up to "-999".
  for (int k = 1; stdfs::exists(target) && k < 1000; ++k) target = base + "-" + std::to_string(k);
  std::error_code ec;
  stdfs::rename(p, target, ec);
  if (ec) return std::unexpected(Error(ec.message()));
  return target;
}

Status create_dirs(const stdfs::path& p) {
  stdfs::path at;
  for (const auto& part : p.lexically_normal()) {
    at /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(at.c_str(), 0700) == 0) {
      ::chmod(at.c_str(), 0700);  // exactly, whatever the umask
      continue;
    }
    int e = errno;
    struct stat st{};
    // An existing folder, or a link to one, is accepted with its mode unchanged; anything else in
    // the way is reported as "not a directory" rather than "file exists".
    if (e == EEXIST && ::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return std::unexpected(Error(proc::os_error_text(e == EEXIST ? ENOTDIR : e)));
  }
  return {};
}

Status make_private_dir(const stdfs::path& p) {
  PEXIL_TRY(create_dirs(p));
  // Closing it is best effort: a folder that stays open still works.
  struct stat st{};
  // Touches only a folder this user owns and that group or others can access: 0755 becomes 0700,
  // while the owner's bits stay as they were.
  if (::stat(p.c_str(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(p.c_str(), st.st_mode & 0700);
  return {};
}

}  // namespace pexil::fs
