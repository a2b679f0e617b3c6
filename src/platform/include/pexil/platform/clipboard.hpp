#pragma once
// The desktop clipboard as the image bridge needs it. Here: the X11 CLIPBOARD selection,
// watched with the XFixes selection-change notification on a connection of its own.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pexil/base/error.hpp"

namespace pexil::platform {

class ClipboardWatch {
 public:
  // A connection to $DISPLAY; fails without a display or without the XFixes extension. A
  // lost display or an X error on this connection never ends the process (the handlers are
  // installed by the first open; call it from the thread that runs the toolkit's loop).
  static Result<std::unique_ptr<ClipboardWatch>> open();
  virtual ~ClipboardWatch() = default;

  // Changes of the clipboard's owner seen so far, starting at 1 (never 0).
  virtual std::uint32_t sequence() = 0;
  // Blocks until the owner changes or `timeout` passes (none: no limit); the new sequence.
  virtual std::uint32_t wait_change(std::optional<std::chrono::milliseconds> timeout) = 0;
  // The PNG bytes the clipboard offers as "image/png"; none when it offers no image; an
  // error when the owner does not answer or offers an image in another form only.
  virtual Result<std::optional<std::vector<std::uint8_t>>> read_png() = 0;
  // The program file of the clipboard's owner, when the owner tells its process.
  virtual std::optional<std::string> owner_program() = 0;
  // From any thread: the wait or read under way returns at once, and so does every later one.
  virtual void interrupt() = 0;
  // The display went away (or interrupt() was called): nothing more will come.
  virtual bool ended() = 0;
};

}  // namespace pexil::platform
