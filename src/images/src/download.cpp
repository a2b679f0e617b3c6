#include "pexil/images/download.hpp"
#include "pexil/images/images.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "pexil/api/http.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/status.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/crypto.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "jobs.hpp"

namespace pexil::images {

stdfs::path companion(const stdfs::path& target, std::string_view ext) {
  stdfs::path p = target;
  p.replace_extension(std::string(ext));
  return p;
}

namespace {

bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if (!((c >= 0x20 && c <= 0x7e) || c == '\t')) return false;
  return true;
}

std::optional<std::uint64_t> parse_u64(std::string_view s, bool allow_plus) {
  if (allow_plus && !s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::uint64_t content_range_total(std::string_view value) {
  if (!visible_ascii(value)) return 0;
  auto slash = value.rfind('/');
  if (slash == std::string_view::npos) return 0;
  return parse_u64(value.substr(slash + 1), true).value_or(0);
}

namespace {

template <class F>
void each_trimmed_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text::trim(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

std::set<std::uint64_t> read_piece_map(std::string_view text, std::uint64_t pieces) {
  std::set<std::uint64_t> out;
  each_trimmed_line(text, [&](std::string_view line) {
    if (auto v = parse_u64(line, true); v && *v < pieces) out.insert(*v);
  });
  return out;
}

std::string server_status_text(int status) {
  auto phrase = api::reason_phrase(status);
  return phrase.empty() ? fmt::format("服务器返回 {}", status) : fmt::format("服务器返回 {} {}", status, phrase);
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

std::map<std::uint64_t, std::uint64_t> read_piece_progress(std::string_view text, std::uint64_t total,
                                                           std::uint64_t piece) {
  std::map<std::uint64_t, std::uint64_t> out;
  if (piece == 0) return out;
  const std::uint64_t pieces = (total + piece - 1) / piece;
  auto len_of = [&](std::uint64_t i) { return std::min(piece, total - i * piece); };
  each_trimmed_line(text, [&](std::string_view line) {
    std::optional<std::uint64_t> idx, bytes;
    if (auto sp = line.find(' '); sp == std::string_view::npos) {
      idx = parse_u64(line, true);
      if (idx && *idx < pieces) bytes = len_of(*idx);
    } else {
      idx = parse_u64(line.substr(0, sp), false);
      bytes = parse_u64(text::trim(line.substr(sp + 1)), false);
      if (idx && bytes && (*idx >= pieces || *bytes > len_of(*idx))) bytes.reset();
    }
    if (idx && bytes) {
      auto& have = out[*idx];
      have = std::max(have, *bytes);
    }
  });
  return out;
}

std::string size_mismatch_text(std::uint64_t announced, std::uint64_t published) {
  return fmt::format("服务器给的文件大小（{} 字节）和发布信息里的（{} 字节）不一致，已拒绝下载", announced, published);
}

using namespace jobs;

namespace {

constexpr std::size_t kHashRead = std::size_t{4} << 20;

// The validator of a reply (ETag, else Last-Modified): a change means another file.
std::string validator(const std::vector<api::Header>& hs) {
  std::string etag, lm;
  for (const auto& h : hs) {
    auto n = text::to_lower_ascii(h.name);
    if (n == "etag") etag = h.value;
    if (n == "last-modified") lm = h.value;
  }
  return etag.empty() ? lm : etag;
}

std::optional<std::string> header_of(const std::vector<api::Header>& hs, std::string_view name) {
  for (const auto& h : hs)
    if (text::to_lower_ascii(h.name) == name) return h.value;
  return std::nullopt;
}

constexpr std::string_view kChanged = "服务器上的文件在下载过程中变了，已丢弃混杂的数据";

struct Probe {
  bool answered = false;  // a reply with a status
  int status = 0;
  std::uint64_t total = 0;
  std::string validator;
  std::optional<Error> error;
};

Probe probe(const api::HttpClient& client, const std::string& url, const DownloadTuning& t) {
  api::Request req = transfer_request(url, t);
  req.headers.push_back({"Range", "bytes=0-0"});
  req.skip_body = true;
  Probe p;
  auto r = client.perform(req);
  if (!r) {
    p.error = r.error().error;
    return p;
  }
  p.answered = true;
  p.status = r->status;
  if (auto cr = r->header("content-range")) p.total = content_range_total(*cr);
  p.validator = validator(r->headers);
  return p;
}

// A passing answer that a later probe may not repeat.
bool transient(const Probe& p) {
  if (!p.answered) return true;
  return p.status == 416 || p.status == 408 || p.status == 429 || p.status >= 500;
}

// Room for `need` more bytes beside `p` (a download of unknown published size).
Status room_for(const stdfs::path& p, std::uint64_t need) {
  std::error_code ec;
  auto sp = stdfs::space(p.parent_path().empty() ? stdfs::path(".") : p.parent_path(), ec);
  if (ec || sp.available >= need) return {};
  return fail(fmt::format("磁盘空间不足：下载需要 {:.1f} GB，可用 {:.1f} GB", static_cast<double>(need) / 1073741824.0,
                          static_cast<double>(sp.available) / 1073741824.0));
}

// The part file's SHA-256 worked out while its pieces come in, in file order: a thread
// follows the bytes present from the start and reads them back while they are still in
// the page cache, so no second pass over the file is needed at the end.
struct InOrderDigest {
  std::mutex mu;
  std::condition_variable more;
  std::optional<std::string> digest;  // set once every byte has been hashed
  void poke() { more.notify_one(); }
};

struct PieceJob {
  api::HttpClient client;
  std::string url;
  stdfs::path part, pmap;
  std::uint64_t total = 0, count = 0, piece = 0;
  // Bytes present from each piece's start; only grows while the workers run.
  std::unique_ptr<std::atomic<std::uint64_t>[]> have;
  std::atomic<std::uint64_t> next{0};
  std::string validator;
  DownloadTuning tuning;
  InOrderDigest digest;

  std::uint64_t first_of(std::uint64_t i) const { return i * piece; }
  std::uint64_t len_of(std::uint64_t i) const { return std::min(piece, total - i * piece); }
};

Status hash_in_order(PieceJob& j, Shared& sh) {
  const UniqueFd fd(::open(j.part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};  // the check at the end reads the file whole instead
  crypto::Sha256 h;
  std::vector<char> buf(kHashRead);
  std::uint64_t pos = 0;
  while (pos < j.total) {
    const std::uint64_t i = pos / j.piece;
    const std::uint64_t ready = j.first_of(i) + j.have[i].load(std::memory_order_acquire);
    if (ready > pos) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(ready - pos, buf.size()));
      ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(pos));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return {};
      h.update(buf.data(), static_cast<std::size_t>(n));
      pos += static_cast<std::uint64_t>(n);
      continue;
    }
    if (sh.halted()) return {};
    std::unique_lock<std::mutex> l(j.digest.mu);
    j.digest.more.wait_for(l, std::chrono::milliseconds(20));
  }
  auto d = h.finish();
  std::lock_guard<std::mutex> l(j.digest.mu);
  j.digest.digest = text::hex_lower(d.data(), d.size());
  return {};
}

// A worker's lines in the piece map. The piece it is on has one line ("<index> <bytes>", the
// count right-aligned in a fixed width): appended once, then rewritten in place as the piece
// grows, so the map can follow every write on a slow link without growing with it. Readers
// take each piece's largest count, so an old line left behind by the rewrite is never needed.
// A finished piece gets a line of its index alone.
class MapLines {
 public:
  // `append`: the map opened for appending; `place`: opened for writing where told.
  MapLines(int append, int place) : append_(append), place_(place) {}
  void start(std::uint64_t idx) {
    idx_ = idx;
    at_.reset();
  }
  void record(std::uint64_t bytes) {
    const std::string line = fmt::format("{} {:>20}\n", idx_, bytes);
    if (at_ && place_ >= 0) {
      if (::pwrite(place_, line.data(), line.size(), *at_) == static_cast<ssize_t>(line.size())) return;
      at_.reset();
    }
    if (append_ < 0 || ::write(append_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    // The append descriptor is this worker's own, so its position is just past this line.
    const off_t end = ::lseek(append_, 0, SEEK_CUR);
    if (end >= static_cast<off_t>(line.size())) at_ = end - static_cast<off_t>(line.size());
  }
  void finish() {
    const std::string line = fmt::format("{}\n", idx_);
    if (append_ >= 0) [[maybe_unused]] auto n = ::write(append_, line.data(), line.size());
  }

 private:
  int append_, place_;
  std::uint64_t idx_ = 0;
  std::optional<off_t> at_;
};

Status try_piece(PieceJob& j, Shared& sh, api::Connection& conn, int fd, MapLines& line, std::uint64_t idx) {
  const std::uint64_t first = j.first_of(idx);
  const std::uint64_t len = j.len_of(idx);
  const std::uint64_t start = j.have[idx].load();  // kept from an earlier try or call
  std::uint64_t received = 0;
  std::optional<Error> err;
  api::Request req = transfer_request(j.url, j.tuning);
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", first + start, first + len - 1)});
  req.on_headers = [&](int status, const std::vector<api::Header>& hs) {
    if (status != 206) {
      err = api::server_status_error(status, server_status_text(status));
      return false;
    }
    if (auto v = validator(hs); !j.validator.empty() && !v.empty() && v != j.validator) {
      sh.changed = true;
      err = Error(std::string(kChanged));
      return false;
    }
    return true;
  };
  // Writes are gathered only while the reads come back to back, into blocks of a mark at
  // most; a read after a pause of `quiet` goes to disk (and to the map) at once with what was
  // held, and held bytes go once they are `hold` old, checked at each read and at the
  // transfer's progress ticks (at least one a second while no byte comes). So on a slow
  // link a kill loses only what was still on its way.
  BlockWriter out(fd, first + start, static_cast<std::size_t>(std::min<std::uint64_t>(j.tuning.mark, kTransferBuffer)));
  std::uint64_t marked = start;  // where the map has this piece
  std::optional<std::chrono::steady_clock::time_point> held_since, last_read;
  // Bytes on disk count for the digest at once, and for the map.
  auto publish = [&] {
    const std::uint64_t now = out.on_disk() - first;
    if (now == marked) return;
    j.have[idx].store(now, std::memory_order_release);
    j.digest.poke();
    if (now < len) line.record(now);
    marked = now;
  };
  auto flush = [&]() -> bool {
    held_since.reset();
    auto w = out.flush();
    if (!w) err = w.error();
    publish();
    return w.has_value();
  };
  req.abort_if = [&] {
    if (sh.halted()) return true;
    if (held_since && clock().now() - *held_since >= j.tuning.hold) return !flush();
    return false;
  };
  req.on_body = [&](std::string_view b) {
    if (sh.halted()) {
      err = Error("已停止");
      return false;
    }
    if (start + received + b.size() > len) {
      err = Error("数据比请求的多");
      return false;
    }
    if (auto w = out.add(b); !w) {
      err = w.error();
      return false;
    }
    received += b.size();
    sh.done.fetch_add(b.size());
    const auto t = clock().now();
    const bool after_pause = !last_read || t - *last_read >= j.tuning.quiet;
    last_read = t;
    if (out.held() == 0) {
      held_since.reset();
    } else if (after_pause || (held_since && t - *held_since >= j.tuning.hold)) {
      return flush();
    } else if (!held_since) {
      held_since = t;
    }
    publish();
    return true;
  };
  auto r = conn.perform(req);
  // What was written stays: an interrupted try goes on from exactly here.
  if (auto w = out.flush(); !w && !err) err = w.error();
  publish();
  sh.done.fetch_sub(start + received - j.have[idx].load());  // taken in but not kept
  if (err) return std::unexpected(*err);
  if (!r) {
    if (sh.halted()) return fail("已停止");
    return std::unexpected(r.error().timed_out ? Error("数据流停住") : r.error().error);
  }
  if (r->stalled) return fail("数据流停住");
  if (r->aborted) return fail("已停止");
  if (r->body_error) return std::unexpected(*r->body_error);
  if (start + received != len) return fail("数据不完整");
  return {};
}

Status piece_worker(PieceJob& j, Shared& sh) {
  const UniqueFd fd(::open(j.part.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_err(errno));
  // Bookkeeping: a map that cannot be written only costs refetching after an interruption.
  const UniqueFd map(::open(j.pmap.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  const UniqueFd map_at(::open(j.pmap.c_str(), O_WRONLY | O_CLOEXEC));
  MapLines line(map.get(), map_at.get());
  api::Connection conn(j.client);  // one connection serves all of this worker's pieces
  for (;;) {
    std::uint64_t idx = j.next.fetch_add(1);
    if (idx >= j.count || sh.halted()) return {};
    if (j.have[idx].load() >= j.len_of(idx)) continue;
    line.start(idx);
    for (int k = 0;;) {
      auto r = try_piece(j, sh, conn, fd.get(), line, idx);
      if (r) break;
      ++k;
      if (k >= j.tuning.tries || sh.halted() || sh.changed) return r;
      nap(j.tuning.pause * (1 << (k - 1)), sh);
    }
    line.finish();
  }
}

rt::Task<Result<bool>> hash_matches(stdfs::path p, std::string want) {
  PEXIL_CO_AWAIT(auto digest, app::sha256_file(std::move(p)));
  co_return same_digest(digest, want);
}

struct PiecesDone {
  bool done = false;                  // false: single-stream mode follows
  std::optional<std::string> digest;  // the part file's, when worked out on the way
};

// Piecewise attempts.
rt::Task<Result<PiecesDone>> run_pieces(const api::HttpClient& client, const std::string& url, const stdfs::path& part,
                                        const stdfs::path& pmap, const std::string& sha256, std::uint64_t size,
                                        const Progress& on_progress, const Stop& should_stop, const DownloadTuning& t) {
  std::optional<Error> last;
  for (int n = 0; n < t.attempts; ++n) {
    if (n > 0) co_await clock().sleep(t.pause * (1 << (n - 1)));
    auto job = [client, url, t] { return probe(client, url, t); };
    Probe p = co_await rt::blocking(std::move(job));
    if (should_stop.requested()) co_return std::unexpected(cancelled_error(kStopped));
    if (transient(p)) {
      // A passing failure never costs the pieces already in: probe again.
      last = p.error ? *p.error : api::server_status_error(p.status, server_status_text(p.status));
      continue;
    }
    if (p.status != 206 || p.total < t.threshold) {
      // Too small for pieces; a published size it contradicts is refused here already.
      if (p.status == 206 && p.total != 0 && size != 0 && p.total != size) co_return fail(size_mismatch_text(p.total, size));
      co_return PiecesDone{};
    }
    // The announced length sizes the file and the bookkeeping: never trusted beyond
    // the published one, or the room on the disk when none was published.
    if (size != 0 && p.total != size) co_return fail(size_mismatch_text(p.total, size));
    const std::uint64_t total = p.total;
    if (size == 0) PEXIL_CO_TRY(room_for(part, total - std::min(total, file_size_or_zero(part))));
    auto j = std::make_shared<PieceJob>();
    j->client = client;
    j->url = url;
    j->part = part;
    j->pmap = pmap;
    j->total = total;
    j->piece = t.piece;
    j->count = (total + t.piece - 1) / t.piece;
    j->have = std::make_unique<std::atomic<std::uint64_t>[]>(j->count);
    j->validator = p.validator;
    j->tuning = t;
    if (file_size_or_zero(part) == total && stdfs::exists(part)) {
      auto text = fs::read_file(pmap);
      if (text) {
        for (auto [i, bytes] : read_piece_progress(*text, total, t.piece)) j->have[i] = bytes;
      } else {
        // A full-length part without its map may be whole already: check before refetching.
        auto r1 = co_await hash_matches(part, sha256);
        if (r1 && *r1) {
          on_progress(total, total);
          co_return PiecesDone{true, text::to_lower_ascii(sha256)};
        }
      }
    } else {
      remove_quiet(pmap);
      const UniqueFd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      if (!fd) {
        last = os_err(errno);
        continue;
      }
      int rc = ::ftruncate(fd.get(), static_cast<off_t>(total));
      int e = errno;
      if (rc != 0) {
        last = os_err(e);
        continue;
      }
    }
    // An empty map marks a piecewise download from the start, so a stop before the first
    // piece finished still resumes piecewise.
    if (!stdfs::exists(pmap)) {
      UniqueFd(::open(pmap.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).reset();
    }
    auto sh = std::make_shared<Shared>();
    StopOnExit guard{sh};
    std::uint64_t have = 0;
    for (std::uint64_t i = 0; i < j->count; ++i) have += j->have[i].load();
    sh->done = have;
    const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(j->count, t.workers));
    for (unsigned w = 0; w < workers; ++w) start_job(sh, [j, sh] { return piece_worker(*j, *sh); });
    start_job(sh, [j, sh] { return hash_in_order(*j, *sh); });
    std::function<void()> tick = [sh, total, &on_progress] { on_progress(std::min<std::uint64_t>(sh->done, total), total); };
    auto r = co_await supervise(sh, should_stop, tick, t.period);
    if (r) {
      on_progress(total, total);
      remove_quiet(pmap);
      std::lock_guard<std::mutex> l(j->digest.mu);
      co_return PiecesDone{true, j->digest.digest};
    }
    if (is_cancelled(r.error())) co_return std::unexpected(std::move(r).error());
    if (sh->changed) remove_quiet(pmap);  // the pieces in hand belong to another file
    last = std::move(r).error();
  }
  co_return std::unexpected(Error(std::string(kInterrupted), last ? *last : Error("?")));
}

enum class StreamEnd { Completed, Interrupted, Status416, NoResponse };

struct StreamJob {
  api::HttpClient client;
  std::string url;
  stdfs::path part;
  DownloadTuning tuning;
  std::uint64_t size = 0;  // published; 0: unknown
  std::string validator;   // from an earlier attempt of this call
  // The digest of the part's bytes [0, hashed), carried across the attempts of one call.
  std::unique_ptr<crypto::Sha256> hash;
  std::uint64_t hashed = 0;
  // results
  StreamEnd end = StreamEnd::Completed;
  std::optional<Error> fatal;  // returned as it is
  std::optional<Error> send_error;
  bool cancelled = false;
};

// Brings the running digest to `offset` bytes of the part file; false when it cannot.
bool hash_prefix(StreamJob& j, std::uint64_t offset) {
  if (!j.hash || j.hashed > offset) {
    j.hash = std::make_unique<crypto::Sha256>();
    j.hashed = 0;
  }
  if (j.hashed == offset) return true;
  const UniqueFd fd(::open(j.part.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::vector<char> buf(kHashRead);
  while (j.hashed < offset) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - j.hashed, buf.size()));
    ssize_t n = ::pread(fd.get(), buf.data(), want, static_cast<off_t>(j.hashed));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    j.hash->update(buf.data(), static_cast<std::size_t>(n));
    j.hashed += static_cast<std::uint64_t>(n);
  }
  return true;
}

Status stream_attempt(StreamJob& j, Shared& sh) {
  const std::uint64_t offset = file_size_or_zero(j.part);
  api::Request req = transfer_request(j.url, j.tuning);
  if (offset > 0) {
    req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    if (!j.validator.empty()) req.headers.push_back({"If-Range", j.validator});
  }
  req.abort_if = [&sh] { return sh.halted(); };
  UniqueFd fd;
  std::optional<BlockWriter> out;
  std::uint64_t start = 0, pos = 0, limit = UINT64_MAX;
  bool write_failed = false, overflow = false, hashing = false;
  req.on_headers = [&](int status, const std::vector<api::Header>& hs) {
    if (status == 206 || status == 200) {
      start = status == 206 ? offset : 0;
      std::uint64_t total = start;
      if (auto cl = header_of(hs, "content-length"))
        if (auto v = parse_u64(text::trim(*cl), false)) total = start + *v;
      // The file's own end bounds what is written, whatever the body carries.
      std::uint64_t whole = 0;
      if (auto cr = header_of(hs, "content-range"); cr && status == 206) {
        whole = content_range_total(*cr);
      } else if (total > start) {
        whole = total;
      }
      if (j.size != 0 && whole != 0 && whole != j.size) {
        j.fatal = Error(size_mismatch_text(whole, j.size));
        return false;
      }
      if (whole != 0) limit = whole;
      else if (j.size != 0) limit = j.size;
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (status == 206 ? O_APPEND : O_TRUNC);
      fd.reset(::open(j.part.c_str(), flags, 0644));
      if (!fd) {
        j.fatal = os_err(errno);
        return false;
      }
      pos = start;
      out.emplace(fd.get(), start);
      hashing = hash_prefix(j, start);
      sh.done = start;
      sh.total = total;
      j.validator = validator(hs);
      return true;
    }
    if (status == 416) {
      j.end = StreamEnd::Status416;
      return false;
    }
    j.fatal = Error("下载失败：" + server_status_text(status));
    return false;
  };
  req.on_body = [&](std::string_view b) {
    if (sh.halted()) {
      j.cancelled = true;
      return false;
    }
    if (pos + b.size() > limit) {
      overflow = true;
      return false;
    }
    if (auto w = out->add(b); !w) {
      j.fatal = w.error();
      write_failed = true;
      return false;
    }
    if (hashing) {
      j.hash->update(b.data(), b.size());
      j.hashed += b.size();
    }
    pos += b.size();
    sh.done = pos;
    return true;
  };
  auto r = j.client.perform(req);
  if (out)
    if (auto w = out->flush(); !w && !j.fatal) j.fatal = w.error();
  // The body counts as written only when close(2) says so.
  const bool opened = fd.valid();
  if (opened && !hashing) j.hash.reset();  // the digest is worked out from the file at the end
  if (opened && fd.close() != 0 && !j.fatal) j.fatal = os_err(errno);
  if (j.fatal || write_failed) return {};
  if (!r) {
    if (sh.halted()) {
      j.cancelled = true;
      return {};
    }
    j.end = r.error().timed_out && opened ? StreamEnd::Interrupted : StreamEnd::NoResponse;
    j.send_error = r.error().error;
    return {};
  }
  if (j.end == StreamEnd::Status416) return {};
  if (r->aborted && sh.halted()) {
    j.cancelled = true;
    return {};
  }
  if (overflow || r->stalled || r->body_error || r->aborted) {
    j.end = StreamEnd::Interrupted;
    return {};
  }
  j.end = StreamEnd::Completed;
  return {};
}

// The single stream; on success the part's digest when it was worked out on the way.
rt::Task<Result<std::optional<std::string>>> run_stream(const api::HttpClient& client, const std::string& url,
                                                        const stdfs::path& part, const std::string& sha256,
                                                        std::uint64_t size, const Progress& on_progress,
                                                        const Stop& should_stop, const DownloadTuning& t) {
  auto j = std::make_shared<StreamJob>();
  j->client = client;
  j->url = url;
  j->part = part;
  j->tuning = t;
  j->size = size;
  using Out = std::optional<std::string>;
  for (int n = 0; n < t.attempts; ++n) {
    if (should_stop.requested()) co_return std::unexpected(cancelled_error(kStopped));
    auto sh = std::make_shared<Shared>();
    StopOnExit guard{sh};
    j->end = StreamEnd::Completed;
    start_job(sh, [j, sh] { return stream_attempt(*j, *sh); });
    std::function<void()> tick = [sh, &on_progress] {
      if (sh->total.load() || sh->done.load()) on_progress(sh->done, sh->total);
    };
    PEXIL_CO_AWAIT(std::ignore, supervise(sh, should_stop, tick, t.period));
    if (j->cancelled) co_return std::unexpected(cancelled_error(kStopped));
    if (j->fatal) co_return std::unexpected(*j->fatal);
    switch (j->end) {
      case StreamEnd::NoResponse:
        if (n == t.attempts - 1) co_return std::unexpected(*j->send_error);
        co_await clock().sleep(t.pause * (1 << n));
        continue;
      case StreamEnd::Status416: {
        // A part that is already the whole file needs no byte more.
        if (file_size_or_zero(part) > 0) {
          auto m = co_await hash_matches(part, sha256);
          if (m && *m) co_return Out(text::to_lower_ascii(sha256));
        }
        remove_quiet(part);
        continue;
      }
      case StreamEnd::Interrupted:
        on_progress(sh->done, sh->total);
        if (n == t.attempts - 1) co_return fail(std::string(kInterrupted));
        co_await clock().sleep(t.pause * (1 << n));
        continue;
      case StreamEnd::Completed:
        on_progress(sh->done, sh->total);
        if (j->hash && j->hashed == file_size_or_zero(part)) {
          auto d = j->hash->finish();
          co_return Out(text::hex_lower(d.data(), d.size()));
        }
        co_return Out();
    }
  }
  co_return Out();  // four 416 answers: the digest check reports the missing part
}

}  // namespace

rt::Task<Status> download_resumable(std::string url, stdfs::path target, std::string sha256, Progress on_progress,
                                    Stop should_stop, DownloadTuning t, std::uint64_t size) {
  if (!on_progress) on_progress = [](std::uint64_t, std::uint64_t) {};
  if (std::error_code ec; stdfs::exists(target, ec)) {
    PEXIL_CO_AWAIT(auto d, app::sha256_file(target));
    if (same_digest(d, sha256)) co_return Status{};
  }
  if (target.has_parent_path()) PEXIL_CO_TRY(fs::create_dirs(target.parent_path()));
  const auto part = companion(target, "part");
  const auto pmap = companion(part, "pmap");
  api::ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.ca_file = t.ca_file;
  auto client = PEXIL_CO_TRY(api::make_client(std::move(cfg)));

  PiecesDone pieces;
  const bool stream_resume = file_size_or_zero(part) > 0 && !stdfs::exists(pmap);
  if (!stream_resume) {
    PEXIL_CO_AWAIT(pieces, run_pieces(client, url, part, pmap, sha256, size, on_progress, should_stop, t));
  }
  std::optional<std::string> digest = pieces.digest;
  if (!pieces.done) {
    PEXIL_CO_AWAIT(digest, run_stream(client, url, part, sha256, size, on_progress, should_stop, t));
  }
  if (!digest) {
    PEXIL_CO_AWAIT(auto whole, app::sha256_file(part));
    digest = std::move(whole);
  }
  if (!same_digest(*digest, sha256)) {
    remove_quiet(part);
    remove_quiet(pmap);
    co_return fail(std::string(kDigestMismatch));
  }
  std::error_code ec;
  stdfs::rename(part, target, ec);
  if (ec) co_return fail(proc::os_error_text(ec.value()));
  remove_quiet(pmap);  // a map left by an earlier piecewise try of another length
  co_return Status{};
}


void Images::reset_image_bytes() {
  image_done_ = 0;
  image_total_ = 0;
}

void Images::report_image_progress(const cmd::Progress& progress, std::uint64_t done, std::uint64_t total, bool delta) {
  progress.set_step("image");
  image_done_ = done;
  image_total_ = total;
  double pct = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  json::Value ev = json::Value::object();
  ev["step"] = "image";
  ev["pct"] = std::min(pct, 100.0);  // a server that sends more never shows past 100
  ev["msg"] = fmt::format("已下载 {} / {} MB", std::llround(static_cast<double>(done) / 1048576.0),
                          std::llround(static_cast<double>(total) / 1048576.0));
  ev["done"] = done;
  ev["total"] = total;
  ev["delta"] = delta;
  progress.emit(ev);
}

}  // namespace pexil::images
