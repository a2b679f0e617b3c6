#pragma once
// What the downloader and the delta update share: transfer jobs on threads of their own
// (they wait on sockets, never holding a pool thread), supervised by one task that
// reports progress every period and turns a stop into Cancelled.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <asio/steady_timer.hpp>

#include "pexil/api/http.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/error.hpp"
#include "pexil/base/process.hpp"
#include "pexil/base/runtime.hpp"
#include "pexil/base/stop.hpp"
#include "pexil/images/download.hpp"

namespace pexil::images::jobs {

// State one attempt shares with its blocking jobs.
struct Shared {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> total{0};
  std::atomic<unsigned> alive{0};
  std::atomic<bool> changed{false};
  std::mutex mu;
  std::optional<Error> first;
  void record(Error e) {
    std::lock_guard<std::mutex> l(mu);
    if (!first) first = std::move(e);
    stop = true;
  }
  // The attempt is to end: its own stop, or the runtime's (the client quits).
  bool halted() const { return stop.load() || rt::stopping(); }
};

// Leaving the routine early (its task abandoned) stops what it started.
struct StopOnExit {
  std::shared_ptr<Shared> sh;
  ~StopOnExit() {
    if (sh) sh->stop = true;
  }
};

inline std::uint64_t file_size_or_zero(const stdfs::path& p) {
  std::error_code ec;
  auto n = stdfs::file_size(p, ec);
  return ec ? 0 : n;
}

inline void remove_quiet(const stdfs::path& p) {
  std::error_code ec;
  stdfs::remove(p, ec);
}

// libcurl hands the body over in blocks of up to this much, so a worker writes few and
// large blocks.
inline constexpr std::size_t kTransferBuffer = std::size_t{1} << 20;

// A GET of a download: the stall limit, a few redirects, large blocks.
inline api::Request transfer_request(const std::string& url, const DownloadTuning& t) {
  api::Request req;
  req.url = url;
  req.stall = t.stall;
  req.max_redirects = t.redirects;
  req.buffer_size = kTransferBuffer;
  return req;
}

inline Error os_err(int e) { return Error(proc::os_error_text(e)); }

// A pause that a stop shortens.
inline void nap(std::chrono::milliseconds d, const Shared& sh) {
  auto step = std::chrono::milliseconds(50);
  while (d.count() > 0 && !sh.halted()) {
    auto s = std::min(d, step);
    clock().sleep_blocking(s);
    d -= s;
  }
}

inline Status write_all(int fd, std::string_view b, std::uint64_t at) {
  while (!b.empty()) {
    ssize_t n = ::pwrite(fd, b.data(), b.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_err(errno));
    }
    b.remove_prefix(static_cast<std::size_t>(n));
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Gathers the body's blocks into writes of up to `block` bytes, so the workers' writes are
// few and do not queue on the file's lock.
class BlockWriter {
 public:
  BlockWriter(int fd, std::uint64_t at, std::size_t block = kTransferBuffer) : fd_(fd), at_(at), block_(block) {
    buf_.reserve(block_);
  }
  // Offset just past what is on disk.
  std::uint64_t on_disk() const { return at_; }
  // Bytes added but not yet on disk.
  std::size_t held() const { return buf_.size(); }
  Status add(std::string_view b) {
    if (buf_.size() + b.size() > block_) PEXIL_TRY(flush());
    if (b.size() >= block_) {
      PEXIL_TRY(write_all(fd_, b, at_));
      at_ += b.size();
      return {};
    }
    buf_.append(b);
    return {};
  }
  Status flush() {
    if (buf_.empty()) return {};
    auto r = write_all(fd_, buf_, at_);
    if (r) at_ += buf_.size();
    buf_.clear();
    return r;
  }
  // Goes on at another offset (what is held is written first).
  Status move_to(std::uint64_t at) {
    if (at == at_ + buf_.size()) return {};
    PEXIL_TRY(flush());
    at_ = at;
    return {};
  }

 private:
  int fd_;
  std::uint64_t at_;
  std::size_t block_;
  std::string buf_;
};

// Starts a job on a thread of its own, counted by the runtime's stop; its failure (or
// exception) is recorded.
inline void start_job(const std::shared_ptr<Shared>& sh, std::function<Status()> job) {
  sh->alive.fetch_add(1);
  const bool started = rt::start_thread([sh, job = std::move(job)] {
    Status r;
    try {
      r = job();
    } catch (...) {
      r = fail("下载线程出错：" + rt::describe_exception(std::current_exception()));
    }
    if (!r) sh->record(std::move(r).error());
    sh->alive.fetch_sub(1);
  });
  if (!started) {
    sh->record(Error("已停止"));
    sh->alive.fetch_sub(1);
  }
}

// The jobs run on threads in real time, so they are looked at again after real time passed:
// under a test's virtual clock a download would otherwise never be seen to end.
inline rt::Task<void> look_again(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  co_await t.async_wait(asio::use_awaitable);
}

// Supervises started jobs: progress every period, the stop condition, the end.
inline rt::Task<Status> supervise(std::shared_ptr<Shared> sh, Stop should_stop, std::function<void()> tick,
                           std::chrono::milliseconds period) {
  for (;;) {
    if (sh->alive.load() == 0) break;
    if (should_stop.requested()) {
      sh->stop = true;
      while (sh->alive.load() > 0) co_await look_again(std::chrono::milliseconds(10));
      co_return std::unexpected(cancelled_error(kStopped));
    }
    if (tick) tick();
    // Wakes early when every job has ended, so a finished download does not idle.
    for (auto left = period; left.count() > 0 && sh->alive.load() > 0; left -= std::chrono::milliseconds(10))
      co_await look_again(std::min(left, std::chrono::milliseconds(10)));
  }
  std::lock_guard<std::mutex> l(sh->mu);
  if (!sh->first) co_return Status{};
  // Jobs a stop halted end with an error of their own; the attempt was stopped, not failed,
  // so the caller keeps what they wrote. A quit's jobs can end before the runtime takes this
  // task off its threads, and it then sees them here.
  if (should_stop.requested() || rt::stopping()) co_return std::unexpected(cancelled_error(kStopped));
  co_return std::unexpected(*sh->first);
}


}  // namespace pexil::images::jobs
