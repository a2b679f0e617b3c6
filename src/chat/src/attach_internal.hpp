#pragma once
#include <atomic>
#include <map>

#include "io.hpp"
#include "pexil/chat/chat.hpp"

namespace pexil::chat {

struct AttachEntry {
  std::shared_ptr<Desc> writer;  // the channel's sending side
  std::shared_ptr<std::atomic<bool>> alive;
  std::uint64_t generation = 0;
  std::shared_ptr<rt::AsyncMutex> running;  // held by the entry's pump until it has ended
};

struct AttachTable {
  // Held from an attach's lookup until its entry is in, through a send's write and through a
  // close.
  rt::AsyncMutexOf<std::map<std::pair<std::string, std::string>, AttachEntry>> entries;
  std::atomic<std::uint64_t> generation{0};
};

// The attach channel's request that took longer than its limit; the connection under it is
// replaced.
inline constexpr std::string_view kAttachTimeoutCode = "VM_CONN_TIMEOUT";
inline constexpr auto kBatchEvery = std::chrono::milliseconds(30);

}  // namespace pexil::chat
