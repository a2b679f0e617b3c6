#pragma once
// The asynchronous runtime: one io_context run by a few worker threads, and a thread
// pool for blocking work (processes, files, hashing, HTTP). Every async command and
// background task is a coroutine spawned here; `co_await blocking(fn)` moves a blocking
// call to the pool and resumes on the runtime when it is done.
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

// The coroutine rule of this code base (g++ 12, the compiler of its Debian 12 build):
// g++ 12 may destroy a temporary that lives in the full-expression of a `co_await` twice.
// That corrupts the heap when the temporary still owns memory at its end: a lambda with
// captures or a string built in the call (`co_await blocking([s] {...})`,
// `co_await f(std::string("x"))`), or the awaited Result itself when it is used inside a
// larger expression, such as the GNU statement expressions of PEXIL_TRY. It is harmless
// for objects that own nothing by then (a named local handed over with std::move to a
// by-value parameter). So: build callables and owning arguments as named locals, move
// them in, and take an awaited Result with PEXIL_CO_AWAIT, which binds it to a named
// local before looking at it. The rule is about `co_await` only; plain calls are free.
//
//   PEXIL_CO_AWAIT(auto info, precheck::system_info());   // Result<T>: binds the value
//   PEXIL_CO_AWAIT(std::ignore, run_vboxmanage(std::move(path), std::move(args)));  // Status
//
// Either form returns the awaited error from the enclosing coroutine unchanged.
#define PEXIL_CO_AWAIT(decl, ...)                                                          \
  auto PEXIL_CO_AWAIT_NAME_(__LINE__) = co_await (__VA_ARGS__);                            \
  if (!PEXIL_CO_AWAIT_NAME_(__LINE__))                                                     \
    co_return ::std::unexpected(std::move(PEXIL_CO_AWAIT_NAME_(__LINE__)).error());        \
  decl = ::pexil::rt::detail::awaited_value(std::move(PEXIL_CO_AWAIT_NAME_(__LINE__)))
#define PEXIL_CO_AWAIT_NAME_(line) PEXIL_CO_AWAIT_JOIN_(pexil_awaited_, line)
#define PEXIL_CO_AWAIT_JOIN_(a, b) PEXIL_CO_AWAIT_JOIN2_(a, b)
#define PEXIL_CO_AWAIT_JOIN2_(a, b) a##b

namespace pexil::rt {

namespace detail {
// The value of a successful Result; for a Status, something std::ignore takes.
template <class R>
auto awaited_value(R&& r) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) return std::ignore;
  else return std::move(r).value();
}
}  // namespace detail

template <class T = void>
using Task = asio::awaitable<T>;

// Starts the worker threads (later calls do nothing while they run). After stop(), a call
// brings up a fresh runtime; spawning and block_on start the runtime when it has not
// started, but never again once it has stopped. No runtime is ever destroyed: work dropped by
// stop() is never run and never torn down.
void start(unsigned workers = 4);
// Ends the runtime before what its tasks use is destroyed: queued work is dropped unrun,
// the handler or blocking job each thread is in runs to its end. True when every thread
// ended within `limit`; false means a job still runs and what it uses must outlive it.
// Never call it from a runtime thread.
bool stop(std::chrono::milliseconds limit);
asio::io_context& io();
// A fresh strand on the runtime's threads each call (what a task is spawned on).
asio::any_io_executor executor();
asio::thread_pool& blocking_pool();

// True once stop() has begun. Work on threads of its own polls it and ends early.
bool stopping();
// Runs `fn` on a thread of its own (long waits on sockets that must not hold a pool
// thread). stop() counts it like a blocking job and waits for its end within its limit.
// False, and `fn` not run, once the runtime has stopped.
bool start_thread(std::move_only_function<void()> fn);

// Called with a description when a spawned task ends with an exception; the app core
// logs it as an internal fault. Default: write to stderr.
void set_fault_handler(std::function<void(const std::string&)> fn);
void report_fault(const std::string& what);
std::string describe_exception(std::exception_ptr ep);

// Runs a task detached on the runtime; an escaping exception is reported, not rethrown.
void spawn(Task<void> task);
// Tests only: true once every task spawned so far has ended (within `limit`), so what they
// use can be destroyed.
bool wait_spawned(std::chrono::milliseconds limit);
// Tests only: true once no blocking job and no thread of start_thread runs (within `limit`).
bool wait_jobs(std::chrono::milliseconds limit);

namespace detail {
// Runs the task on the runtime and waits for its end; rethrows what escapes it. One
// instantiation of the spawning machinery for every block_on, whatever its result type.
void block_on_void(Task<void> task);
template <class T>
Task<void> keep_result(Task<T> task, std::optional<T>& out) {
  T value = co_await std::move(task);
  out.emplace(std::move(value));
}
}  // namespace detail

