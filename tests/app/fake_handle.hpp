/*
 * Test double for the app handle that keeps emitted events in memory, under a mutex so that
 * several threads may emit. A test runs the code under test, then calls take() for the events
 * since the previous call.
 */
#pragma once
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pexil/app/handle.hpp"

namespace pexil::test {

// Records emitted events; every window call is a no-op.
class FakeHandle : public app::AppHandle {
 public:
  void emit(std::string_view e, const json::Value& p) override {
    std::lock_guard<std::mutex> l(mu);
    events.emplace_back(std::string(e), p);
  }
  std::vector<std::pair<std::string, json::Value>> take() {
    std::lock_guard<std::mutex> l(mu);
    // Copying out and emptying happen under one lock, so no event is lost or returned twice.
    return std::exchange(events, {});
  }
  bool has_main_window() override { return false; }
  void window_show() override {}
  void window_hide() override {}
  void window_unminimize() override {}
  void window_minimize() override {}
  void window_focus() override {}
  bool window_is_focused() override { return false; }
  void window_set_title(std::string_view) override {}
  void tray_set_menu(const std::vector<app::TrayItem>&) override {}
  void tray_set_tooltip(std::string_view) override {}
  void notify(std::string_view, std::string_view, bool) override {}
  void exit(int) override {}
  // Runs at once on the calling thread, so its effects are complete on return.
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::mutex mu;
  std::vector<std::pair<std::string, json::Value>> events;
};

}  // namespace pexil::test
