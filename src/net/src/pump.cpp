// The relays' own threads: each waits on its own epoll set (edge-triggered) and moves bytes
// for the connections given to it until they end; see relay_pump.hpp.
#include "pexil/net/relay_pump.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/experimental/as_tuple.hpp>

#include "pexil/base/clock.hpp"

namespace pexil::net::pump {

namespace {

// A pipe this large lets one splice carry what a loopback socket holds at once.
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kCopyBytes = 1 << 18;
constexpr std::size_t kSparePipes = 32;
constexpr std::size_t kSpareBuffers = 8;

struct Pipe {
  UniqueFd r, w;
  std::size_t cap = 0;
};

// Pipes and copy buffers are taken while bytes flow and given back once a direction has
// drained, so idle connections hold neither; a few empty ones are kept for reuse.
class Stock {
 public:
  std::optional<Pipe> take_pipe() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (refuse_) return std::nullopt;
      ++pipes_in_use_;
      if (!pipes_.empty()) {
        Pipe p = std::move(pipes_.back());
        pipes_.pop_back();
        return p;
      }
    }
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
      std::lock_guard<std::mutex> l(mu_);
      --pipes_in_use_;
      return std::nullopt;
    }
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1]), 0};
    (void)::fcntl(p.w.get(), F_SETPIPE_SZ, kPipeBytes);  // may be refused: the default size serves
    int cap = ::fcntl(p.w.get(), F_GETPIPE_SZ);
    p.cap = cap > 0 ? static_cast<std::size_t>(cap) : 65536;
    return p;
  }
  // Only an empty pipe is kept; one that still holds bytes of an ended relay is closed.
  void give_pipe(Pipe p, bool empty) {
    std::lock_guard<std::mutex> l(mu_);
    --pipes_in_use_;
    if (empty && pipes_.size() < kSparePipes) pipes_.push_back(std::move(p));
  }
  std::unique_ptr<char[]> take_buffer() {
    std::lock_guard<std::mutex> l(mu_);
    ++buffers_in_use_;
    if (!buffers_.empty()) {
      auto b = std::move(buffers_.back());
      buffers_.pop_back();
      return b;
    }
    return std::make_unique<char[]>(kCopyBytes);
  }
  void give_buffer(std::unique_ptr<char[]> b) {
    std::lock_guard<std::mutex> l(mu_);
    --buffers_in_use_;
    if (buffers_.size() < kSpareBuffers) buffers_.push_back(std::move(b));
  }
  void refuse(bool r) {
    std::lock_guard<std::mutex> l(mu_);
    refuse_ = r;
  }
  Usage usage() {
    std::lock_guard<std::mutex> l(mu_);
    return Usage{pipes_in_use_, pipes_.size(), buffers_in_use_, 0};
  }

 private:
  std::mutex mu_;
  std::vector<Pipe> pipes_;
  std::vector<std::unique_ptr<char[]>> buffers_;
  std::size_t pipes_in_use_ = 0, buffers_in_use_ = 0;
  bool refuse_ = false;
};

Stock& stock() {
  static auto* s = new Stock();  // never destroyed: relays may end while the process exits
  return *s;
}

// Between the awaiting task and the pump thread that carries its relay.
struct Shared {
  std::mutex mu;
  bool ended = false;
  std::function<void()> resume;  // set while the task waits
  std::shared_ptr<Activity> activity;
};

// One direction: from `from` into the pipe (or buffer), then out to `to`.
struct Direction {
  int from = -1, to = -1;
  std::optional<Pipe> pipe;
  std::size_t in_pipe = 0;
  std::unique_ptr<char[]> buf;
  std::size_t off = 0, len = 0;
  bool eof = false;        // the end of stream was read
  bool done = false;       // and passed on as a half-close
  bool no_splice = false;  // the sockets refuse splice: copy through the buffer

  void release() {
    if (pipe) {
      stock().give_pipe(std::move(*pipe), in_pipe == 0);
      pipe.reset();
      in_pipe = 0;
    }
    if (buf) {
      stock().give_buffer(std::move(buf));
      off = len = 0;
    }
  }
  ~Direction() { release(); }

