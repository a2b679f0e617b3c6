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
#include "pexil/base/log.hpp"

namespace pexil::app {

// A window of its own that shows an external page. It has no bridge: the page reaches no
// command. The hooks run on the shell's main thread.
struct ExternalPage {
  std::string label, url, title;
  int width = 480, height = 680, min_width = 380, min_height = 520;  // logical pixels
  // Before each navigation with its target URL: true blocks it.
  std::function<bool(const std::string& url)> on_navigate;
  // Each page-load event (started or finished) with the page's URL.
  std::function<void(const std::string& url)> on_load;
  // The window is gone (closed by the user, by close_window or replaced).
  std::function<void()> on_destroyed;
  // A page of the window could not be loaded, with the window system's words for why.
  std::function<void(const std::string& why)> on_load_failed;
};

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

  // External page windows, by label; owned by the main window when there is one. A shell
  // without windows of its own refuses.
  virtual Status open_external(ExternalPage page) {
    (void)page;
    return fail("没有可用的窗口系统");
  }
  virtual bool has_window(std::string_view label) {
    (void)label;
    return false;
  }
  // Closing runs the window's on_destroyed.
  virtual Status close_window(std::string_view label) {
    (void)label;
    return {};
  }
};

// The page's log sink (log::set_sink): every entry as a "log" event to `handle`.
log::Sink log_events(AppHandle& handle);

}  // namespace pexil::app
