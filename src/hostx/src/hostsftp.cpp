/*
 * Answers SFTP requests against the host's own file system. step() takes one frame from the
 * buffered input, decodes it and passes the request to HostSftpHandler, which appends the encoded
 * reply. Paths in requests go through map_path(), in Windows or POSIX form, before they reach a
 * system call. OPEN and OPENDIR put an Entry in the handle table, the read, write and listing
 * requests look it up there, and CLOSE removes it; that table is the state carried between
 * requests. A failed file operation becomes a status reply and the session goes on, while an
 * oversized frame ends it.
 */
#include "pexil/hostx/hostsftp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <utility>
#include <fmt/format.h>

#include "pexil/base/log.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/hostx.hpp"

namespace pexil::hostx {
namespace {

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string strip_leading_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return std::string(s);
}

}  // namespace

PathStyle native_style() {
#ifdef _WIN32
  return PathStyle::Windows;
#else
  return PathStyle::Posix;
#endif
}

// Works on the text alone and never asks the file system, so the path need not exist. Both slashes
// are accepted and the result uses backslashes: "C:/a/./b/../c" gives "C:\a\c".
std::string normalize(std::string_view p) {
  // Components: a drive prefix, the root, names; both slashes separate.
  std::string prefix;
  bool rooted = false;
  std::size_t i = 0;
  if (p.size() >= 2 && p[1] == ':') {
    prefix = std::string(p.substr(0, 2));
    i = 2;
  }
  if (i < p.size() && (p[i] == '\\' || p[i] == '/')) rooted = true;
  std::vector<std::string> names;
  while (i < p.size()) {
    while (i < p.size() && (p[i] == '\\' || p[i] == '/')) ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '\\' && p[j] != '/') ++j;
    if (j > i) {
      auto name = p.substr(i, j - i);
      if (name == "..") {
        // With no name left to drop, ".." is ignored, so "C:\..\x" gives "C:\x" and a relative
        // "../a" gives "a". normalize_posix() keeps the ".." in that second case.
        if (!names.empty()) names.pop_back();
      } else if (name != ".") {
        names.emplace_back(name);
      }
    }
    i = j;
  }
  std::string out = prefix;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The first name gets a separator only after a bare drive prefix; after the root's own
    // backslash a second one would double it. "a/b" therefore stays relative as "a\b".
    if (k > 0 || (!out.empty() && out.back() != '\\')) out += '\\';
    out += names[k];
  }
  return out;
}

// The root is the starting folder for relative names; a rooted path takes at most its drive letter
// from it. With root "D:\work", "src/a.c" gives "D:\work\src\a.c", "/tmp/a" gives "D:\tmp\a" and
// "/c:/Users" gives "c:\Users".
std::string map_path(std::string_view root, std::string_view request_path) {
  auto t = text::trim_unicode(request_path);
  // The root comes back exactly as it was given, without passing through normalize().
  if (t.empty() || t == ".") return std::string(root);
  std::string s(t);
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string r;
  // The slash-drive form has to be tested before the plain leading slash below; otherwise "/c:/x"
  // would be taken as a folder named "c:" on the root's drive.
  if (s.size() >= 3 && s[0] == '/' && ascii_letter(s[1]) && s[2] == ':') {
    r = std::string(1, s[1]) + ":/" + strip_leading_slashes(std::string_view(s).substr(3));
  } else if (s.size() >= 2 && ascii_letter(s[0]) && s[1] == ':') {
    r = std::string(1, s[0]) + ":/" + strip_leading_slashes(std::string_view(s).substr(2));
  } else if (s[0] == '/') {
    // A path with a leading slash but no drive lands on the root's drive, and on C when there is
    // no root.
    char drive = root.empty() ? 'C' : root[0];
    r = std::string(1, drive) + ":/" + s.substr(1);
  } else {
    r = std::string(root);
    if (!r.empty() && r.back() != '\\' && r.back() != '/') r += '\\';
    r += s;
  }
  return normalize(r);
}

