// The setup step: log connection and rotation, the start line, the main window, the tray,
// and the start of every subsystem (the self-update's bookkeeping first).
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "pexil/app/app_state.hpp"
#include "pexil/lib/lib.hpp"
#include "pexil/lib/subsystems.hpp"
#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"

namespace pexil::lib {

void rotate_log_at_start() {
  (void)fs::create_dirs(logbuf::log_file_path().parent_path());
  (void)logbuf::open_report_descriptor();  // the fault report's line now has a file
  logbuf::rotate_if_large();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fit_inner_size(const FitInput& in) {
  const std::uint32_t limit_w = static_cast<std::uint32_t>(std::uint64_t{in.work_w} * 95 / 100);
  const std::uint32_t limit_h = static_cast<std::uint32_t>(std::uint64_t{in.work_h} * 95 / 100);
  const std::uint32_t over_w = in.outer_w > limit_w ? in.outer_w - limit_w : 0;
  const std::uint32_t over_h = in.outer_h > limit_h ? in.outer_h - limit_h : 0;
  if (over_w == 0 && over_h == 0) return std::nullopt;
  auto scaled = [&](std::uint32_t v) -> std::uint32_t {
    double x = std::trunc(v * in.scale);
    if (!(x > 0)) return 0;
    if (x >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(x);
  };
  const std::uint32_t min_w = scaled(kMinWidth);
  const std::uint32_t min_h = scaled(kMinHeight);
  std::uint32_t new_w = in.inner_w > over_w ? in.inner_w - over_w : 0;
  std::uint32_t new_h = in.inner_h > over_h ? in.inner_h - over_h : 0;
  return std::make_pair(std::max(new_w, min_w), std::max(new_h, min_h));
}

rt::Task<void> poll_tick_task(app::AppHandle* app) {
  // An interval: the first tick is at once and emits nothing; then one every 600 s.
  auto next = clock().now();
  for (;;) {
    next += kPollInterval;
    auto now = clock().now();
    if (next > now) co_await sleep_for(next - now);
    app->emit("poll-tick", json::Value(nullptr));
  }
}

void setup(app::AppHandle& app, AppState& state, const SetupHooks& hooks) {
  // 1. Every log entry from here on also reaches the page.
  logbuf::set_app_handle(&app);
  // The data folder holds accounts and route secrets: this user's only.
  (void)fs::make_private_dir(commands::data_dir());
  // 2, 3.
  rotate_log_at_start();
  logbuf::info("app", fmt::format("{} {} 已启动", kProductName, kVersion));
  // 4. Main window.
  if (app.has_main_window()) {
    app.window_set_title(kProductName);
    if (hooks.fit_main_window) hooks.fit_main_window();
    if (std::ranges::find(hooks.args, "--after-update") != hooks.args.end()) app.window_minimize();
  }
  // 5. Tray (the shell logs a failure to create the icon).
  app.tray_set_menu(build_tray_menu({}));
  app.tray_set_tooltip(tray_tooltip(0));
  // 6, 7. Each subsystem's start in list order, the self-update's bookkeeping first; the
  // background work they begin is not awaited.
  rt::start();
  for (const auto& s : subsystems())
    if (s.start) s.start(app, state);
  rt::spawn(poll_tick_task(&app));
}

}  // namespace pexil::lib