  bool blocked(ssize_t n) const { return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK); }

  // Moves what can move now; false on an error of either socket.
  bool run(bool& moved) {
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
      if (in_pipe > 0) {
        ssize_t n = ::splice(pipe->r.get(), nullptr, to, nullptr, in_pipe, kFlags);
        if (n > 0) {
          in_pipe -= static_cast<std::size_t>(n);
          moved = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return blocked(n);
      }
      if (len > off) {
        ssize_t n = ::send(to, buf.get() + off, len - off, MSG_NOSIGNAL);
        if (n > 0) {
          off += static_cast<std::size_t>(n);
          moved = true;
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return blocked(n);
      }
      if (eof) {
        if (!done) {
          ::shutdown(to, SHUT_WR);
          done = true;
          release();
        }
        return true;
      }
      if (!pipe && !buf) {
        if (auto p = no_splice ? std::nullopt : stock().take_pipe()) pipe = std::move(*p);
        else buf = stock().take_buffer();
      }
      ssize_t n = pipe ? ::splice(from, nullptr, pipe->w.get(), nullptr, pipe->cap, kFlags)
                       : ::recv(from, buf.get(), kCopyBytes, 0);
      if (n > 0) {
        if (pipe) {
          in_pipe = static_cast<std::size_t>(n);
        } else {
          off = 0;
          len = static_cast<std::size_t>(n);
        }
        moved = true;
        continue;
      }
      if (n == 0) {
        eof = true;
        continue;
      }
      if (errno == EINTR) continue;
      if (pipe && errno == EINVAL) {
        no_splice = true;
        release();
        continue;
      }
      if (!blocked(n)) return false;
      release();  // drained: an idle direction holds nothing
      return true;
    }
  }
};

struct Pair {
  UniqueFd a, b;
  Direction ab, ba;
  std::shared_ptr<Shared> shared;
  bool ending = false;
};

class Worker {
 public:
  Worker() : ep_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
    std::thread([this] { loop(); }).detach();
  }
  std::size_t load() const { return count_.load(); }
  void submit(std::unique_ptr<Pair> p) {
    count_.fetch_add(1);
    {
      std::lock_guard<std::mutex> l(mu_);
      incoming_.push_back(std::move(p));
    }
    poke();
  }
  void cancel(std::shared_ptr<Shared> s) {
    {
      std::lock_guard<std::mutex> l(mu_);
      cancels_.push_back(std::move(s));
    }
    poke();
  }

 private:
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  void watch(Pair& p) {
    for (int fd : {p.a.get(), p.b.get()}) {
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
      ev.data.ptr = &p;
      ::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev);
    }
  }

  // Runs both directions as far as they go; true once the relay is over.
  static bool step(Pair& p) {
    bool moved = false;
    const bool ok = p.ab.run(moved) && p.ba.run(moved);
    if (moved) p.shared->activity->last_ms.store(p.shared->activity->now_ms());
    return !ok || (p.ab.done && p.ba.done);
  }

  void end(Pair* p) {
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, p->a.get(), nullptr);
    ::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, p->b.get(), nullptr);
    std::function<void()> resume;
    {
      std::lock_guard<std::mutex> l(p->shared->mu);
      p->shared->ended = true;
      resume = std::exchange(p->shared->resume, nullptr);
    }
    pairs_.erase(p->shared.get());  // closes both sockets, gives back pipes and buffers
    count_.fetch_sub(1);
    if (resume) resume();
  }

  void loop() {
    epoll_event evs[64];
    std::vector<Pair*> over;
    for (;;) {
      int n = ::epoll_wait(ep_.get(), evs, 64, -1);
      if (n < 0) continue;  // EINTR
      for (int i = 0; i < n; ++i) {
        auto* p = static_cast<Pair*>(evs[i].data.ptr);
        if (!p) {
          take_commands(over);
          continue;
        }
        if (!p->ending && step(*p)) {
          p->ending = true;
          over.push_back(p);
        }
      }
      // Ended only after the batch: a later event of the same batch may name the same pair.
      for (Pair* p : over) end(p);
      over.clear();
    }
  }

  void take_commands(std::vector<Pair*>& over) {
    std::uint64_t v;
    (void)!::read(wake_.get(), &v, sizeof v);
    std::vector<std::unique_ptr<Pair>> in;
    std::vector<std::shared_ptr<Shared>> cancels;
    {
      std::lock_guard<std::mutex> l(mu_);
      in.swap(incoming_);
      cancels.swap(cancels_);
    }
    for (auto& up : in) {
      Pair* p = up.get();
      pairs_.emplace(p->shared.get(), std::move(up));
      watch(*p);
      if (step(*p)) {
        p->ending = true;
        over.push_back(p);
      }
    }
    for (const auto& s : cancels) {
      auto it = pairs_.find(s.get());
      if (it != pairs_.end() && !it->second->ending) {
        it->second->ending = true;
        over.push_back(it->second.get());
      }
    }
  }

  UniqueFd ep_, wake_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Pair>> incoming_;
  std::vector<std::shared_ptr<Shared>> cancels_;  // kept alive until looked up
  std::atomic<std::size_t> count_{0};
  std::unordered_map<Shared*, std::unique_ptr<Pair>> pairs_;  // the loop's own
};