// Runs a task to its end from a thread that is not a runtime thread (tests, main).
template <class T>
T block_on(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(std::move(task));
  } else {
    std::optional<T> out;
    detail::block_on_void(detail::keep_result(std::move(task), out));
    return std::move(*out);
  }
}

namespace detail {
// Holds what it is given, reachable, until the process ends.
void keep_forever(std::shared_ptr<void> p);
// Keeps a dropped job's handler alive for good: destroying it would unwind the awaiting
// coroutine, whose locals may reach what the application has destroyed by then.
template <class H>
void abandon(H&& h) {
  keep_forever(std::make_shared<std::decay_t<H>>(std::forward<H>(h)));
}
// Runs the job on the blocking pool and resumes on the caller's executor; rethrows what
// escapes the job. Not a template: every blocking call shares one build of this machinery.
Task<void> run_blocking(std::move_only_function<void()> job);
}  // namespace detail

// A wait for one firing that another party makes, ended early by the awaiting task's
// cancellation. `arm` is handed the firing function, to call once from any thread; it
// returns a key, or 0 when it fired (or called it) already. On a cancellation `disarm(key)`
// hands the firing function back unless it has fired meanwhile, and the wait ends with
// operation_aborted. Resumes on the awaiting task's executor with the fired code.
using Fire = std::function<void(std::error_code)>;
Task<std::error_code> wait_fired(std::function<std::uint64_t(Fire)> arm, std::function<Fire(std::uint64_t)> disarm);

// Runs a job on the blocking pool that nobody awaits (the job hands its outcome on
// itself). It counts as running blocking work for stop(); dropped unrun after stop().
void post_blocking(std::move_only_function<void()> job);

// True on a worker thread of the asynchronous runtime.
bool on_runtime_thread();

// Blocking work that must never hold a runtime thread (file writes with fsync, the
// credential store) calls this first. The watch, when one is set, is called with `what` of
// each such call made on a runtime thread (tests set one); otherwise it costs one check of
// a flag. An empty function removes the watch.
void expect_off_runtime(std::string_view what);
void set_off_runtime_watch(std::function<void(std::string_view what)> watch);

// Moves a blocking call to the blocking pool; resumes on the caller's executor:
//   auto job = [p = std::move(p)] { return work(p); };
//   co_return co_await rt::blocking(std::move(job));
template <class F>
auto blocking(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    std::move_only_function<void()> job(std::move(fn));
    co_await detail::run_blocking(std::move(job));
  } else {
    // The job holds its own share of the result's place.
    auto out = std::make_shared<std::optional<R>>();
    std::move_only_function<void()> job([fn = std::move(fn), out]() mutable { out->emplace(fn()); });
    co_await detail::run_blocking(std::move(job));
    co_return std::move(**out);
  }
}

// ---------------------------------------------------------------------------------
// A lock a task awaits without blocking its thread and may hold across awaits.
class AsyncMutex;

class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept {
    if (this != &o) {
      release();
      m_ = std::exchange(o.m_, nullptr);
    }
    return *this;
  }
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;
  ~AsyncLock() { release(); }
  void release();
  bool owns() const { return m_ != nullptr; }

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<AsyncLock> lock();
  // Never waits: empty when the lock is held.
  std::optional<AsyncLock> try_lock();
  bool is_locked() const;

 private:
  friend class AsyncLock;
  void unlock();
  mutable std::mutex m_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

// An async mutex over a value.
template <class T>
class AsyncMutexOf {
 public:
  class Guard {
   public:
    Guard(AsyncLock l, T* v) : lock_(std::move(l)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    AsyncLock lock_;
    T* v_;
  };

  AsyncMutexOf() = default;
  explicit AsyncMutexOf(T v) : value_(std::move(v)) {}
  Task<Guard> lock() {
    auto l = co_await mutex_.lock();
    co_return Guard(std::move(l), &value_);
  }
  std::optional<Guard> try_lock() {
    auto l = mutex_.try_lock();
    if (!l) return std::nullopt;
    return Guard(std::move(*l), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_{};
};

// A plain (blocking) mutex over a value.
template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(std::unique_lock<std::mutex> l, T* v) : lock_(std::move(l)), v_(v) {}
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* v_;
  };
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  Guard lock() { return Guard(std::unique_lock<std::mutex>(m_), &value_); }
  T copy() {
    std::lock_guard<std::mutex> l(m_);
    return value_;
  }

 private:
  std::mutex m_;
  T value_{};
};

}  // namespace pexil::rt
