// One relayed connection: find a way to an upstream within the budget, then copy both ways.
#include <fmt/format.h>

#include <fcntl.h>

#include <asio/post.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include "relay.hpp"

#include "aio.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fd.hpp"
#include "pexil/base/process.hpp"
#include "pexil/net/forward_io.hpp"

namespace pexil::net {

using namespace std::chrono_literals;
using asio::ip::tcp;
using Dur = std::chrono::steady_clock::duration;

void record_failure(ForwarderState& st, std::string_view kind) {
  {
    auto f = st.failures.lock();
    (*f)[std::string(kind)] += 1;
  }
  *st.last_failure.lock() = std::string(kind);
}

namespace {

constexpr std::size_t kBuf = 32768;
// Chunks relayed in a row before a direction lets the other one (and the idle watch) run.
constexpr int kBurst = 16;

std::uint64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - t0).count());
}

// A few spare buffers, so a connection that drains and refills again and again does not go
// to the allocator each time; bounded, so idle connections hold nothing. Taken and given
// only when a socket drains or refills, so the lock is cheap.
class BufferPool {
 public:
  std::unique_ptr<char[]> take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!spare_.empty()) {
        auto b = std::move(spare_.back());
        spare_.pop_back();
        return b;
      }
    }
    return std::make_unique<char[]>(kBuf);
  }
  void give(std::unique_ptr<char[]>& b) {
    if (!b) return;
    std::lock_guard<std::mutex> l(mu_);
    if (spare_.size() < kKeep) spare_.push_back(std::move(b));
    b.reset();
  }

 private:
  static constexpr std::size_t kKeep = 16;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> spare_;
};
// Pipes for moving bytes in the kernel (socket -> pipe -> socket), taken while a direction
// has bytes in flight and given back once its socket is drained, so idle connections hold
// none; a few empty ones are kept for reuse.
struct Pipe {
  UniqueFd r, w;
  std::size_t cap = 0;
};
class PipePool {
 public:
  explicit PipePool(bool refuse) : refuse_(refuse) {}
  std::optional<Pipe> take() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_) return std::nullopt;
      if (!spare_.empty()) {
        Pipe p = std::move(spare_.back());
        spare_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return std::nullopt;
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1]), 0};
    (void)::fcntl(p.w.get(), F_SETPIPE_SZ, kPipeBytes);  // may be refused: the default size serves
    const int cap = ::fcntl(p.w.get(), F_GETPIPE_SZ);
    p.cap = cap > 0 ? static_cast<std::size_t>(cap) : 65536;
    return p;
  }
  // A pipe that still holds bytes of an ended relay is closed, never reused.
  void give(std::optional<Pipe>& p, bool empty) {
    if (!p) return;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (empty && spare_.size() < kKeep) spare_.push_back(std::move(*p));
    }
    p.reset();
  }

 private:
  static constexpr int kPipeBytes = 1 << 20;
  static constexpr std::size_t kKeep = 16;
  std::mutex mu_;
  std::vector<Pipe> spare_;
  const bool refuse_;
};

}  // namespace

struct RelayPools::Impl {
  explicit Impl(bool kernel_copy) : pipes(!kernel_copy) {}
  BufferPool buffers;
  PipePool pipes;
};
RelayPools::RelayPools(bool kernel_copy) : impl(std::make_unique<Impl>(kernel_copy)) {}
RelayPools::~RelayPools() = default;

