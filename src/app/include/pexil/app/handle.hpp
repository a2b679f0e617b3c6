#pragma once
// The application handle: what commands and background tasks use to reach the front end
// (events), the main window, the tray and notifications. The desktop shell (GTK window)
// and the headless host each implement it; calls are safe from any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"

namespace pexil::app {

struct TrayItem {
  std::string id;     // "" for a separator
  std::string label;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends a named event with a JSON payload to the page. Never blocks on the page.
  virtual void emit(std::string_view event, const json::Value& payload) = 0;

  // Main window (label "main"); each call does nothing when there is no window.
  virtual bool has_main_window() = 0;
  virtual void window_show() = 0;
  virtual void window_hide() = 0;
  virtual void window_unminimize() = 0;
  virtual void window_minimize() = 0;
  virtual void window_focus() = 0;
  virtual bool window_is_focused() = 0;
  // Shown (not hidden) and iconified; none when the shell cannot tell.
  virtual std::optional<bool> window_is_visible() { return std::nullopt; }
  virtual std::optional<bool> window_is_minimized() { return std::nullopt; }
  virtual void window_set_title(std::string_view title) = 0;
  // Asks the desktop for the user's attention to the main window (withdrawn with false, and
  // by the window coming to the front).
  virtual void window_request_attention(bool on) = 0;

  // Tray icon "main": menu items in order and the tooltip.
  virtual void tray_set_menu(const std::vector<TrayItem>& items) = 0;
  // Whether the desktop shows tray icons now: without that a window hidden to the tray
  // cannot be brought back.
  virtual bool tray_available() = 0;
  virtual void tray_set_tooltip(std::string_view tip) = 0;

  // Desktop notification. Waits for the desktop's notification service (not on the main
  // thread): its error text when the notification was not shown.
  virtual Status notify(std::string_view title, std::string_view body, bool sound) = 0;

  // Asks the shell to end the application with an exit code (raises an exit request).
  virtual void exit(int code) = 0;

  // Runs fn on the main thread (the GTK loop, or the headless host's main loop).
  virtual void run_on_main(std::function<void()> fn) = 0;
};

}  // namespace pexil::app
