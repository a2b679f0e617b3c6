#pragma once
// The page's calls of its own window and webview (custom title bar, zoom, theme). Their
// names begin "plugin:" and the shell answers them itself; they never reach the dispatcher.
//
//   plugin:window|minimize          → null
//   plugin:window|toggle_maximize   → null
//   plugin:window|is_maximized      → boolean
//   plugin:window|start_dragging    → null   (moves the window with the pressed mouse button)
//   plugin:window|close             → null   (the normal close request, close action included)
//   plugin:window|set_theme {theme: "light" | "dark" | null}   → null
//   plugin:webview|set_zoom {factor: number}                   → null
//
// The window also sends the event "window-resized" {width, height, maximized} when its
// size or maximised state changes, and while files from another program are dragged over
// it "drag-enter" {paths}, "drag-leave" and, when they are dropped, "drag-drop" {paths}.
#include <optional>
#include <string>
#include <string_view>

#include "pexil/dispatch/dispatch.hpp"

namespace pexil::shell {

inline constexpr std::string_view kPluginPrefix = "plugin:";

class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void minimize() = 0;
  virtual void toggle_maximize() = 0;
  virtual bool is_maximized() = 0;
  virtual void start_dragging() = 0;
  virtual void request_close() = 0;
  virtual void set_theme(std::optional<std::string> theme) = 0;
  virtual void set_zoom(double factor) = 0;
};

// True when the call is a window call (answered here, known or not); false otherwise.
bool handle_window_call(WindowOps& ops, dispatch::CommandCall& call);

}  // namespace pexil::shell
