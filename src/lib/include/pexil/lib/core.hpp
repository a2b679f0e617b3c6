#pragma once
// The application core's own object: its commands (get_logs, install_id, cancel_task,
// close_action, set_close_action, hide_to_tray, quit_app) and the window, tray, close and
// quit flow with the two records it keeps, the time of the last quit question
// (QUIT_ASKED_AT) and the main window's focus changes (FOCUS_CHANGES). The rule of the flow:
// the client does not end on a single gesture; it asks the page first, and a second
// request within 8 seconds goes through without asking.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/base/error.hpp"
#include "pexil/base/json_fwd.hpp"
#include "pexil/cmd/fwd.hpp"
#include "pexil/lib/lib.hpp"

namespace pexil::update {
class Updater;
}
namespace pexil::lib {

class Core {
 public:
  // `update` installs a downloaded update on quit and hears of the focus changes.
  Core(app::AppHandle& app, update::Updater& update) : app_(app), update_(update) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  void bind(cmd::Registry& registry);

  // now − QUIT_ASKED_AT < 8, as a signed difference (a clock gone back counts as within).
  bool asked_recently(std::int64_t now) const;
  // Unix seconds of the last quit or close request that was turned into a question.
  std::uint64_t quit_asked_at() const { return quit_asked_at_.load(); }
  const std::atomic<std::uint64_t>& focus_changes() const { return focus_changes_; }

  void focus_main_window();
  void on_second_instance(const std::vector<std::string>& args, const std::string& cwd);
  void on_tray_menu_event(std::string_view id);
  void on_tray_icon_event(TrayIconEvent ev);
  void confirm_quit();
  void on_app_menu_event(std::string_view id);
  // Window events. A close request returns true when the close must be prevented.
  void on_window_focus(bool gained);
  bool on_window_close_requested(std::string_view label);
  // Run events. An exit request returns true when the exit must be prevented.
  bool on_exit_requested(std::optional<int> code);

  // The commands.
  Result<json::Value> get_logs(std::optional<std::uint64_t> limit);
  Result<std::string> install_id();
  Status cancel_task(cmd::Ctx& ctx);
  Result<std::string> close_action();
  Status set_close_action(std::string action);
  Status hide_to_tray(cmd::Ctx& ctx);
  Status quit_app(cmd::Ctx& ctx);

 private:
  app::AppHandle& app_;
  update::Updater& update_;
  std::atomic<std::uint64_t> quit_asked_at_{0};
  std::atomic<std::uint64_t> focus_changes_{0};
};

}  // namespace pexil::lib
