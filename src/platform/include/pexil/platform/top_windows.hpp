#pragma once
// The host's shown top-level windows as the fusion windows' watcher sees them: title, owning
// process, whether the window has a title bar; the window in front; a frame colour. On this
// platform: X11 through a connection of the caller's own (one per thread); without a display
// there are no windows.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pexil::platform {

struct ShownWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;  // 0 when the window does not say
  std::string title;      // UTF-8
  bool captioned = false;  // a managed window with a title bar (not a menu, tooltip or pop-up)
};

class TopWindows {
 public:
  // None without a display.
  static std::unique_ptr<TopWindows> open();
  virtual ~TopWindows() = default;
  // The visible (mapped) top-level windows.
  virtual std::vector<ShownWindow> shown() = 0;
  virtual std::optional<ShownWindow> foreground() = 0;
  // Colours the window's frame (0xRRGGBB); failures are ignored.
  virtual void set_frame_colour(std::uint64_t id, std::uint32_t rgb) = 0;
};

}  // namespace pexil::platform
