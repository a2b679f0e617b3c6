#pragma once
#include <asio/posix/stream_descriptor.hpp>

#include "pexil/chat/chat.hpp"

namespace pexil::chat {

using Desc = asio::posix::stream_descriptor;

struct AttachEntry {
  std::shared_ptr<Desc> writer;  // the channel's sending side
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t generation = 0;
  std::shared_ptr<rt::AsyncMutex> running;  // held by the entry's pump until it has ended
};

inline constexpr std::string_view kAttachTimeout = "连接虚拟机超时";
inline constexpr auto kBatchEvery = std::chrono::milliseconds(30);

}  // namespace pexil::chat