class Workers {
 public:
  Workers() {
    ::signal(SIGPIPE, SIG_IGN);  // a splice to a closed peer must not end the client
    const unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u);
    for (unsigned i = 0; i < n; ++i) all_.push_back(new Worker());
  }
  // The least busy one.
  Worker& pick() {
    return **std::min_element(all_.begin(), all_.end(), [](Worker* x, Worker* y) { return x->load() < y->load(); });
  }
  std::size_t relays() const {
    std::size_t n = 0;
    for (auto* w : all_) n += w->load();
    return n;
  }

 private:
  std::vector<Worker*> all_;  // never destroyed, like their threads
};

Workers& workers() {
  static auto* w = new Workers();
  return *w;
}

void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

std::uint64_t Activity::now_ms() const {
  auto d = clock().now() - t0;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

rt::Task<void> relay(UniqueFd a, UniqueFd b, std::shared_ptr<Activity> activity) {
  set_nonblocking(a.get());
  set_nonblocking(b.get());
  auto shared = std::make_shared<Shared>();
  shared->activity = std::move(activity);
  auto pair = std::make_unique<Pair>();
  pair->ab.from = pair->ba.to = a.get();
  pair->ab.to = pair->ba.from = b.get();
  pair->a = std::move(a);
  pair->b = std::move(b);
  pair->shared = shared;
  Worker& worker = workers().pick();
  worker.submit(std::move(pair));

  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  (void)co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [shared, &worker](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        auto finish = [h, ex](std::error_code ec) {
          if (!*h) return;
          auto hh = std::move(**h);
          h->reset();
          asio::post(ex, [hh = std::move(hh), ec]() mutable { std::move(hh)(ec); });
        };
        {
          std::lock_guard<std::mutex> l(shared->mu);
          if (!shared->ended) {
            shared->resume = [finish] { finish(std::error_code{}); };
            if (slot.is_connected()) {
              // Cancelled: the task goes on at once; the pump closes both sockets.
              slot.assign([shared, &worker, finish](asio::cancellation_type) {
                bool waiting;
                {
                  std::lock_guard<std::mutex> l(shared->mu);
                  waiting = static_cast<bool>(std::exchange(shared->resume, nullptr));
                }
                if (!waiting) return;
                worker.cancel(shared);
                finish(asio::error::operation_aborted);
              });
            }
            return;
          }
        }
        finish(std::error_code{});
      },
      token);
}

Usage usage() {
  Usage u = stock().usage();
  u.relays = workers().relays();
  return u;
}

void refuse_pipes_for_tests(bool refuse) { stock().refuse(refuse); }

}  // namespace pexil::net::pump