// Also purely textual: "link/.." becomes the folder that holds the link, whatever the link points
// to. The names are views into the argument, so they are joined into a new string before
// returning.
std::string normalize_posix(std::string_view p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t j = i;
    while (j < p.size() && p[j] != '/') ++j;
    if (j > i) {
      auto name = p.substr(i, j - i);
      if (name == "..") {
        // A ".." removes the name before it but never another "..", so "../../a" stays whole. At
        // the root there is nothing above, and "/../a" gives "/a".
        if (!names.empty() && names.back() != "..") names.pop_back();
        else if (!rooted) names.push_back(name);  // a relative path keeps climbing
      } else if (name != ".") {
        names.push_back(name);
      }
    }
    i = j;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k > 0) out += '/';
    out += names[k];
  }
  // A relative path whose names cancel out, such as "a/..", still has to name a folder, hence the
  // dot.
  if (out.empty()) out = ".";
  return out;
}

// An absolute request replaces the root completely; a relative one is appended to it and then
// normalized, so "../x" under "/home/u" gives "/home/x".
std::string map_path_posix(std::string_view root, std::string_view request_path) {
  auto t = text::trim_unicode(request_path);
  if (t.empty() || t == ".") return std::string(root);
  if (t[0] == '/') return normalize_posix(t);
  std::string r(root);
  if (!r.empty() && r.back() != '/') r += '/';
  r += t;
  return normalize_posix(r);
}

std::string map_path(PathStyle style, std::string_view root, std::string_view request_path) {
  return style == PathStyle::Windows ? map_path(root, request_path)
                                     : map_path_posix(root, request_path);
}

// Builds the mode from a few flags instead of passing on the host's bits: a read-only file becomes
// 0100555, a writable folder 040777. uid and gid are left unset here.
Attrs file_attributes(const HostMeta& m) {
  Attrs a;
  a.size = m.size;
  std::uint32_t type = 0100000;
  // The link test comes before the directory test, so a name surrogate that is also marked as a
  // directory is reported as a link.
  if (m.reparse && (m.reparse_tag & kNameSurrogate)) type = 0120000;
  else if (m.directory) type = 040000;
  a.permissions = type | (m.readonly ? 0555u : 0777u);
  // The wire format has 32-bit times, so only the low 32 bits of the host's time are kept.
  a.atime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m.atime));
  a.mtime = static_cast<std::uint32_t>(static_cast<std::uint64_t>(m.mtime));
  return a;
}

// For entries where the name is what matters: "." and ".." in a listing, and the answers to
// REALPATH and READLINK. Every attribute is filled in with a fixed value, a directory with mode
// 0777, and nothing is looked up on disk.
NameEntry placeholder_entry(std::string name) {
  NameEntry e;
  e.name = std::move(name);
  e.attrs.size = 0;
  e.attrs.uid = 0;
  e.attrs.gid = 0;
  e.attrs.permissions = 040777;
  e.attrs.atime = 0;
  e.attrs.mtime = 0;
  return e;
}

