/*
 * Decides whether a host folder may be shared, and moves items from an old shared folder to a new
 * one. A requested path goes through resolve_target, validate_dir and settled in that order, and
 * folders are compared as strings from strip_unc_prefix, so links and trailing slashes in existing
 * paths do not hide that two of them are one place. move_files tries a rename for each item and
 * falls back to copy_tree followed by removal; an item whose name exists at the destination is a
 * conflict and stays where it is.
 */
#include "pexil/vm/share_rules.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "pexil/app/util.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"
#include "pexil/images/prepare.hpp"
#include "pexil/platform/env.hpp"
#include "pexil/vm/share.hpp"

// These names are the JSON keys that to_json sends out, so renaming one changes what the receiver
// sees.
PEXIL_JSON_RECORD(pexil::vm::MoveResult, "MoveResult", required("moved", &pexil::vm::MoveResult::moved),
                  required("conflicts", &pexil::vm::MoveResult::conflicts),
                  required("failed", &pexil::vm::MoveResult::failed));

namespace pexil::vm {
namespace {

Error sys_error(std::string text, const std::error_code& ec) { return Error(std::move(text), Error(ec.message())); }

// Names kept for the program's own use in a shared folder. count_files and move_files pass over
// them, so they are neither counted nor moved as the user's items.
bool reserved_name(std::string_view name) { return name == kClipboardDir || name.starts_with(kWriteTestPrefix); }

std::string trim_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

stdfs::path canonical_or_given(const stdfs::path& p) {
  std::error_code ec;
  auto c = stdfs::canonical(p, ec);
  // A path that cannot be resolved, for example because it is missing, comes back as given and may
  // still contain links.
  return ec ? p : c;
}

// A whole disk: the root, or the top of a mounted file system.
bool whole_disk(const stdfs::path& canonical) {
  // The root has no relative part. Below it, a device number other than the parent's means a file
  // system is mounted here. If either stat fails, the path does not count as a whole disk.
  if (!canonical.has_relative_path()) return true;
  struct stat self{}, parent{};
  if (::stat(canonical.c_str(), &self) != 0) return false;
  if (::stat(canonical.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

bool overlaps(std::string_view a, std::string_view b) { return is_inside(a, b) || is_inside(b, a); }

Status write_test(const stdfs::path& dir) {
  // Only a real write shows a read-only mount or missing rights reliably. The process id keeps two
  // running processes off each other's test file, and O_NOFOLLOW refuses a link placed under that
  // name.
  const auto file = dir / fmt::format("{}{}", kWriteTestPrefix, ::getpid());
  const auto refused = "SHARE_READONLY|这个文件夹写不进去（只读或没有权限），请换一个";
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(sys_error(refused, std::error_code(errno, std::system_category())));
  if (::write(fd.get(), "ok", 2) != 2) {
    // errno is saved before closing and unlinking can change it; EIO stands in when it is 0, as a
    // short write need not set it.
    auto ec = std::error_code(errno ? errno : EIO, std::system_category());
    fd.reset();
    ::unlink(file.c_str());
    return fail(sys_error(refused, ec));
  }
  fd.reset();
  ::unlink(file.c_str());
  return {};
}

}  // namespace

stdfs::path settled(const stdfs::path& target) { return canonical_or_given(target).lexically_normal(); }

std::string strip_unc_prefix(const stdfs::path& p) {
  // The form used for comparing folders: links resolved where the path exists, dot parts folded,
  // and no trailing slash except for the root itself.
  auto c = canonical_or_given(p).lexically_normal();
  return trim_slashes(c.string());
}

bool is_inside(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Expects paths already in the form strip_unc_prefix gives. The slash test keeps "/data2" out of
  // "/data". For "/" the base becomes empty, so each longer absolute path counts as inside.
  std::string base(b);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return a.size() > base.size() + 1 && a.starts_with(base) && a[base.size()] == '/';
}

std::optional<stdfs::path> user_profile() {
  if (auto p = platform::user_profile(); p && !p->empty()) return stdfs::path(*p);
  return std::nullopt;
}

std::uint64_t count_files(const stdfs::path& folder) {
  std::error_code ec;
  // Counts direct entries only, so a subfolder with a hundred files is one. A folder that cannot
  // be opened gives 0.
  stdfs::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  std::uint64_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (!reserved_name(it->path().filename().string())) ++n;
  }
  return n;
}

Result<stdfs::path> resolve_target(const std::vector<app::VmEntry>& vms, const app::VmEntry& vm, std::string_view requested) {
  auto req = text::trim_unicode(requested);
  // A typed path is returned untouched and has to exist for validate_dir to accept it; only a
  // blank request picks a folder and creates it here.
  if (!req.empty()) return stdfs::path(std::string(req));
  std::vector<stdfs::path> taken;
  for (const auto& v : vms)
    if (v.id != vm.id && !v.share_dir.empty()) taken.emplace_back(v.share_dir);
  // true skips the content test, so files that appear in the folder between a check and the change
  // do not make a blank request land on a different one.
  auto folder = vm_share_dir(vm.name, taken, true);
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(sys_error(fmt::format("SHARE_CREATE|创建共享文件夹失败：{}", folder.string()), ec));
  return folder;
}

std::vector<stdfs::path> system_folders() {
  // validate_dir refuses these folders and everything below them. Folders above them are not
  // covered by this list.
  std::vector<stdfs::path> out;
  for (const char* d : {"/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/opt", "/proc", "/run", "/sbin",
                        "/srv", "/sys", "/usr", "/var"})
    out.emplace_back(d);
  if (auto a = platform::app_data(); a && !a->empty()) out.emplace_back(*a);
  if (auto l = platform::local_app_data(); l && !l->empty()) out.emplace_back(*l);
  if (auto p = user_profile()) {
    out.push_back(*p / ".local");
    out.push_back(*p / ".cache");
  }
  return out;
}

Status validate_dir(const std::vector<app::VmEntry>& vms, const app::VmEntry& vm, const stdfs::path& candidate) {
  // Other machines' folders are brought to the comparison form once, before the rules. This
  // machine's own folder is left out and judged separately, with its own codes.
  std::vector<std::string> others;
  for (const auto& v : vms)
    if (v.id != vm.id && !v.share_dir.empty()) others.push_back(strip_unc_prefix(v.share_dir));
  std::vector<stdfs::path> data{app::data_dir()};
  if (auto d = app::vms_dir()) data.push_back(*d);
  const auto profile = user_profile();
  if (profile) data.push_back(*profile / "VirtualBox VMs");

  // 1. Only a full path names one folder whatever the working directory.
  if (candidate.empty() || !candidate.is_absolute()) return fail_coded("SHARE_NOT_FULL", "请选择一个完整的文件夹路径");
  std::error_code ec;
  auto st = stdfs::status(candidate, ec);
  if (ec || !stdfs::exists(st)) {
    // A missing path can be reported through the file type alone, so it is given a code for the
    // message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail(sys_error(fmt::format("SHARE_MISSING|找不到这个文件夹：{}", candidate.string()), ec));
  }
  if (!stdfs::is_directory(st)) return fail_coded("SHARE_NOT_DIR", "选的不是文件夹");
  const auto canon = canonical_or_given(candidate);
  const auto key = strip_unc_prefix(candidate);
  if (whole_disk(canon)) return fail_coded("SHARE_DISK", "不能直接共享整个磁盘，请在里面新建一个文件夹再选");
  // The arguments are this way round to refuse the home folder and its parents: for the home
  // /home/me, /home is refused, while /home/me/Share passes.
  if (profile && is_inside(strip_unc_prefix(*profile), key))
    return fail_coded("SHARE_HOME", "不能共享整个用户目录（或它的上级），请选一个专门的文件夹");
  for (const auto& s : system_folders())
    if (is_inside(key, strip_unc_prefix(s))) return fail(fmt::format("SHARE_SYSTEM|这是系统目录，不能共享：{}", s.string()));
  // Tested in both directions, because sharing a parent would expose the data inside it just as
  // well.
  for (const auto& d : data)
    if (overlaps(key, strip_unc_prefix(d))) return fail_coded("SHARE_DATA", "这是 PEXIL 存放数据和虚拟机的位置，不能共享");
  for (const auto& o : others)
    if (overlaps(key, o)) return fail_coded("SHARE_OTHER", "这个位置和另一台虚拟机的共享文件夹重叠了，请换一个");
  if (!vm.share_dir.empty()) {
    const auto cur = strip_unc_prefix(vm.share_dir);
    if (key == cur) return fail_coded("SHARE_SAME", "这就是现在的共享文件夹");
    // With nested folders, move_files could find the new folder among the items of the old one and
    // try to move it into itself.
    if (overlaps(key, cur)) return fail_coded("SHARE_NESTED", "新文件夹不能在现在的共享文件夹里面，也不能是它的上级");
  }
  // Last on purpose: it creates a file, so it may only run in a folder that has passed all the
  // rules above.
  return write_test(canon);
}

bool network_fs_type(std::int64_t t) {
  // The type and sign of f_type differ between platforms. Cutting to 32 bits lets a value with the
  // top bit set, such as 0xFF534D42, match even after sign extension to 64 bits.
  switch (static_cast<std::uint32_t>(t)) {
    case 0x6969u:      // NFS
    case 0x517Bu:      // SMB
    case 0xFF534D42u:  // CIFS
    case 0xFE534D42u:  // SMB2
    case 0x5346414Fu:  // AFS
    case 0x73757245u:  // Coda
    case 0x564Cu:      // NCP
      return true;
    default:
      return false;
  }
}

std::vector<std::string> warnings_for(const stdfs::path& target) {
  std::vector<std::string> out;
  struct statfs sf{};
  // These are hints, not refusals: a failed statfs simply gives no warning.
  if (::statfs(target.c_str(), &sf) == 0 && network_fs_type(static_cast<std::int64_t>(sf.f_type)))
    out.emplace_back("network");
  const auto key = strip_unc_prefix(target);
  bool cloud = false;
  for (const char* var : {"OneDrive", "OneDriveConsumer", "OneDriveCommercial"})
    if (auto v = platform::getenv_nonempty(var); v && is_inside(key, strip_unc_prefix(*v))) cloud = true;
  // Without a match in the environment the path itself is searched: a part such as "OneDrive -
  // Work" gives "cloud", whatever its case.
  if (!cloud)
    for (const auto& part : stdfs::path(key))
      if (text::to_lower_ascii(part.string()).starts_with("onedrive")) cloud = true;
  if (cloud) out.emplace_back("cloud");
  return out;
}

Result<json::Value> check_share(const app::State& state, std::string_view id, std::string_view requested) {
  const auto* vm = app::find_vm(state.vms, id);
  if (!vm) return fail(std::string(app::kNoVm));
  // With a blank request the folder may be created during this check already.
  auto target = PEXIL_TRY(resolve_target(state.vms, *vm, requested));
  PEXIL_TRY(validate_dir(state.vms, *vm, target));
  // Settled only after validation, as in change_share_dir, so the path shown is the one that would
  // be stored.
  target = settled(target);
  json::Value w = json::Value::array();
  for (auto& s : warnings_for(target)) w.push_back(s);
  json::Value out = json::Value::object();
  out["path"] = target.string();
  out["old_files"] = vm->share_dir.empty() ? 0 : count_files(vm->share_dir);
  out["new_files"] = count_files(target);
  out["warnings"] = std::move(w);
  return out;
}

json::Value to_json(const MoveResult& r) { return json::to_value(r); }

std::error_code rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  // RENAME_NOREPLACE makes the kernel test and rename in one step, so something that appears at
  // the destination in between is not overwritten. A file system without the flag gives EINVAL and
  // another device EXDEV; move_files answers both by copying.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return std::error_code(errno, std::system_category());
}

namespace {

Error os_error(int e) { return Error(std::error_code(e, std::system_category()).message()); }

// The top of a mounted file system (a bind mount too): a move never crosses into one, just as
// it never follows a link. statx knows it; without that, a device other than the parent's.
bool mount_point(const stdfs::path& p) {
  struct statx sx{};
  // The mask tells whether the kernel and file system report this attribute at all; a clear bit in
  // stx_attributes means "no" only if the mask bit is set.
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT))
    return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  struct stat self{}, parent{};
  // lstat judges a link by its own device, not by that of its target.
  if (::lstat(p.c_str(), &self) != 0 || ::stat(p.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Copies one regular file to a name that must not exist yet. What this copy created is
// removed again when it fails part-way (a full disk), so no cut-short file stays under the
// real name; a file someone else put there is never touched.
Status copy_file_new(const stdfs::path& src, const stdfs::path& dst) {
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return fail(os_error(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(os_error(errno));
  // Keeps the permission bits with setuid, setgid and sticky. They are set again by fchmod at the
  // end, because the umask may clear some at creation and owner write is added there.
  const mode_t mode = st.st_mode & 07777;
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode | S_IWUSR));
  if (!out) return fail(os_error(errno));
  // The error number comes in as an argument, so closing and unlinking cannot change it before it
  // is reported.
  auto undo = [&](int e) {
    out.reset();
    ::unlink(dst.c_str());
    return fail(os_error(e));
  };
  bool plain = false;  // copy_file_range not offered between these two file systems
  std::vector<char> buf;
  for (;;) {
    ssize_t n = -1;
    if (!plain) {
      // Null offsets make both file positions advance, so after a switch to read and write the
      // copy goes on where it stopped. Each call takes at most 1 GiB, so large files need several
      // turns.
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
        plain = true;
        buf.resize(std::size_t{1} << 20);
        continue;
      }
    } else {
      n = ::read(in.get(), buf.data(), buf.size());
      // write may take less than it was given: with n = 1000 and 600 written, the next turn writes
      // the last 400. When read returned 0 or an error the loop is skipped and the tests below
      // decide.
      for (ssize_t done = 0; n > 0 && done < n;) {
        auto w = ::write(out.get(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return undo(errno);
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return undo(errno);
    if (n == 0) break;
  }
  if (::fchmod(out.get(), mode) != 0) return undo(errno);
  // Some file systems report a failed write only at close, so the copy counts as done only after
  // this.
  if (out.close() != 0) {
    const int e = errno;
    ::unlink(dst.c_str());
    return fail(os_error(e));
  }
  return {};
}

}  // namespace

Status copy_tree(const stdfs::path& src, const stdfs::path& dst, bool* created) {
  // created tells the caller whether dst comes from this call, even if the copy then fails inside
  // it. A half-copied tree is left in place, and the caller removes it.
  if (created) *created = false;
  std::error_code ec;
  // Does not follow links. One link, mount point or special file anywhere below makes the whole
  // copy fail, so the caller keeps the original complete.
  auto st = stdfs::symlink_status(src, ec);
  if (ec) return fail(Error(ec.message()));
  if (stdfs::is_symlink(st)) return fail(Error("symlink"));
  if (mount_point(src)) return fail(Error("mount point"));
  if (!stdfs::is_directory(st)) {
    if (!stdfs::is_regular_file(st)) return fail(Error(std::make_error_code(std::errc::not_supported).message()));
    PEXIL_TRY(copy_file_new(src, dst));
    // Not set when the file copy fails, since copy_file_new has already removed what it made.
    if (created) *created = true;
    return {};
  }
  if (!stdfs::create_directory(dst, ec) || ec) {
    // create_directory returns false without an error for a folder that exists; it is made an
    // error here so two trees are never merged.
    if (!ec) ec = std::make_error_code(std::errc::file_exists);
    return fail(Error(ec.message()));
  }
  if (created) *created = true;
  stdfs::directory_iterator it(src, ec), end;
  if (ec) return fail(Error(ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return fail(Error(ec.message()));
    PEXIL_TRY(copy_tree(it->path(), dst / it->path().filename()));
  }
  // A failed increment also ends the iteration, so the loop stops without reaching its own test
  // and the error has to be looked at here.
  if (ec) return fail(Error(ec.message()));
  return {};
}

MoveResult move_files(const stdfs::path& old_dir, const stdfs::path& new_dir, const MoveProgress& progress,
                      const RenameFn& rename) {
  MoveResult r;
  std::error_code ec;
  // The names are gathered before the first move, so moving items cannot disturb the listing. An
  // old folder that cannot be opened gives an empty result.
  std::vector<stdfs::path> items;
  {
    stdfs::directory_iterator it(old_dir, ec), end;
    if (ec) return r;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      if (!reserved_name(it->path().filename().string())) items.push_back(it->path());
    }
  }
  std::uint64_t done = 0;
  for (const auto& item : items) {
    const auto name = item.filename().string();
    const auto dest = new_dir / item.filename();
    std::error_code e;
    const auto item_type = stdfs::symlink_status(item, e).type();
    // Anything at the destination, or a destination that cannot be looked at, is a clash.
    const auto dest_type = stdfs::symlink_status(dest, e).type();
    if (item_type == stdfs::file_type::not_found || item_type == stdfs::file_type::none) {
      // Gone or unreadable since the listing: counted nowhere.
    } else if (dest_type != stdfs::file_type::not_found) {
      // The item stays in the old folder and the existing one is not touched.
      r.conflicts.push_back(name);
    } else if (auto re = rename(item, dest); !re) {
      ++r.moved;
    } else if (re == std::errc::file_exists) {
      // The name appeared after the look above, and the rename refused to replace it.
      r.conflicts.push_back(name);
    } else {
      // Other rename errors, such as a different device, lead to a copy. A link cannot take this
      // way, because copy_tree refuses it; it is listed as failed and stays.
      bool created = false;
      if (auto c = copy_tree(item, dest, &created); !c) {
        // Only what this copy made is removed; the original is untouched.
        if (created) stdfs::remove_all(dest, e);
        r.failed.push_back(name);
      } else {
        // remove_all removes links themselves, never what they point at.
        stdfs::remove_all(item, e);
        // The copy is complete but the original could not be fully removed, so the item is listed
        // with a note and not counted as moved.
        if (e) r.failed.push_back(name + "（已复制，旧的没删掉）");
        else ++r.moved;
      }
    }
    // Counts conflicts, failures and vanished items too, so the last call has done equal to the
    // total.
    ++done;
    if (progress) progress(done, items.size(), name);
  }
  // Once no user items remain, the old clipboard folder goes too; the old folder itself stays. A
  // conflict or failure that left an item behind keeps the count above 0 and the clipboard folder
  // in place.
  if (count_files(old_dir) == 0) stdfs::remove_all(old_dir / kClipboardDir, ec);
  return r;
}

}  // namespace pexil::vm
