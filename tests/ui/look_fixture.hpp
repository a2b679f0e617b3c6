#pragma once
// Runs the look commands' registered bodies the way the dispatcher does, with a recording
// stand-in for the application handle.
#include <string>
#include <vector>

#include "pexil/app/app_state.hpp"
#include "pexil/app/command.hpp"
#include "pexil/app/handle.hpp"
#include "pexil/base/json.hpp"

namespace pexil::testing {

class RecordingApp final : public app::AppHandle {
 public:
  bool window = true;
  std::vector<std::string> calls;

  void emit(std::string_view event, const json::Value&) override { calls.push_back("emit " + std::string(event)); }
  bool has_main_window() override { return window; }
  void window_show() override { calls.push_back("show"); }
  void window_hide() override { calls.push_back("hide"); }
  void window_unminimize() override { calls.push_back("unminimize"); }
  void window_minimize() override { calls.push_back("minimize"); }
  void window_focus() override { calls.push_back("focus"); }
  bool window_is_focused() override { return false; }
  void window_set_title(std::string_view) override {}
  void tray_set_menu(const std::vector<app::TrayItem>&) override {}
  void tray_set_tooltip(std::string_view) override {}
  void notify(std::string_view, std::string_view, bool) override {}
  void exit(int) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
};

// The command's result: its JSON value, or its error string.
cmd::Reply run_command(AppState& state, app::AppHandle& app, const std::string& name,
                       json::Value args = json::Value::object());

}  // namespace pexil::testing