namespace {

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

enum class Moved { more, drained, eof, failed, no_splice };

// One direction in the kernel: what the socket holds into the pipe, then all of it out.
// Descriptors are read from the sockets at each step: the other direction may have closed
// them while this one waited.
rt::Task<Moved> splice_step(tcp::socket& from, tcp::socket& to, Pipe& pipe) {
  using asio::experimental::as_tuple;
  constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
  ssize_t n;
  do n = ::splice(from.native_handle(), nullptr, pipe.w.get(), nullptr, pipe.cap, kFlags);
  while (n < 0 && errno == EINTR);
  if (n == 0) co_return Moved::eof;
  if (n < 0) {
    if (would_block(errno)) co_return Moved::drained;
    co_return errno == EINVAL || errno == ENOSYS ? Moved::no_splice : Moved::failed;
  }
  std::size_t in_pipe = static_cast<std::size_t>(n);
  while (in_pipe > 0) {
    ssize_t m = ::splice(pipe.r.get(), nullptr, to.native_handle(), nullptr, in_pipe, kFlags);
    if (m > 0) {
      in_pipe -= static_cast<std::size_t>(m);
    } else if (m < 0 && errno == EINTR) {
      continue;
    } else if (m < 0 && would_block(errno)) {
      auto [wec] = co_await to.async_wait(tcp::socket::wait_write, as_tuple(asio::use_awaitable));
      if (wec) co_return Moved::failed;
    } else {
      co_return Moved::failed;  // the peer is gone (EPIPE, reset) or the socket closed
    }
  }
  co_return Moved::more;
}

// One direction; returns at its end of stream (after passing the half-close on), or on an
// error, after closing both sockets so that the other direction ends too. Bytes move in the
// kernel through a pipe; where the sockets refuse that (or no pipe can be had), through a
// buffer. Reads are tried at once and only a read that would block waits for the socket;
// the pipe or buffer is held while data flows and given back once the socket is drained.
rt::Task<void> one_way(tcp::socket& from, tcp::socket& to, std::atomic<std::uint64_t>& activity,
                       std::chrono::steady_clock::time_point t0, RelayPools::Impl& pools) {
  BufferPool& buffers = pools.buffers;
  PipePool& pipes = pools.pipes;
  using asio::experimental::as_tuple;
  std::unique_ptr<char[]> buf;
  std::optional<Pipe> pipe;
  // A pipe given back while it may hold bytes (an error or a cancel mid-way) is closed.
  bool pipe_empty = true;
  struct GiveBack {
    BufferPool& buffers;
    PipePool& pipes;
    std::unique_ptr<char[]>& b;
    std::optional<Pipe>& p;
    bool& empty;
    ~GiveBack() {
      buffers.give(b);
      pipes.give(p, empty);
    }
  } give_back{buffers, pipes, buf, pipe, pipe_empty};
  auto fail_both = [&] {
    std::error_code ignore;
    from.close(ignore);
    to.close(ignore);
  };
  auto wait_read = [&]() -> rt::Task<bool> {
    auto [wec] = co_await from.async_wait(tcp::socket::wait_read, as_tuple(asio::use_awaitable));
    co_return !wec;
  };
  bool no_splice = false;
  int burst = 0;
  for (;;) {
    if (!no_splice && !pipe && !buf) pipe = pipes.take();
    if (pipe) {
      pipe_empty = false;
      const Moved m = co_await splice_step(from, to, *pipe);
      pipe_empty = m != Moved::failed;
      if (m == Moved::no_splice) {
        no_splice = true;
        pipes.give(pipe, true);
        continue;
      }
      if (m == Moved::failed) co_return fail_both();
      if (m == Moved::eof) {
        std::error_code ignore;
        to.shutdown(tcp::socket::shutdown_send, ignore);
        co_return;
      }
      if (m == Moved::drained) {
        pipes.give(pipe, true);
        burst = 0;
        if (!co_await wait_read()) co_return fail_both();
        continue;
      }
    } else {
      if (!buf) buf = buffers.take();
      std::error_code ec;
      std::size_t n = from.read_some(asio::buffer(buf.get(), kBuf), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        buffers.give(buf);
        burst = 0;
        if (!co_await wait_read()) co_return fail_both();
        continue;
      }
      if (ec == asio::error::eof) {
        std::error_code ignore;
        to.shutdown(tcp::socket::shutdown_send, ignore);
        co_return;
      }
      if (ec) co_return fail_both();
      activity.store(ms_since(t0));
      for (std::size_t off = 0; off < n;) {
        std::error_code wec;
        off += to.write_some(asio::buffer(buf.get() + off, n - off), wec);
        if (wec == asio::error::would_block || wec == asio::error::try_again) {
          burst = 0;
          auto [waec] = co_await to.async_wait(tcp::socket::wait_write, as_tuple(asio::use_awaitable));
          if (waec) co_return fail_both();
        } else if (wec) {
          co_return fail_both();
        }
      }
    }
    activity.store(ms_since(t0));
    if (++burst >= kBurst) {
      burst = 0;
      auto ex = co_await asio::this_coro::executor;
      auto yield = asio::post(ex, asio::use_awaitable);
      co_await std::move(yield);
    }
  }
}

rt::Task<void> idle_watch(std::atomic<std::uint64_t>& activity, std::chrono::steady_clock::time_point t0,
                          std::chrono::milliseconds idle) {
  auto tick = std::clamp<std::chrono::milliseconds>(idle / 4, 50ms, 60s);
  for (;;) {
    co_await sleep_for(tick);
    if (ms_since(t0) - std::min(ms_since(t0), activity.load()) >= static_cast<std::uint64_t>(idle.count())) co_return;
  }
}

// Copies both ways until both directions ended, passing each end of stream on as a
// half-close; `activity` is bumped on every transfer.
rt::Task<void> copy_both(tcp::socket& a, tcp::socket& b, std::atomic<std::uint64_t>& activity,
                         RelayPools::Impl& pools) {
  using namespace asio::experimental::awaitable_operators;
  auto t0 = clock().now();
  // A splice into a socket whose peer is gone raises SIGPIPE; the relay sees the EPIPE instead.
  proc::ignore_sigpipe();
  // Reads and writes are tried without waiting; only the waits go through the reactor.
  std::error_code ignore;
  a.non_blocking(true, ignore);
  b.non_blocking(true, ignore);
  auto up = one_way(a, b, activity, t0, pools);
  auto down = one_way(b, a, activity, t0, pools);
  auto both = std::move(up) && std::move(down);
  co_await std::move(both);
}

}  // namespace

