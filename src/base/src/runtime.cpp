#include "pexil/base/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/error.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/strand.hpp>

namespace pexil::rt {

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  // Made at its first use: a process that never blocks (the TUN helper) starts no threads,
  // and none is half-started when a process forks early.
  std::unique_ptr<asio::thread_pool> pool;
  std::once_flag pool_once;
  std::mutex mu;
  std::condition_variable ended;
  bool started = false;
  bool stopped = false;
  unsigned live_workers = 0;
  unsigned running_jobs = 0;
  unsigned spawned = 0;  // spawned tasks not yet ended
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};
  // Threads of start_thread; joined once ended, so their exit never races the process's.
  struct Own {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Own> own;
};

// Replaced by a start() after a stop; an old runtime is kept (never destroyed under its work).
std::atomic<Runtime*> g_rt{new Runtime()};
std::mutex g_start_mu;
std::mutex g_fault_mu;
std::function<void(const std::string&)> g_fault;
thread_local bool t_worker = false;

Runtime& rt() { return *g_rt.load(std::memory_order_acquire); }

asio::thread_pool& pool_of(Runtime& r) {
  std::call_once(r.pool_once, [&r] { r.pool = std::make_unique<asio::thread_pool>(8); });
  return *r.pool;
}

}  // namespace

namespace {

void start_workers(unsigned workers, bool fresh_after_stop) {
  std::lock_guard<std::mutex> start_lock(g_start_mu);
  if (fresh_after_stop) {
    auto& old = rt();
    std::lock_guard<std::mutex> l(old.mu);
    if (old.stopped) {
      // The old runtime keeps what was dropped: it is never destroyed.
      detail::keep_forever(std::shared_ptr<void>(&old, [](void*) {}));
      g_rt.store(new Runtime(), std::memory_order_release);
    }
  }
  auto& r = rt();
  {
    std::lock_guard<std::mutex> l(r.mu);
    if (r.started) return;
    r.started = true;
    r.live_workers = workers ? workers : 1;
  }
  for (unsigned k = 0; k < (workers ? workers : 1); ++k) {
    r.workers.emplace_back([&r] {
      t_worker = true;
      for (;;) {
        try {
          r.io.run();
          break;
        } catch (...) {
          report_fault(describe_exception(std::current_exception()));
        }
      }
      std::lock_guard<std::mutex> l(r.mu);
      --r.live_workers;
      r.ended.notify_all();
    });
  }
}

// Spawning and block_on start the runtime only when it never ran.
void ensure_started() { start_workers(4, false); }

}  // namespace

void start(unsigned workers) { start_workers(workers, true); }

bool stop(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> start_lock(g_start_mu);
  auto& r = rt();
  bool first = false;
  {
    std::lock_guard<std::mutex> l(r.mu);
    first = !r.stopped;
    r.stopped = true;
    r.started = true;  // a later start() must not bring the workers back
  }
  if (first) {
    r.stopping = true;
    r.guard.reset();
    r.io.stop();
    pool_of(r).stop();
  }
  std::unique_lock<std::mutex> l(r.mu);
  const unsigned self = t_worker ? 1 : 0;
  const bool ended =
      r.ended.wait_for(l, limit, [&r, self] { return r.live_workers <= self && r.running_jobs == 0; });
  l.unlock();
  if (ended) {
    // Joined, not just out of their loops: a thread's exit still runs the libraries'
    // per-thread cleanup (OpenSSL's random state), which must not race the process's exit.
    for (auto& t : r.workers) {
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    }
    if (!pool_of(r).get_executor().running_in_this_thread()) pool_of(r).join();
    std::vector<Runtime::Own> own;
    {
      std::lock_guard<std::mutex> g(r.mu);
      own.swap(r.own);
    }
    for (auto& o : own)
      if (o.t.joinable() && o.t.get_id() != std::this_thread::get_id()) o.t.join();
      else if (o.t.joinable()) o.t.detach();
  }
  return ended;
}

namespace detail {

void keep_forever(std::shared_ptr<void> p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>();
  static std::mutex mu;
  std::lock_guard<std::mutex> l(mu);
  kept->push_back(std::move(p));
}

// A blocking job counts as running from begin to end; begin is false once the runtime
// has stopped, and the job is then dropped.
bool begin_blocking() {
  auto& r = rt();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.stopped) return false;
  ++r.running_jobs;
  return true;
}

void end_blocking() {
  auto& r = rt();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.running_jobs > 0) --r.running_jobs;
  r.ended.notify_all();
}

}  // namespace detail

bool stopping() { return rt().stopping.load(std::memory_order_acquire); }

bool start_thread(std::move_only_function<void()> fn) {
  auto* r = &rt();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> l(r->mu);
    if (r->stopped) return false;
    ++r->running_jobs;
    // Threads that have ended are joined here, so the list stays short.
    std::erase_if(r->own, [&finished](Runtime::Own& o) {
      if (!o.done->load()) return false;
      finished.push_back(std::move(o.t));
      return true;
    });
    auto run = [r, done, fn = std::move(fn)]() mutable {
      try {
        fn();
      } catch (...) {
        report_fault(describe_exception(std::current_exception()));
      }
      fn = nullptr;  // what it holds goes before the job counts as ended
      {
        std::lock_guard<std::mutex> g(r->mu);
        if (r->running_jobs > 0) --r->running_jobs;
        r->ended.notify_all();
      }
      done->store(true);
    };
    try {
      r->own.push_back({std::thread(std::move(run)), done});
    } catch (...) {
      --r->running_jobs;
      throw;
    }
  }
  for (auto& t : finished) t.join();
  return true;
}

