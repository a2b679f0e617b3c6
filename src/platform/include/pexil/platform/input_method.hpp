#pragma once
// The host's input method as the fusion windows' watcher needs it: closing it while it is
// open (composing text) for the window in front. Here: Fcitx 5, the input method Debian sets
// up for Chinese, through its controller on the session bus; IBus has no open state of its
// own to close (its engine is the desktop's input source), so there is nothing to do there.
#include <memory>

namespace pexil::platform {

class HostInputMethod {
 public:
  // A connection of the caller's own to the session bus; none when the session has no bus.
  static std::unique_ptr<HostInputMethod> open();
  virtual ~HostInputMethod() = default;
  // Closes the input method when it is open; true when it was closed by this call. Without
  // Fcitx 5 on the bus nothing happens (it is never started for this).
  virtual bool close_if_open() = 0;
};

}  // namespace pexil::platform
