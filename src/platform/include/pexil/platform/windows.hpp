#pragma once
// Other programs' top-level windows (the machine windows of VirtualBox): finding one by its
// title and nudging its size. On this platform: X11 through its own connection when a
// display is there; without one no window is ever found. Tests install a fake.
#include <cstdint>
#include <optional>
#include <string_view>

namespace pexil::platform {

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct TopWindow {
  std::uint64_t id = 0;
  bool minimized = false;
  bool maximized = false;
  std::optional<int> client_width;  // none when it cannot be read
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // The first visible top-level window whose title begins with `title_prefix`.
  virtual std::optional<TopWindow> find_window(std::string_view title_prefix) = 0;
  virtual void restore(std::uint64_t id) = 0;
  virtual void maximize(std::uint64_t id) = 0;
  virtual std::optional<WindowRect> window_rect(std::uint64_t id) = 0;
  // Changes the size only (position, focus and stacking stay).
  virtual void resize(std::uint64_t id, int width, int height) = 0;
};

// Blocking calls; the one in use (the system's unless a test replaced it).
WindowSystem& window_system();
// nullptr restores the system's. The caller keeps ownership.
void set_window_system(WindowSystem* ws);

}  // namespace pexil::platform
