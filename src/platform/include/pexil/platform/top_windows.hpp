#pragma once
// The host's shown top-level windows as the fusion windows' watcher sees them: title and
// owning process; the window in front. On this platform: X11 through a connection of the
// caller's own (one per thread); without a display there are no windows.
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
};

class TopWindows {
 public:
  // None without a display.
  static std::unique_ptr<TopWindows> open();
  virtual ~TopWindows() = default;
  // The visible (mapped) top-level windows.
  virtual std::vector<ShownWindow> shown() = 0;
  virtual std::optional<ShownWindow> foreground() = 0;
};

}  // namespace pexil::platform
