#pragma once
// Small pieces of the runtime that the routes need: a task that can be aborted and
// awaited, a one-slot wake-up signal, and connects and reads under a time limit.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "pexil/base/runtime.hpp"

namespace pexil::net::aio {

using asio::ip::tcp;
using Done = asio::experimental::concurrent_channel<void(std::error_code, bool)>;

// A spawned task that another task can abort and await. The task runs on its own strand,
// so the abort signal is raised on the same strand the task runs on.
class TaskHandle : public std::enable_shared_from_this<TaskHandle> {
 public:
  static std::shared_ptr<TaskHandle> spawn(rt::Task<void> body) {
    auto h = std::shared_ptr<TaskHandle>(new TaskHandle());
    asio::co_spawn(h->strand_, std::move(body),
                   asio::bind_cancellation_slot(h->signal_.slot(), [h](std::exception_ptr ep) {
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const std::system_error& e) {
                         if (e.code() != asio::error::operation_aborted) rt::report_fault(e.what());
                       } catch (...) {
                         rt::report_fault(rt::describe_exception(ep));
                       }
                     }
                     h->finished_.store(true);
                     h->done_.try_send(std::error_code(), true);
                   }));
    return h;
  }
  bool finished() const { return finished_.load(); }
  void abort() {
    asio::post(strand_, [self = shared_from_this()] {
      if (!self->finished_.load()) self->signal_.emit(asio::cancellation_type::all);
    });
  }
  // Returns once the task has ended (at most one awaiter at a time).
  rt::Task<void> wait() {
    if (finished_.load()) co_return;
    (void)co_await done_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  }
  rt::Task<void> abort_and_wait() {
    abort();
    co_await wait();
  }

 private:
  TaskHandle() : strand_(asio::make_strand(rt::executor())), done_(rt::executor(), 1) {}
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  Done done_;
  std::atomic<bool> finished_{false};
};

// Result of an operation raced against a timer: the value, or none when time ran out.
template <class T>
rt::Task<std::optional<T>> within(rt::Task<T> op, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto wait = t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto race = std::move(op) || std::move(wait);
  auto r = co_await std::move(race);
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// True when the channel delivered within the limit.
inline rt::Task<bool> receive_within(Done& ch, std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto a = ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  auto b = t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  auto race = std::move(a) || std::move(b);
  auto r = co_await std::move(race);
  co_return r.index() == 0;
}

}  // namespace pexil::net::aio
