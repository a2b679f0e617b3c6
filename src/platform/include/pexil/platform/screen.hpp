#pragma once
// The host's primary screen as the machine display code needs it. On this platform it is
// measured with GDK when the desktop shell runs a display; otherwise there is no answer.
#include <cstdint>
#include <functional>
#include <optional>

namespace pexil::platform {

struct ScreenInfo {
  std::uint32_t width = 0;   // physical pixels
  std::uint32_t height = 0;
  double scale = 1.0;        // text scale, 1.0 at 96 DPI
  // Its work area (the part the desktop's panels leave to windows), physical pixels; a width
  // of 0 when the desktop does not say.
  std::int32_t area_x = 0, area_y = 0, area_width = 0, area_height = 0;
};

using ScreenProbe = std::function<std::optional<ScreenInfo>()>;

// Blocking (waits a short while for the GTK main loop); none without a display.
std::optional<ScreenInfo> primary_screen();
// Tests: replace the measurement (an empty function restores GDK's).
void set_screen_probe(ScreenProbe probe);

}  // namespace pexil::platform