asio::io_context& io() { return rt().io; }
// Each caller gets a strand of its own: a task and the operations it races run one step at a
// time, so a race's bookkeeping never meets a completion on another thread halfway.
asio::any_io_executor executor() { return asio::make_strand(rt().io); }
asio::thread_pool& blocking_pool() { return pool_of(rt()); }

void set_fault_handler(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> l(g_fault_mu);
  g_fault = std::move(fn);
}

void report_fault(const std::string& what) {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> l(g_fault_mu);
    fn = g_fault;
  }
  if (fn) {
    fn(what);
  } else {
    std::fprintf(stderr, "fault: %s\n", what.c_str());
  }
}

std::string describe_exception(std::exception_ptr ep) {
  if (!ep) return "unknown fault";
  try {
    std::rethrow_exception(ep);
  } catch (const std::system_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

void spawn(Task<void> task) {
  ensure_started();
  auto* r = &rt();
  {
    std::lock_guard<std::mutex> l(r->mu);
    ++r->spawned;
  }
  asio::co_spawn(executor(), std::move(task), [r](std::exception_ptr ep) {
    if (ep) report_fault(describe_exception(ep));
    std::lock_guard<std::mutex> l(r->mu);
    --r->spawned;
    r->ended.notify_all();
  });
}

namespace detail {
Task<void> run_blocking(std::move_only_function<void()> job) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
      [&job](auto handler) {
        asio::post(blocking_pool(), [job = std::move(job), h = std::move(handler)]() mutable {
          if (!begin_blocking()) return abandon(std::move(h));
          std::exception_ptr ep;
          try {
            job();
          } catch (...) {
            ep = std::current_exception();
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
          end_blocking();
        });
      },
      asio::use_awaitable);
}

void post_blocking_job(std::move_only_function<void()> job) {
  asio::post(blocking_pool(), [job = std::move(job)]() mutable {
    if (!begin_blocking()) return;
    try {
      job();
    } catch (...) {
      report_fault(describe_exception(std::current_exception()));
    }
    end_blocking();
  });
}

void block_on_void(Task<void> task) {
  ensure_started();
  asio::co_spawn(executor(), std::move(task), asio::use_future).get();
}
}  // namespace detail

void post_blocking(std::move_only_function<void()> job) { detail::post_blocking_job(std::move(job)); }

Task<std::error_code> wait_fired(std::function<std::uint64_t(Fire)> arm, std::function<Fire(std::uint64_t)> disarm) {
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(std::error_code)>(
      [&arm, &disarm](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        // The handler runs once, on its own executor, whoever fires first.
        auto h = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
        Fire fire = [h, ex](std::error_code ec) {
          if (!*h) return;
          auto hh = std::move(**h);
          h->reset();
          asio::post(ex, [hh = std::move(hh), ec]() mutable { std::move(hh)(ec); });
        };
        const std::uint64_t key = arm(fire);
        if (key == 0) {
          fire(std::error_code{});
          return;
        }
        if (slot.is_connected())
          slot.assign([disarm = std::move(disarm), key](asio::cancellation_type) {
            if (auto f = disarm(key)) f(asio::error::operation_aborted);
          });
      },
      token);
  co_return ec;
}

bool on_runtime_thread() { return t_worker; }

namespace {
std::atomic<bool> g_watching_off_runtime{false};
std::mutex g_off_runtime_mu;
std::function<void(std::string_view)> g_off_runtime_watch;
}  // namespace

void expect_off_runtime(std::string_view what) {
  if (!t_worker || !g_watching_off_runtime.load(std::memory_order_relaxed)) return;
  std::lock_guard<std::mutex> l(g_off_runtime_mu);
  if (g_off_runtime_watch) g_off_runtime_watch(what);
}

void set_off_runtime_watch(std::function<void(std::string_view what)> watch) {
  std::lock_guard<std::mutex> l(g_off_runtime_mu);
  g_watching_off_runtime.store(static_cast<bool>(watch));
  g_off_runtime_watch = std::move(watch);
}

bool wait_spawned(std::chrono::milliseconds limit) {
  auto& r = rt();
  std::unique_lock<std::mutex> l(r.mu);
  return r.ended.wait_for(l, limit, [&r] { return r.spawned == 0; });
}

bool wait_jobs(std::chrono::milliseconds limit) {
  auto& r = rt();
  std::unique_lock<std::mutex> l(r.mu);
  return r.ended.wait_for(l, limit, [&r] { return r.running_jobs == 0; });
}

// ---------------------------------------------------------------------------------
void AsyncLock::release() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

Task<AsyncLock> AsyncMutex::lock() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::unique_lock<std::mutex> lk(m_);
        auto ex = asio::get_associated_executor(handler);
        if (!locked_) {
          locked_ = true;
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        waiters_.push_back([h, ex]() mutable { asio::post(ex, std::move(*h)); });
      },
      asio::use_awaitable);
  co_return AsyncLock(this);
}

std::optional<AsyncLock> AsyncMutex::try_lock() {
  std::lock_guard<std::mutex> lk(m_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncLock(this);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard<std::mutex> lk(m_);
  return locked_;
}

void AsyncMutex::unlock() {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // Ownership passes straight to the next waiter; the lock stays taken.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace pexil::rt