rt::Task<void> relay_connection(tcp::socket conn, std::shared_ptr<void> permit, std::shared_ptr<ForwarderState> st,
                                RelayKit kit) {
  std::error_code ignore;
  conn.set_option(tcp::no_delay(true), ignore);
  const auto list = st->upstreams.copy();
  const std::size_t n = list.size();
  if (n == 0) co_return;
  const std::size_t start = static_cast<std::size_t>(st->current.load() % n);
  const auto t0 = clock().now();
  const auto budget = st->settings.connect_budget;
  const auto deadline_a = t0 + budget;

  LocalProxyPorts ports;
  if (!st->settings.no_local_proxy) ports = co_await kit.local_proxy.detect();
  const bool preferred = !ports.empty() && st->age_ms() < st->proxy_until_ms.load();
  // The pass tried first gets 5/8 of the budget, the other one the rest, so neither pass
  // can use up the whole budget whichever is preferred.
  const auto deadline_first = ports.empty() ? deadline_a : t0 + budget * 5 / 8;

  std::optional<Connected> got;
  std::size_t got_index = 0;
  bool via_proxy = false;
  for (int pass = 0; pass < 2 && !got; ++pass) {
    const bool proxy_pass = (pass == 0) == preferred;
    if (proxy_pass && ports.empty()) continue;
    const auto deadline = pass == 0 ? deadline_first : deadline_a;
    for (std::size_t i = 0; i < n && !got; ++i) {
      const std::size_t index = (start + i) % n;
      auto now = clock().now();
      Dur remaining = deadline > now ? deadline - now : Dur::zero();
      Dur slot = std::min<Dur>(st->settings.connect_timeout, remaining);
      if (slot <= Dur::zero()) break;
      if (proxy_pass) {
        auto op = connect_via_local_proxy(ports, list[index]);
        auto r = co_await aio::within(std::move(op), slot);
        if (r && *r) {
          got.emplace(Connected{std::move(**r), "proxy"});
          got_index = index;
          via_proxy = true;
        } else {
          record_failure(*st, "proxy");
        }
      } else {
        auto op = connect_upstream(kit.adapter, list[index], st->port, st);
        auto r = co_await aio::within(std::move(op), slot);
        if (!r) {
          record_failure(*st, "timeout");
        } else if (!*r) {
          record_failure(*st, io_error_kind((*r).error()));
        } else {
          got.emplace(std::move(**r));
          got_index = index;
        }
      }
    }
  }

  if (!got) {
    // Counted first, then told: the machine's connection closed, then the line. Whoever sees
    // the close or the line sees the failure counted, and whoever sees that, its outage.
    auto now = st->age_ms();
    auto last = st->outage_logged_ms.load();
    bool say = false;
    if (last == 0 || (now > last ? now - last : 0) > 30'000) {
      if (st->outage_logged_ms.compare_exchange_strong(last, std::max<std::uint64_t>(now, 1))) {
        st->outages.fetch_add(1);
        say = true;
      }
    }
    st->failed.fetch_add(1);
    conn.close(ignore);
    if (say)
      log::warn("forward", fmt::format("所有入口都连不上（{}），已关闭虚拟机的连接（30 秒内不再重复记录）",
                                          st->last_failure.copy()));
    co_return;
  }

  if (got->path == "bound") st->via_bound.fetch_add(1);
  else if (got->path == "default") st->via_default.fetch_add(1);
  else st->via_proxy.fetch_add(1);
  if (via_proxy) st->proxy_until_ms.store(st->age_ms() + 600'000);
  else if (preferred) st->proxy_until_ms.store(0);
  st->current.store(got_index);
  // Logged once the forwarder holds the entry and the preference they name.
  if (got_index != start)
    log::info("forward", fmt::format("入口切换到 {}（第 {} 个）", list[got_index].display(), got_index + 1));
  if (via_proxy && !preferred) log::warn("forward", "直连入口不通，已借道本机代理连上（10 分钟后回头试直连）");

  tcp::socket up = std::move(got->socket);
  up.set_option(tcp::no_delay(true), ignore);
  st->active.fetch_add(1);
  struct ActiveGuard {
    ForwarderState& st;
    ~ActiveGuard() { st.active.fetch_sub(1); }
  } guard{*st};
  std::atomic<std::uint64_t> activity{0};
  {
    using namespace asio::experimental::awaitable_operators;
    auto t0c = clock().now();
    auto copy = copy_both(conn, up, activity, *kit.pools->impl);
    auto idle = idle_watch(activity, t0c, st->settings.idle_timeout);
    auto race = std::move(copy) || std::move(idle);
    try {
      (void)co_await std::move(race);
    } catch (...) {
      // Cancelled with the forwarder: both connections close below.
    }
  }
  conn.close(ignore);
  up.close(ignore);
  (void)permit;
}

// ---- probes ---------------------------------------------------------------------------
rt::Task<std::optional<std::chrono::milliseconds>> probe_upstream(Adapter adapter, std::chrono::milliseconds budget,
                                                                  std::vector<Upstream> list, std::uint16_t own_port) {
  const auto deadline = clock().now() + budget;
  for (const auto& up : list) {
    auto now = clock().now();
    if (now >= deadline) co_return std::nullopt;
    Dur slot = std::min<Dur>(3s, deadline - now);
    auto begun = clock().now();
    auto op = connect_upstream(adapter, up, own_port);
    auto r = co_await aio::within(std::move(op), slot);
    if (r && *r) co_return std::chrono::duration_cast<std::chrono::milliseconds>(clock().now() - begun);
  }
  co_return std::nullopt;
}

rt::Task<bool> gateway_reachable(Adapter adapter, LocalProxy local_proxy, std::vector<Upstream> list) {
  const auto deadline = clock().now() + 6s;
  for (const auto& up : list) {
    auto now = clock().now();
    if (now >= deadline) break;
    Dur slot = std::min<Dur>(3s, deadline - now);
    auto op = connect_upstream(adapter, up, 0);
    auto r = co_await aio::within(std::move(op), slot);
    if (r && *r) co_return true;
  }
  auto ports = co_await local_proxy.detect();
  if (ports.empty()) co_return false;
  for (std::size_t i = 0; i < list.size() && i < 2; ++i) {
    auto op = connect_via_local_proxy(ports, list[i]);
    auto r = co_await aio::within(std::move(op), 4s);
    if (r && *r) {
      log::info("forward", "直连入口不通，但借道本机代理可以连上");
      co_return true;
    }
  }
  co_return false;
}

}  // namespace pexil::net
