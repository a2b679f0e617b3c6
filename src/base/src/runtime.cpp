#include "pexil/base/runtime.hpp"

#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>

namespace pexil::rt {

namespace {

struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  asio::thread_pool pool{8};
  std::vector<std::thread> workers;
};

Runtime& rt() {
  static Runtime* r = new Runtime();  // lives until exit; never destroyed under running tasks
  return *r;
}

std::once_flag g_start;
std::mutex g_fault_mu;
std::function<void(const std::string&)> g_fault;

}  // namespace

void start(unsigned workers) {
  std::call_once(g_start, [workers] {
    auto& r = rt();
    for (unsigned k = 0; k < (workers ? workers : 1); ++k) {
      r.workers.emplace_back([&r] {
        for (;;) {
          try {
            r.io.run();
            return;
          } catch (...) {
            report_fault(describe_exception(std::current_exception()));
          }
        }
      });
      r.workers.back().detach();
    }
  });
}

asio::io_context& io() { return rt().io; }
asio::any_io_executor executor() { return rt().io.get_executor(); }
asio::thread_pool& blocking_pool() { return rt().pool; }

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
  start();
  asio::co_spawn(executor(), std::move(task), [](std::exception_ptr ep) {
    if (ep) report_fault(describe_exception(ep));
  });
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
