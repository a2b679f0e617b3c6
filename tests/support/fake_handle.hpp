#pragma once
// An application handle that records what the application asks of its shell.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pexil/app/handle.hpp"
#include "pexil/base/json.hpp"

namespace pexil::test {

class FakeHandle : public app::AppHandle {
 public:
  struct Event {
    std::string name;
    json::Value payload;
  };

  void emit(std::string_view event, const json::Value& payload) override {
    std::lock_guard<std::mutex> l(mu_);
    events_.push_back({std::string(event), payload});
  }
  bool has_main_window() override { return window; }
  void window_show() override { call("show"); }
  void window_hide() override { call("hide"); }
  void window_unminimize() override { call("unminimize"); }
  void window_minimize() override { call("minimize"); }
  void window_focus() override {
    call("focus");
    std::lock_guard<std::mutex> l(mu_);
    if (focus_takes) focused = true;
  }
  bool window_is_focused() override {
    std::lock_guard<std::mutex> l(mu_);
    return focused;
  }
  std::optional<bool> window_is_visible() override {
    std::lock_guard<std::mutex> l(mu_);
    return visible;
  }
  std::optional<bool> window_is_minimized() override {
    std::lock_guard<std::mutex> l(mu_);
    return minimized;
  }
  void window_set_title(std::string_view t) override { call("title:" + std::string(t)); }
  void window_request_attention(bool on) override { call(on ? "attention" : "attention-off"); }
  void tray_set_menu(const std::vector<app::TrayItem>& items) override {
    std::lock_guard<std::mutex> l(mu_);
    tray = items;
  }
  void tray_set_tooltip(std::string_view tip) override { call("tooltip:" + std::string(tip)); }
  bool tray_available() override { return tray_shown; }
  Status notify(std::string_view title, std::string_view body, bool sound) override {
    call("notify:" + std::string(title) + "|" + std::string(body) + "|" + (sound ? "sound" : "silent"));
    std::lock_guard<std::mutex> l(mu_);
    if (notify_fails) return fail(*notify_fails);
    return {};
  }
  void exit(int code) override {
    std::lock_guard<std::mutex> l(mu_);
    exits.push_back(code);
  }
  void run_on_main(std::function<void()> fn) override { fn(); }

  std::vector<Event> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // The events so far; the record starts empty again.
  std::vector<Event> take() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(events_, {});
  }
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.name);
    return out;
  }
  // Events other than "log".
  std::vector<std::string> signals() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.name != "log") out.push_back(e.name);
    return out;
  }
  // Changes the window's state while a task may be asking for it.
  void set_focused(bool f) {
    std::lock_guard<std::mutex> l(mu_);
    focused = f;
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  void clear() {
    std::lock_guard<std::mutex> l(mu_);
    events_.clear();
    calls_.clear();
    exits.clear();
  }

  bool window = true;
  bool tray_shown = true;  // false: a desktop without a tray host
  // The main window's state as the shell reports it (none: the query fails).
  bool focused = false;
  std::optional<bool> visible = true;
  std::optional<bool> minimized = false;
  bool focus_takes = false;  // true: a focus request gives the window the focus
  std::vector<app::TrayItem> tray;
  std::vector<int> exits;
  std::optional<std::string> notify_fails;  // the notification service's error text

 private:
  void call(std::string what) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace pexil::test
