#pragma once
// The receive window of the bridge's libssh channels.
#include <libssh/libssh.h>

#include <algorithm>
#include <cstdint>

namespace pexil::hostx {

// How much a channel's peer may send ahead of our reading. libssh's own window is 1,280,000
// bytes, opened again only once less than half of it is left: a sender that keeps data in
// flight (an SFTP client's 64 writes of 32 KiB, a command's output) then stops for a window
// adjust every 640 KB, at every layer it crosses.
inline constexpr std::uint32_t kChannelWindow = 4u << 20;

// Reads up to `room` bytes of what libssh holds of one stream of the channel into `dest`, and
// opens the channel's window to kChannelWindow less what libssh still holds: libssh widens a
// window only for a read that asks for more than it holds and the window allows. When libssh
// holds none of the stream, the read first takes in what the socket has (the channel's
// callbacks run), so `room` must then cover a whole window. Not from inside a libssh callback,
// nor on a closed channel. The bytes read, 0, or SSH_ERROR.
inline int read_widening(ssh_channel ch, char* dest, std::uint32_t room, int stream) {
  const int held = ssh_channel_poll(ch, stream);
  if (held < 0) return held == SSH_ERROR ? SSH_ERROR : 0;  // or its end
  if (held == 0 && room < kChannelWindow) return 0;
  if (held > 0 && static_cast<std::uint32_t>(held) > room) {
    // More than fits: a plain read of what fits, the window left as libssh keeps it.
    return ssh_channel_read_nonblocking(ch, dest, room, stream);
  }
  // Held data ends the read at once (nothing new comes in): it copies at most what is held.
  return ssh_channel_read_timeout(ch, dest, std::max(room, kChannelWindow), stream, 0);
}

}  // namespace pexil::hostx
