/*
 * Downloads one release file into a machine's shared folder, under the name of its SHA-256, and
 * hashes files on request. A request is first narrowed by parse_fetch_args to a URL under the
 * release base, a digest and a size. fetch then either reuses a file that already matches or
 * streams the body through on_block into a temporary file. One Transfer carries the byte count,
 * running digest and failure text between the HTTP callbacks and fetch. The final name appears
 * only after the length and digest agree, so the order of checks before the rename matters.
 */
#include "pexil/hostx/hostdl.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pexil/api/http.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/text.hpp"
#include "pexil/hostx/config_texts.hpp"

namespace pexil::hostx {
namespace {

constexpr std::uint64_t kMaxSize = 1ull << 30;
constexpr std::uint64_t kSpeedFloor = 150 * 1024;

std::string hex(const std::array<std::uint8_t, 32>& d) { return text::hex_lower(d.data(), d.size()); }

// An unlisted code gives an empty string, and fetch then leaves out the separating space: 404
// reads "404 Not Found", 418 just "418".
std::string reason_phrase(long code) {
  switch (code) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// State of one download, shared by the request's callbacks. progress is borrowed and on_block
// calls it without a null check, so it must be set before the request runs; answered and last_note
// are set when a 2xx answer arrives.
struct Transfer {
  UniqueFd fd;
  std::uint64_t expected = 0, got = 0;
  crypto::Sha256 sha;
  std::chrono::steady_clock::time_point answered, last_note;
  bool started = false;
  std::string failure;  // set by the sink when it ended the transfer
  const std::function<void(std::string)>* progress = nullptr;
};

// Takes one piece of the body; false ends the transfer, with the reason left in failure. The size
// is checked before writing, so no byte past the expected length reaches the disk.
bool on_block(Transfer& t, std::string_view block) {
  auto now = std::chrono::steady_clock::now();
  t.got += block.size();
  if (t.got > t.expected) {
    t.failure = "文件比预期的大";
    return false;
  }
  t.sha.update(block.data(), block.size());
  for (std::size_t off = 0; off < block.size();) {
    ssize_t w = ::write(t.fd.get(), block.data() + off, block.size() - off);
    if (w < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO instead of looping for ever.
    if (w <= 0) {
      t.failure = std::strerror(w < 0 ? errno : EIO);
      return false;
    }
    off += static_cast<std::size_t>(w);
  }
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - t.answered).count();
  // The average runs from the answer's headers, not over recent blocks. After 21 s with 3,000,000
  // bytes it is 142,857 bytes/s, below the floor of 153,600, and the transfer ends as too slow.
  if (now - t.answered > std::chrono::seconds(20)) {
    std::uint64_t avg = t.got / static_cast<std::uint64_t>(std::max<long long>(secs, 1));
    if (avg < kSpeedFloor) {
      t.failure = fmt::format("这台电脑下载也很慢（{} KB/s）", avg / 1024);
      return false;
    }
  }
  if (now - t.last_note >= std::chrono::seconds(5)) {
    t.last_note = now;
    (*t.progress)(fmt::format("{} / {} MB\n", t.got / 1048576, t.expected / 1048576));
  }
  return true;
}

}  // namespace

// release_address strips trailing slashes, so exactly one is added here. The prefix test in
// parse_fetch_args relies on it: a base ending in "rel/" does not match "relx/".
std::string release_base() { return release_address() + "/"; }

Result<FetchArgs> parse_fetch_args(const std::vector<std::string_view>& w, std::string_view base) {
  if (w.size() != 3) return fail("参数不对：pexil-fetch <URL> <sha256> <大小>");
  FetchArgs a;
  a.url = std::string(w[0]);
  if (a.url.size() < base.size() || !a.url.starts_with(base)) return fail(fmt::format("只能下载 {} 下面的文件", base));
  std::string_view rest = std::string_view(a.url).substr(base.size());
  // The allowed characters leave out '%', '?' and '#', so an encoded ".." or a query cannot get
  // past the plain-text test.
  bool ok = !rest.empty() && rest.find("..") == std::string_view::npos &&
            std::all_of(rest.begin(), rest.end(), [](char c) {
              return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("._/+~-").find(c) != std::string_view::npos;
            });
  if (!ok) return fail("下载地址不合法");
  a.sha256 = std::string(w[1]);
  if (a.sha256.size() != 64 || !std::all_of(a.sha256.begin(), a.sha256.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return fail("sha256 不合法");
  std::string_view s = w[2];
  if (s.starts_with('+')) s.remove_prefix(1);
  // At most 19 digits always fit in 64 bits, so std::stoull below cannot throw for range. "+5" is
  // accepted as 5, while "+" alone is empty and refused.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("大小不合法");
  a.size = std::stoull(std::string(s));
  if (a.size < 1 || a.size > kMaxSize) return fail("大小不合法");
  return a;
}

namespace {
// Hashes from the descriptor's current position to its end; the caller keeps ownership of fd.
Result<Hashed> hash_fd(int fd) {
  crypto::Sha256 sha;
  Hashed h;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    if (n == 0) break;
    sha.update(buf, static_cast<std::size_t>(n));
    h.bytes += static_cast<std::uint64_t>(n);
  }
  h.hex = hex(sha.finish());
  return h;
}
}  // namespace

Result<Hashed> hash_file_blocking(const std::filesystem::path& p) {
  const UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(std::strerror(errno));
  return hash_fd(fd.get());
}

// The path is taken by value and moved into the job, so the blocking pool never refers to the
// caller's copy.
rt::Task<Result<std::string>> sha256_file(std::filesystem::path p) {
  auto job = [p = std::move(p)]() -> Result<std::string> {
    auto h = PEXIL_TRY(hash_file_blocking(p));
    return h.hex;
  };
  co_return co_await rt::blocking(std::move(job));
}

// Blocks until the download ends, so it belongs on a worker thread. Arguments that failed to parse
// come in as the error they gave and go out the same way. Success returns the size, whether the
// file was fetched or reused.
Result<std::uint64_t> fetch(const std::filesystem::path& share_dir, const Result<FetchArgs>& args,
                            const std::function<void(std::string)>& progress, const std::atomic<bool>& stop) {
  if (!args) return fail(args.error());
  if (share_dir.empty()) return fail("这台虚拟机没有共享文件夹");
  // The machine writes in its shared folder too: the download folder and the files in it are
  // reached without following links, so that a link planted there sends no write (and no
  // reused file) elsewhere on the host.
  auto dir = share_dir / ".pexil-dl";
  // An error here is not looked at: if the share could not be made, the mkdir below fails and
  // reports it.
  std::error_code ec;
  std::filesystem::create_directories(share_dir, ec);
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error(std::strerror(errno)).context("建不了 " + dir.string()));
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return fail(Error(std::strerror(errno)).context("建不了 " + dir.string()));
  const std::string& name = args->sha256;
  struct stat st{};
  // The cheap size test comes first, so only a plausible file is hashed. A file with the wrong
  // digest is not an error: the download goes on and the rename replaces it.
  if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) == args->size) {
    // O_NONBLOCK keeps the open from hanging should the name have become a FIFO since the stat.
    const UniqueFd old(::openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!old) return fail(std::strerror(errno));
    auto h = PEXIL_TRY(hash_fd(old.get()));
    if (h.hex == args->sha256) return args->size;
  }
  // A temporary file of its own: two machines or two requests may fetch the same file.
  std::uint64_t serial = 0;
  crypto::random_bytes(&serial, sizeof serial);
  const std::string part = fmt::format("{}.{}.{:016x}.part", name, ::getpid(), serial);
  Transfer t;
  t.expected = args->size;
  t.progress = &progress;
  t.fd.reset(::openat(dfd.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!t.fd) return fail(std::strerror(errno));
  ::fchmod(t.fd.get(), 0644);
  api::ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  auto client = api::make_client(cfg);
  // Every failure once the temporary file exists must return through drop, which closes and
  // removes it; a plain return would leave the .part file behind.
  auto drop = [&](Error e) -> Result<std::uint64_t> {
    t.fd.reset();
    ::unlinkat(dfd.get(), part.c_str(), 0);
    return fail(std::move(e));
  };
  if (!client) return drop(client.error().context("连不上下载服务器"));
  api::Request req;
  req.url = args->url;
  req.stall = std::chrono::seconds(30);
  req.abort_if = [&stop] { return stop.load(); };
  req.on_headers = [&t](int status, const std::vector<api::Header>&) {
    if (status < 200 || status > 299) return false;  // reported from the status below
    t.started = true;
    t.answered = t.last_note = std::chrono::steady_clock::now();
    return true;
  };
  req.on_body = [&t](std::string_view block) { return on_block(t, block); };
  auto sent = client->perform(req);
  if (!sent) {
    if (stop.load()) return drop(Error("下载被打断"));
    return drop(t.started ? sent.error().error.context("下载中断") : sent.error().error.context("连不上下载服务器"));
  }
  // The sink's own reason is checked first, then the status, so that "too slow" or "404" is
  // reported rather than the general message for an aborted transfer.
  if (!t.failure.empty()) return drop(Error(t.failure));
  if (!sent->success()) {
    auto phrase = reason_phrase(sent->status);
    return drop(Error(fmt::format("下载服务器返回 {}{}", sent->status, phrase.empty() ? "" : " " + phrase)));
  }
  if (sent->stalled) return drop(Error("下载卡住了（30 秒没有数据）"));
  if (sent->aborted) return drop(Error("下载被打断"));
  if (sent->body_error) return drop(sent->body_error->context("下载中断"));
  // Data is synced before the rename, so the final name is not given to contents the disk has
  // refused. If fsync fails, close is skipped and drop closes the descriptor.
  if (::fsync(t.fd.get()) != 0 || t.fd.close() != 0) return drop(Error(std::strerror(errno)));
  // Only a short body can get here, since on_block has already refused a long one.
  if (t.got != t.expected) return drop(Error(fmt::format("下载不完整（{} / {} 字节）", t.got, t.expected)));
  if (hex(t.sha.finish()) != args->sha256) return drop(Error("校验不符"));
  // The rename replaces whatever has the name, a link included, never a link's target.
  if (::renameat(dfd.get(), part.c_str(), dfd.get(), name.c_str()) != 0) return drop(Error(std::strerror(errno)));
  return args->size;
}

}  // namespace pexil::hostx
