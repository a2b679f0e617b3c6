// The pieces of the setup step (lib::Root::setup runs it): log rotation, the window fit and
// the poll tick.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "pexil/lib/lib.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"

namespace pexil::lib {

bool open_log() {
  if (auto usable = app::data_dir_usable(); !usable) {
    std::fprintf(stderr, "%s\n", usable.error().chain().c_str());
    return false;
  }
  log::set_file(app::data_dir() / "logs" / "pexil.log");
  return true;
}

void rotate_log_at_start() {
  (void)fs::create_dirs(log::file().parent_path());
  (void)log::open_report_descriptor();  // the fault report's line now has a file
  log::rotate_if_large();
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

}  // namespace pexil::lib
