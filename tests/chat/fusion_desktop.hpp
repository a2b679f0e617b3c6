#pragma once
// What the fusion tests need of the host desktop beyond the client's own view of it: a
// window's place under the window manager and its pixels, and a stand-in for Fcitx 5's
// controller on a test's bus. (Xlib and GLib stay in fusion_desktop.cpp.)
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>


namespace pexil::test {

struct WindowPixels {
  bool reparented = false;  // a window manager put the window into a frame of its own
  int width = 0, height = 0;
  std::vector<std::uint32_t> rgb;  // 0xRRGGBB, rows from the top
  std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }
};
std::optional<WindowPixels> grab_window(const std::string& display, std::uint64_t id);

// org.fcitx.Fcitx5 on the bus: State() answers the state set here, Deactivate() makes it 1
// (inactive) and is counted.
class FcitxStandIn {
 public:
  explicit FcitxStandIn(const std::string& address);
  ~FcitxStandIn();
  bool owned() const;
  void set_state(int s);
  int state_calls() const;
  int deactivations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pexil::test
