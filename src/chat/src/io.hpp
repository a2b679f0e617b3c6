#pragma once
// The chat's asynchronous input and output: descriptors of channels and pipes, and races.
#include <type_traits>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "pexil/base/runtime.hpp"

namespace pexil::chat {

using Desc = asio::posix::stream_descriptor;

// Races (`||`) cancel the loser from the winner's completion: both must complete on one strand,
// or the cancellation meets an operation that is ending on another thread.
template <class T>
rt::Task<T> on_strand(rt::Task<T> t) {
  auto s = asio::make_strand(rt::executor());
  auto op = asio::co_spawn(s, std::move(t), asio::use_awaitable);
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace pexil::chat
