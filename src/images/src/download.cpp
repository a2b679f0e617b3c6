#include "pexil/images/download.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <optional>

#include "pexil/api/http.hpp"
#include "pexil/api/settings.hpp"
#include "pexil/api/status.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/app/progress.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/text.hpp"
#include "jobs.hpp"

namespace pexil::api {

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

std::set<std::uint64_t> read_piece_map(std::string_view text, std::uint64_t pieces) {
  std::set<std::uint64_t> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text::trim(text.substr(0, nl));
    if (auto v = parse_u64(line, true); v && *v < pieces) out.insert(*v);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string server_status_text(int status) {
  auto phrase = reason_phrase(status);
  return phrase.empty() ? fmt::format("服务器返回 {}", status) : fmt::format("服务器返回 {} {}", status, phrase);
}

bool same_digest(std::string_view a, std::string_view b) {
  return a.size() == b.size() && text::to_lower_ascii(a) == text::to_lower_ascii(b);
}

using namespace jobs;

namespace {

// The validator of a reply (ETag, else Last-Modified): a change means another file.
std::string validator(const std::vector<Header>& hs) {
  std::string etag, lm;
  for (const auto& h : hs) {
    auto n = text::to_lower_ascii(h.name);
    if (n == "etag") etag = h.value;
    if (n == "last-modified") lm = h.value;
  }
  return etag.empty() ? lm : etag;
}

std::optional<std::string> header_of(const std::vector<Header>& hs, std::string_view name) {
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

Probe probe(const HttpClient& client, const std::string& url, const DownloadTuning& t) {
  Request req;
  req.url = url;
  req.headers.push_back({"Range", "bytes=0-0"});
  req.skip_body = true;
  req.stall = t.stall;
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

struct PieceJob {
  HttpClient client;
  std::string url;
  stdfs::path part, pmap;
  std::uint64_t total = 0, count = 0, piece = 0;
  std::vector<std::uint8_t> finished;
  std::shared_ptr<std::atomic<std::uint64_t>> next;
  std::string validator;
  DownloadTuning tuning;
};

Status try_piece(const PieceJob& j, Shared& sh, int fd, std::uint64_t idx) {
  const std::uint64_t first = idx * j.piece;
  const std::uint64_t len = std::min(j.piece, j.total - first);
  std::uint64_t received = 0;
  std::optional<Error> err;
  Request req;
  req.url = j.url;
  req.headers.push_back({"Range", fmt::format("bytes={}-{}", first, first + len - 1)});
  req.stall = j.tuning.stall;
  req.abort_if = [&sh] { return sh.stop.load(); };
  req.on_headers = [&](int status, const std::vector<Header>& hs) {
    if (status != 206) {
      err = Error(server_status_text(status));
      return false;
    }
    if (auto v = validator(hs); !j.validator.empty() && !v.empty() && v != j.validator) {
      sh.changed = true;
      err = Error(std::string(kChanged));
      return false;
    }
    return true;
  };
  req.on_body = [&](std::string_view b) {
    if (sh.stop) {
      err = Error("已停止");
      return false;
    }
    if (received + b.size() > len) {
      err = Error("数据比请求的多");
      return false;
    }
    if (auto w = write_all(fd, b, first + received); !w) {
      err = w.error();
      return false;
    }
    received += b.size();
    sh.done.fetch_add(b.size());
    return true;
  };
  auto r = j.client.perform(req);
  auto take_back = [&](Error e) -> Status {
    sh.done.fetch_sub(received);
    return std::unexpected(std::move(e));
  };
  if (err) return take_back(*err);
  if (!r) {
    if (sh.stop) return take_back(Error("已停止"));
    return take_back(r.error().timed_out ? Error("数据流停住") : r.error().error);
  }
  if (r->stalled) return take_back(Error("数据流停住"));
  if (r->aborted) return take_back(Error("已停止"));
  if (r->body_error) return take_back(*r->body_error);
  if (received != len) return take_back(Error("数据不完整"));
  return {};
}

Status piece_worker(const PieceJob& j, Shared& sh) {
  const UniqueFd fd(::open(j.part.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(os_err(errno));
  for (;;) {
    std::uint64_t idx = j.next->fetch_add(1);
    if (idx >= j.count || sh.stop) return {};
    if (j.finished[idx]) continue;
    for (int k = 0;;) {
      auto r = try_piece(j, sh, fd.get(), idx);
      if (r) break;
      ++k;
      if (k >= j.tuning.tries || sh.stop || sh.changed) return r;
      nap(j.tuning.pause * (1 << (k - 1)), sh.stop);
    }
    // Bookkeeping: a piece whose line is lost is fetched again after an interruption.
    if (const UniqueFd m(::open(j.pmap.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)); m) {
      auto line = fmt::format("{}\n", idx);
      [[maybe_unused]] auto n = ::write(m.get(), line.data(), line.size());
    }
  }
}

rt::Task<Result<bool>> hash_matches(stdfs::path p, std::string want) {
  PEXIL_CO_AWAIT(auto digest, util::sha256_file(std::move(p)));
  co_return same_digest(digest, want);
}

}  // namespace

namespace {

// Piecewise attempts. Result: true when the pieces are all in, false when single-stream
// mode is to follow, or an error.
rt::Task<Result<bool>> run_pieces(const HttpClient& client, const std::string& url, const stdfs::path& part,
                                  const stdfs::path& pmap, const std::string& sha256, const Progress& on_progress,
                                  const Stop& should_stop, const DownloadTuning& t) {
  std::optional<Error> last;
  for (int n = 0; n < t.attempts; ++n) {
    if (n > 0) co_await clock().sleep(t.pause * (1 << (n - 1)));
    auto job = [client, url, t] { return probe(client, url, t); };
    Probe p = co_await rt::blocking(std::move(job));
    if (should_stop.requested()) co_return std::unexpected(cancelled_error());
    if (transient(p)) {
      // A passing failure never costs the pieces already in: probe again.
      last = p.error ? *p.error : Error(server_status_text(p.status));
      continue;
    }
    if (p.status != 206 || p.total < t.threshold) co_return false;
    const std::uint64_t total = p.total;
    const std::uint64_t count = (total + t.piece - 1) / t.piece;
    std::vector<std::uint8_t> finished(count, 0);
    if (file_size_or_zero(part) == total && stdfs::exists(part)) {
      auto text = fs::read_file(pmap);
      if (text) {
        for (auto i : read_piece_map(*text, count)) finished[i] = 1;
      } else {
        // A full-length part without its map may be whole already: check before refetching.
        auto r1 = co_await hash_matches(part, sha256);
        if (r1 && *r1) {
          on_progress(total, total);
          co_return true;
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
    for (std::uint64_t i = 0; i < count; ++i)
      if (finished[i]) have += std::min(t.piece, total - i * t.piece);
    sh->done = have;
    auto j = std::make_shared<PieceJob>();
    j->client = client;
    j->url = url;
    j->part = part;
    j->pmap = pmap;
    j->total = total;
    j->count = count;
    j->piece = t.piece;
    j->finished = std::move(finished);
    j->next = std::make_shared<std::atomic<std::uint64_t>>(0);
    j->validator = p.validator;
    j->tuning = t;
    const unsigned workers = static_cast<unsigned>(std::min<std::uint64_t>(count, t.workers));
    for (unsigned w = 0; w < workers; ++w) start_job(sh, [j, sh] { return piece_worker(*j, *sh); });
    std::function<void()> tick = [sh, total, &on_progress] { on_progress(std::min<std::uint64_t>(sh->done, total), total); };
    auto r = co_await supervise(sh, should_stop, tick, t.period);
    if (r) {
      on_progress(total, total);
      remove_quiet(pmap);
      co_return true;
    }
    if (is_cancelled(r.error())) co_return std::unexpected(std::move(r).error());
    if (sh->changed) remove_quiet(pmap);  // the pieces in hand belong to another file
    last = std::move(r).error();
  }
  co_return std::unexpected(Error(std::string(kInterrupted), last ? *last : Error("?")));
}

enum class StreamEnd { Completed, Interrupted, Status416, NoResponse };

struct StreamJob {
  HttpClient client;
  std::string url;
  stdfs::path part;
  DownloadTuning tuning;
  std::string validator;  // from an earlier attempt of this call
  // results
  StreamEnd end = StreamEnd::Completed;
  std::optional<Error> fatal;  // returned as it is
  std::optional<Error> send_error;
  bool cancelled = false;
};

Status stream_attempt(StreamJob& j, Shared& sh) {
  const std::uint64_t offset = file_size_or_zero(j.part);
  Request req;
  req.url = j.url;
  if (offset > 0) {
    req.headers.push_back({"Range", fmt::format("bytes={}-", offset)});
    if (!j.validator.empty()) req.headers.push_back({"If-Range", j.validator});
  }
  req.stall = j.tuning.stall;
  req.abort_if = [&sh] { return sh.stop.load(); };
  UniqueFd fd;
  std::uint64_t start = 0, pos = 0, limit = UINT64_MAX;
  bool write_failed = false, overflow = false;
  req.on_headers = [&](int status, const std::vector<Header>& hs) {
    if (status == 206 || status == 200) {
      int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (status == 206 ? O_APPEND : O_TRUNC);
      fd.reset(::open(j.part.c_str(), flags, 0644));
      if (!fd) {
        j.fatal = os_err(errno);
        return false;
      }
      start = status == 206 ? offset : 0;
      pos = start;
      std::uint64_t total = start;
      if (auto cl = header_of(hs, "content-length"))
        if (auto v = parse_u64(text::trim(*cl), false)) total = start + *v;
      // The file's own end bounds what is written, whatever the body carries.
      if (auto cr = header_of(hs, "content-range"); cr && status == 206) {
        if (auto whole = content_range_total(*cr)) limit = whole;
      } else if (total > start) {
        limit = total;
      }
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
    if (sh.stop) {
      j.cancelled = true;
      return false;
    }
    if (pos + b.size() > limit) {
      overflow = true;
      return false;
    }
    if (auto w = write_all(fd.get(), b, pos); !w) {
      j.fatal = w.error();
      write_failed = true;
      return false;
    }
    pos += b.size();
    sh.done = pos;
    return true;
  };
  auto r = j.client.perform(req);
  // The body counts as written only when close(2) says so.
  const bool opened = fd.valid();
  if (opened && fd.close() != 0 && !j.fatal) j.fatal = os_err(errno);
  if (j.fatal || write_failed) return {};
  if (!r) {
    if (sh.stop) {
      j.cancelled = true;
      return {};
    }
    j.end = r.error().timed_out && opened ? StreamEnd::Interrupted : StreamEnd::NoResponse;
    j.send_error = r.error().error;
    return {};
  }
  if (j.end == StreamEnd::Status416) return {};
  if (r->aborted && sh.stop) {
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

rt::Task<Status> run_stream(const HttpClient& client, const std::string& url, const stdfs::path& part,
                            const std::string& sha256, const Progress& on_progress, const Stop& should_stop,
                            const DownloadTuning& t) {
  std::string validator;
  for (int n = 0; n < t.attempts; ++n) {
    if (should_stop.requested()) co_return std::unexpected(cancelled_error());
    auto sh = std::make_shared<Shared>();
    StopOnExit guard{sh};
    auto j = std::make_shared<StreamJob>();
    j->client = client;
    j->url = url;
    j->part = part;
    j->tuning = t;
    j->validator = validator;
    start_job(sh, [j, sh] { return stream_attempt(*j, *sh); });
    std::function<void()> tick = [sh, &on_progress] {
      if (sh->total.load() || sh->done.load()) on_progress(sh->done, sh->total);
    };
    PEXIL_CO_AWAIT(std::ignore, supervise(sh, should_stop, tick, t.period));
    if (j->cancelled) co_return std::unexpected(cancelled_error());
    if (j->fatal) co_return std::unexpected(*j->fatal);
    validator = j->validator;
    switch (j->end) {
      case StreamEnd::NoResponse:
        if (n == t.attempts - 1) co_return std::unexpected(*j->send_error);
        co_await clock().sleep(t.pause * (1 << n));
        continue;
      case StreamEnd::Status416: {
        // A part that is already the whole file needs no byte more.
        if (file_size_or_zero(part) > 0) {
          auto m = co_await hash_matches(part, sha256);
          if (m && *m) co_return Status{};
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
        co_return Status{};
    }
  }
  co_return Status{};  // four 416 answers: the digest check reports the missing part
}

}  // namespace

rt::Task<Status> download_resumable(std::string url, stdfs::path target, std::string sha256, Progress on_progress,
                                    Stop should_stop, DownloadTuning t) {
  if (!on_progress) on_progress = [](std::uint64_t, std::uint64_t) {};
  if (std::error_code ec; stdfs::exists(target, ec)) {
    PEXIL_CO_AWAIT(auto d, util::sha256_file(target));
    if (same_digest(d, sha256)) co_return Status{};
  }
  if (target.has_parent_path()) PEXIL_CO_TRY(fs::create_dirs(target.parent_path()));
  const auto part = companion(target, "part");
  const auto pmap = companion(part, "pmap");
  ClientConfig cfg;
  cfg.connect_timeout = std::chrono::seconds(10);
  cfg.ca_file = settings()->ca_file;
  auto client = PEXIL_CO_TRY(make_client(std::move(cfg)));

  bool pieces_done = false;
  const bool stream_resume = file_size_or_zero(part) > 0 && !stdfs::exists(pmap);
  if (!stream_resume) {
    PEXIL_CO_AWAIT(pieces_done, run_pieces(client, url, part, pmap, sha256, on_progress, should_stop, t));
  }
  if (!pieces_done) {
    PEXIL_CO_AWAIT(std::ignore, run_stream(client, url, part, sha256, on_progress, should_stop, t));
  }
  PEXIL_CO_AWAIT(auto digest, util::sha256_file(part));
  if (!same_digest(digest, sha256)) {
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

}  // namespace pexil::api

namespace pexil::commands {

std::atomic<std::uint64_t>& image_done_bytes() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}
std::atomic<std::uint64_t>& image_total_bytes() {
  static std::atomic<std::uint64_t> v{0};
  return v;
}

void report_image_progress(app::AppHandle* app, std::uint64_t done, std::uint64_t total, bool delta) {
  set_current_step("image");
  image_done_bytes() = done;
  image_total_bytes() = total;
  double pct = total == 0 ? 0.0 : static_cast<double>(done) * 100.0 / static_cast<double>(total);
  json::Value ev = json::Value::object();
  ev["step"] = "image";
  ev["pct"] = std::min(pct, 100.0);  // a server that sends more never shows past 100
  ev["msg"] = fmt::format("已下载 {} / {} MB", std::llround(static_cast<double>(done) / 1048576.0),
                          std::llround(static_cast<double>(total) / 1048576.0));
  ev["done"] = done;
  ev["total"] = total;
  ev["delta"] = delta;
  if (app) app->emit("progress", ev);
}

}  // namespace pexil::commands
