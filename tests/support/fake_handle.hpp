/*
 * Stands in for the desktop shell so application code can run with no windows, tray or
 * notification service. Requests that act are recorded as strings, events, exit codes or the
 * latest tray menu, while queries are answered from public fields a test sets beforehand. External
 * pages are kept by label with their hooks, which fire when the test plays the page or when a
 * window is closed or replaced. One mutex covers the records, and page hooks run only after it is
 * released, so a hook may call back into the handle.
 */
#pragma once
// An application handle that records what the application asks of its shell.
#include <map>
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
    // Must come before the lock below: call() takes the same non-recursive mutex. The request is
    // recorded even when focus_takes is false and the focus stays as it was.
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
    // Only the latest menu is kept, and no entry is added to calls().
    std::lock_guard<std::mutex> l(mu_);
    tray = items;
  }
  void tray_set_tooltip(std::string_view tip) override { call("tooltip:" + std::string(tip)); }
  bool tray_available() override { return tray_shown; }
  Status notify(std::string_view title, std::string_view body, bool sound) override {
    // Recorded before the failure check, so a failed notification shows in calls() too, e.g.
    // "notify:Hi|There|silent".
    call("notify:" + std::string(title) + "|" + std::string(body) + "|" + (sound ? "sound" : "silent"));
    std::lock_guard<std::mutex> l(mu_);
    if (notify_fails) return fail(*notify_fails);
    return {};
  }
  void exit(int code) override {
    // Returns to the caller, unlike a real exit, so the code after the request still runs.
    std::lock_guard<std::mutex> l(mu_);
    exits.push_back(code);
  }
  // Runs inline on the calling thread, finishing before this returns; nothing is queued.
  void run_on_main(std::function<void()> fn) override { fn(); }

  // External page windows: kept with their hooks, which a test calls as the page would.
  Status open_external(app::ExternalPage page) override {
    std::optional<app::ExternalPage> old;
    {
      std::lock_guard<std::mutex> l(mu_);
      // A refused open leaves `opened` and any window already under this label untouched.
      if (open_fails) return fail(*open_fails);
      opened.push_back(page.url);
      if (auto it = external_.find(page.label); it != external_.end()) old = std::move(it->second);
      // Copied so the key doesn't refer into the page that is being moved from.
      auto label = page.label;
      external_.insert_or_assign(std::move(label), std::move(page));
    }
    // By now the new page holds the label, so has_window() is true inside the old page's hook.
    if (old && old->on_destroyed) old->on_destroyed();
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard<std::mutex> l(mu_);
    return external_.contains(std::string(label));
  }
  Status close_window(std::string_view label) override {
    std::optional<app::ExternalPage> page;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = external_.find(std::string(label));
      // Closing an unknown label succeeds and fires no hook.
      if (it == external_.end()) return {};
      page = std::move(it->second);
      // Erased before the hook runs, so a nested close of the same label finds nothing and can't
      // fire it twice.
      external_.erase(it);
    }
    if (page->on_destroyed) page->on_destroyed();
    return {};
  }
  // The window's page navigates (true: blocked) or reports a load.
  bool navigate(const std::string& label, const std::string& url) {
    // The hook is copied out, so it stays valid even if it closes its own window. An unknown label
    // or an unset hook gives false, the same as a navigation let through.
    std::function<bool(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = external_.find(label);
      if (it == external_.end()) return false;
      fn = it->second.on_navigate;
    }
    return fn && fn(url);
  }
  void page_loaded(const std::string& label, const std::string& url) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = external_.find(label);
      if (it == external_.end()) return;
      fn = it->second.on_load;
    }
    if (fn) fn(url);
  }
  void load_failed(const std::string& label, const std::string& why) {
    std::function<void(const std::string&)> fn;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = external_.find(label);
      if (it == external_.end()) return;
      // The window stays registered after a failed load; only closing it removes it.
      fn = it->second.on_load_failed;
    }
    if (fn) fn(why);
  }
  std::optional<app::ExternalPage> external(const std::string& label) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = external_.find(label);
    if (it == external_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> open_fails;
  std::vector<std::string> opened;

  std::vector<Event> events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }
  // The events so far; the record starts empty again.
  std::vector<Event> take() {
    std::lock_guard<std::mutex> l(mu_);
    // Read and reset under one lock, so an event emitted from another thread lands in this batch
    // or the next, never in neither.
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
    // Leaves the tray menu, `opened`, the external windows and the settable state as they are.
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
    // Takes the lock itself, so a caller must not already hold it.
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(std::move(what));
  }
  std::mutex mu_;
  std::map<std::string, app::ExternalPage> external_;
  std::vector<Event> events_;
  std::vector<std::string> calls_;
};

}  // namespace pexil::test