// Makes the "ls -l" style line that goes with each listed name. Unset attributes count as zero and
// the time is in UTC, so a folder with mode 040777 and no other values gives "drwxrwxrwx 0 0 0 0
// Jan 01 1970 00:00 name".
std::string long_name(const Attrs& a, std::string_view name) {
  std::string out;
  // A link's type 0120000 does not contain the bit 040000, so links show "-" just as regular files
  // do.
  out += (a.permissions && (*a.permissions & 040000)) ? 'd' : '-';
  static constexpr char kLetters[] = "rwxrwxrwx";
  for (int bit = 8; bit >= 0; --bit) {
    bool set = a.permissions && (*a.permissions & (1u << bit));
    out += set ? kLetters[8 - bit] : '-';
  }
  std::time_t t = a.mtime ? static_cast<std::time_t>(*a.mtime) : 0;
  std::tm tm{};
  gmtime_r(&t, &tm);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  out += fmt::format(" 0 {} {} {} {} {:02} {} {:02}:{:02} {}", a.uid.value_or(0), a.gid.value_or(0),
                     a.size.value_or(0), kMonths[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min, name);
  return out;
}

// The texts are indexed by status code, so their order must follow the codes 0 to 8. Code 2 gives
// "No such file"; 9 and above fall back to "Failure".
std::string_view status_message(std::uint32_t code) {
  static constexpr std::string_view kTexts[] = {
      "Ok", "Eof", "No such file", "Permission denied", "Failure", "Bad message",
      "No connection", "Connection lost", "Operation unsupported"};
  return code < std::size(kTexts) ? kTexts[code] : "Failure";
}

// ---- the handler ----

namespace {

constexpr std::string_view kLang = "en-US";
// DATA replies stay within the client's packet limit: the length field covers type, id and
// the data's own length besides the data.
constexpr std::uint32_t kMaxReadData = kMaxPacket - 9;
// A READDIR batch stays well inside the same limit.
constexpr std::size_t kMaxNameBatch = kMaxPacket - 1024;

std::string status(std::uint32_t id, std::uint32_t code, std::string_view msg = {}) {
  return encode_status(id, code, msg.empty() ? status_message(code) : msg, kLang);
}

// A host failure: not-found is quiet, the others are logged.
std::string host_failure(std::uint32_t id, int err) {
  std::string text = std::strerror(err);
  std::uint32_t code = FX_FAILURE;
  // ENOTDIR counts as missing too: it is what a path such as "a.txt/b" gives when a.txt is a file.
  // Errors outside these two groups, such as EEXIST or ENOSPC, stay a general failure with the
  // system's text.
  if (err == ENOENT || err == ENOTDIR) code = FX_NO_SUCH_FILE;
  else if (err == EACCES || err == EPERM) code = FX_PERMISSION_DENIED;
  if (code != FX_NO_SUCH_FILE) log::warn("hostx", "本机执行 sftp：宿主上的文件操作失败：" + text);
  return encode_status(id, code, text, kLang);
}

// OPEN of a FIFO, socket or device: refused like a host failure of the third kind.
std::string not_regular(std::uint32_t id) {
  static constexpr std::string_view kMsg = "not a regular file";
  log::warn("hostx", std::string("本机执行 sftp：宿主上的文件操作失败：") + std::string(kMsg));
  return encode_status(id, FX_FAILURE, kMsg, kLang);
}

// Turns a stat result into the platform-neutral form that file_attributes() reads. Only the
// owner's write bit decides about read-only: host mode 0444 is finally shown as 0555, and 0644 as
// 0777.
HostMeta meta_of(const struct stat& st) {
  HostMeta m;
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.readonly = !(st.st_mode & S_IWUSR);
  m.directory = S_ISDIR(st.st_mode);
  // A symbolic link is this platform's name-surrogate reparse point.
  m.reparse = S_ISLNK(st.st_mode);
  m.reparse_tag = m.reparse ? kNameSurrogate : 0;
  m.atime = st.st_atime;
  m.mtime = st.st_mtime;
  return m;
}

// pwrite may take only part of the data, so the loop moves both the data and the offset on until
// nothing is left. Of 100 bytes at offset 0 with 60 written, the next call writes 40 at offset 60.
// err is set only when the result is false; empty data succeeds without a call.
bool write_all_at(int fd, std::string_view data, std::uint64_t off, int& err) {
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    // A write that makes no progress is turned into an error, since repeating it could loop
    // forever.
    if (n == 0) {
      err = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
    off += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// One open handle. A file uses only fd; a directory uses path and the listing fields and holds no
// descriptor between requests.
struct HostSftpHandler::Entry {
  bool is_dir = false;
  UniqueFd fd;
  std::string path;
  // Set before the folder is read, so the listing is tried once per handle. After a failed try the
  // list is empty and the next READDIR answers end of file.
  bool listed = false;
  std::vector<std::string> names;  // the listing, taken at the first READDIR
  // Index of the first name not yet sent; it moves on only when an entry has gone into a batch.
  std::size_t pos = 0;
};

HostSftpHandler::HostSftpHandler(std::string root, PathStyle style)
    : root_(std::move(root)), style_(style) {}
// Defined here because destroying the handle table needs the complete Entry type, which only this
// file has.
HostSftpHandler::~HostSftpHandler() = default;

std::string HostSftpHandler::host(std::string_view p) const { return map_path(style_, root_, p); }

// The counter only goes up, so a handle that was closed never comes to name a later entry.
std::string HostSftpHandler::insert_handle(std::unique_ptr<Entry> e) {
  ++next_handle_;
  auto h = "h" + std::to_string(next_handle_);
  handles_.emplace(h, std::move(e));
  return h;
}

// The pointer belongs to the handle table and is valid until CLOSE removes the entry; null means
// the handle is unknown.
HostSftpHandler::Entry* HostSftpHandler::find(std::string_view h) {
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second.get();
}

// Append counts as write access, and a request without write or append is opened for reading even
// if it sets no read flag. Write, create and truncate together, for example, become O_WRONLY,
// O_CREAT and O_TRUNC.
std::string HostSftpHandler::do_open(const Request& q) {
  std::uint32_t f = q.pflags;
  bool write = f & (FXF_WRITE | FXF_APPEND);
  bool read = (f & FXF_READ) || !write;
  bool excl_create = (f & FXF_CREAT) && (f & FXF_EXCL);
  // Append with truncate contradicts itself on an existing file. With exclusive creation the file
  // is new and empty, so the pair is let through there.
  if (((f & (FXF_CREAT | FXF_TRUNC)) && !write) ||
      ((f & FXF_APPEND) && (f & FXF_TRUNC) && !excl_create)) {
    static constexpr std::string_view kMsg = "creating or truncating a file requires write or append access";
    log::warn("hostx", std::string("本机执行 sftp：宿主上的文件操作失败：") + std::string(kMsg));
    return encode_status(q.id, FX_FAILURE, kMsg, kLang);
  }
  int flags = O_CLOEXEC | (read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY);
  if (f & FXF_APPEND) flags |= O_APPEND;
  if (f & FXF_CREAT) flags |= O_CREAT;
  if (excl_create) flags |= O_EXCL;
  if (f & FXF_TRUNC) flags |= O_TRUNC;
  // A FIFO would block the open, and with it every channel of the connection; a device may
  // act on being opened. Only regular files are opened, and the open never waits.
  const auto path = host(q.path);
  struct stat st{};
  // A failing stat is not an answer yet: the file may be about to be created, and otherwise the
  // open below reports the reason.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return not_regular(q.id);
  UniqueFd fd(::open(path.c_str(), flags | O_NONBLOCK, 0666));
  if (!fd) return host_failure(q.id, errno);
  if (::fstat(fd.get(), &st) != 0) return host_failure(q.id, errno);
  // Opening a folder read-only succeeds on POSIX systems, so it has to be turned away after the
  // open; folders are read through OPENDIR.
  if (S_ISDIR(st.st_mode)) return host_failure(q.id, EISDIR);
  if (!S_ISREG(st.st_mode)) return not_regular(q.id);  // swapped in after the look
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  auto e = std::make_unique<Entry>();
  e->fd = std::move(fd);
  return encode_handle(q.id, insert_handle(std::move(e)));
}

// Reads until the wanted length or the end of the file, so a shorter reply means the file ended or
// the request was longer than kMaxReadData. out may already hold earlier replies, and everything
// before base stays untouched.
void HostSftpHandler::do_read(const Request& q, Entry& e, std::string& out) {
  std::uint32_t want = std::min(q.length, kMaxReadData);
  if (want == 0) {
    out += status(q.id, FX_EOF);
    return;
  }
  // The data goes from the file straight behind the reply's header, with no fill before.
  const std::size_t base = out.size();
  int err = 0;
  std::size_t got = 0;
  // The string grows by the largest possible reply, pread fills the part behind the header, and
  // the returned length cuts off what was not used. On an error or at the end of the file it
  // shrinks back to base, so the status reply follows the earlier replies directly; bytes read
  // before an error are dropped.
  out.resize_and_overwrite(base + kDataHeader + want, [&](char* p, std::size_t) {
    char* data = p + base + kDataHeader;
    while (got < want) {
      ssize_t n = ::pread(e.fd.get(), data + got, want - got, static_cast<off_t>(q.offset + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    return err != 0 || got == 0 ? base : base + kDataHeader + got;
  });
  if (err != 0) {
    out += host_failure(q.id, err);
    return;
  }
  if (got == 0) {
    out += status(q.id, FX_EOF);
    return;
  }
  // The header carries the byte count, so it can be written only after the read, into the gap of
  // kDataHeader bytes kept for it.
  auto head = encode_data_header(q.id, static_cast<std::uint32_t>(got));
  std::copy(head.begin(), head.end(), out.begin() + static_cast<std::ptrdiff_t>(base));
}

// The first call reads all names into the entry, and later calls send them on from pos. The first
// reply always holds "." and "..", so an empty folder gets one reply with these two and then end
// of file.
std::string HostSftpHandler::do_readdir(const Request& q, Entry& e) {
  std::vector<NameEntry> batch;
  if (!e.listed) {
    e.listed = true;
    DIR* d = ::opendir(e.path.c_str());
    if (!d) return host_failure(q.id, errno);
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before every call so that an older value is not taken for a failure.
    errno = 0;
    while (auto* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") e.names.emplace_back(n);
      errno = 0;
    }
    int err = errno;
    ::closedir(d);
    if (err) {
      e.names.clear();
      return host_failure(q.id, err);
    }
    batch.push_back(placeholder_entry("."));
    batch.push_back(placeholder_entry(".."));
  } else if (e.pos >= e.names.size()) {
    return status(q.id, FX_EOF);
  }
  // Answer in batches that fit the client's packet limit; the next READDIR continues.
  std::size_t size = kNameHeader;
  for (const auto& b : batch) size += name_entry_size(b);
  std::string base = e.path;
  if (base.empty() || base.back() != (style_ == PathStyle::Windows ? '\\' : '/'))
    base += style_ == PathStyle::Windows ? '\\' : '/';
  while (e.pos < e.names.size()) {
    NameEntry ne;
    ne.name = e.names[e.pos];
    struct stat st{};
    // lstat describes a link itself, not its target. A file that vanished since the listing is
    // still sent, with its attributes unset.
    if (::lstat((base + ne.name).c_str(), &st) == 0) ne.attrs = file_attributes(meta_of(st));
    ne.longname = long_name(ne.attrs, ne.name);
    // The entry that does not fit is left for the next call, as pos has not moved. The first entry
    // of a batch is taken whatever its size; without that an oversized one would give an empty
    // reply again and again.
    if (size + name_entry_size(ne) > kMaxNameBatch && !batch.empty()) break;
    size += name_entry_size(ne);
    batch.push_back(std::move(ne));
    ++e.pos;
  }
  return encode_name(q.id, batch);
}

std::string HostSftpHandler::handle_request(const Request& q) {
  switch (q.type) {
    case FXP_INIT:
      return encode_version(3);
    case FXP_OPEN:
      return do_open(q);
    case FXP_CLOSE: {
      auto it = handles_.find(q.handle);
      if (it == handles_.end()) return status(q.id, FX_OK);
      // The entry is taken out before its slot is erased so that the descriptor can still be
      // closed and its error reported; the handle is gone even when the close fails.
      auto e = std::move(it->second);
      handles_.erase(it);
      // Writes were done before their replies; a failed close still loses nothing silently.
      if (e->fd.close() != 0 && errno != EINTR) return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    }
    case FXP_READ: case FXP_WRITE: case FXP_FSTAT: case FXP_FSETSTAT: {
      Entry* e = find(q.handle);
      // A folder's entry has no descriptor, so these four requests refuse it in the same way as an
      // unknown handle.
      if (!e || e->is_dir) return status(q.id, FX_FAILURE);
      if (q.type == FXP_READ) {
        std::string out;
        do_read(q, *e, out);
        return out;
      }
      if (q.type == FXP_WRITE) {
        int err = 0;
        if (!write_all_at(e->fd.get(), q.data, q.offset, err)) return host_failure(q.id, err);
        return status(q.id, FX_OK);
      }
      if (q.type == FXP_FSTAT) {
        struct stat st{};
        if (::fstat(e->fd.get(), &st) != 0) return host_failure(q.id, errno);
        return encode_attrs(q.id, file_attributes(meta_of(st)));
      }
      // The size is the one attribute that is applied, here and in SETSTAT; a request without it
      // changes nothing and is answered Ok.
      if (q.attrs.size && ::ftruncate(e->fd.get(), static_cast<off_t>(*q.attrs.size)) != 0)
        return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    }
    case FXP_LSTAT: case FXP_STAT: {
      struct stat st{};
      auto p = host(q.path);
      // STAT follows a link to its target, LSTAT reports the link itself.
      int rc = q.type == FXP_STAT ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
      if (rc != 0) return host_failure(q.id, errno);
      return encode_attrs(q.id, file_attributes(meta_of(st)));
    }
    case FXP_SETSTAT: {
      if (q.attrs.size && ::truncate(host(q.path).c_str(), static_cast<off_t>(*q.attrs.size)) != 0)
        return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    }
    case FXP_OPENDIR: {
      auto p = host(q.path);
      struct stat st{};
      if (::stat(p.c_str(), &st) != 0) return host_failure(q.id, errno);
      if (!S_ISDIR(st.st_mode)) return status(q.id, FX_FAILURE, "not a directory");
      auto e = std::make_unique<Entry>();
      e->is_dir = true;
      // Only the path is kept; the folder is opened and read at the first READDIR.
      e->path = std::move(p);
      return encode_handle(q.id, insert_handle(std::move(e)));
    }
    case FXP_READDIR: {
      Entry* e = find(q.handle);
      if (!e || !e->is_dir) return status(q.id, FX_FAILURE);
      return do_readdir(q, *e);
    }
    case FXP_REMOVE:
      if (::unlink(host(q.path).c_str()) != 0) return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    case FXP_MKDIR:
      if (::mkdir(host(q.path).c_str(), 0777) != 0) return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    case FXP_RMDIR:
      if (::rmdir(host(q.path).c_str()) != 0) return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    case FXP_REALPATH: {
      auto p = host(q.path);
      // Resolves links when the path exists. For a path that does not, realpath fails and the
      // mapped path is the answer, so REALPATH never reports an error. The buffer is allocated by
      // realpath and has to be freed here.
      if (char* c = ::realpath(p.c_str(), nullptr)) {
        p = c;
        std::free(c);
      }
      std::string vm = style_ == PathStyle::Windows ? to_vm_path(p) : p;
      return encode_name(q.id, {placeholder_entry(std::move(vm))});
    }
    case FXP_RENAME:
      if (::rename(host(q.path).c_str(), host(q.path2).c_str()) != 0) return host_failure(q.id, errno);
      return status(q.id, FX_OK);
    case FXP_READLINK: {
      std::string buf(PATH_MAX, '\0');
      ssize_t n = ::readlink(host(q.path).c_str(), buf.data(), buf.size());
      if (n < 0) return host_failure(q.id, errno);
      // readlink adds no terminating zero; its return value is the only mark of where the target
      // ends.
      buf.resize(static_cast<std::size_t>(n));
      std::string vm = style_ == PathStyle::Windows ? to_vm_path(buf) : buf;
      return encode_name(q.id, {placeholder_entry(std::move(vm))});
    }
    default:  // SYMLINK, EXTENDED
      return status(q.id, FX_OP_UNSUPPORTED);
  }
}

// READ on an open file writes straight into the caller's buffer, which saves a copy of the data.
// Other requests, and a READ with a bad handle, go through the overload that returns a string.
void HostSftpHandler::handle_request(const Request& q, std::string& out) {
  if (q.type == FXP_READ) {
    Entry* e = find(q.handle);
    if (e && !e->is_dir) return do_read(q, *e, out);
  }
  out += handle_request(q);
}

StepResult step(HostSftpHandler& h, std::string_view buf) {
  std::string out;
  auto r = step(h, buf, out);
  r.reply = std::move(out);
  return r;
}

// Handles at most one frame per call; the caller drops r.consumed bytes and calls again for the
// rest. An incomplete frame returns with no reply, to be tried again when more bytes have come.
StepResult step(HostSftpHandler& h, std::string_view buf, std::string& out) {
  StepResult r;
  auto f = next_frame(buf);
  switch (f.kind) {
    case Frame::Kind::NeedMore:
      return r;
    case Frame::Kind::TooLarge:
      log::warn("hostx", fmt::format("本机执行 sftp：收到超长的数据包（{} 字节，上限 {}），会话结束",
                                        f.length, kMaxPacket));
      r.end = true;
      return r;
    case Frame::Kind::Empty:
    case Frame::Kind::Packet:
      break;
  }
  // An empty packet, one that cannot be decoded and one that is no request are answered
  // "Bad message" (id 0: none can be trusted), and the session goes on.
  r.consumed = f.consumed;
  auto d = f.kind == Frame::Kind::Empty ? Decoded{} : decode(f.body);
  if (d.kind == Decoded::Kind::Request) h.handle_request(d.req, out);
  else out += status(0, FX_BAD_MESSAGE);
  return r;
}

}  // namespace pexil::hostx
