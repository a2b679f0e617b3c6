// The diagnostics switch, the event queue and the daily connection counters: files of the
// diagnostics folder, each read-modify-write under the diagnostics object's lock.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "diag_internal.hpp"
#include "pexil/base/log.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/fs.hpp"
#include "pexil/base/json.hpp"
#include "pexil/base/text.hpp"

namespace pexil::diag {

namespace stdfs = std::filesystem;

// ---- the switch -------------------------------------------------------------------------

bool diag_enabled() {
  std::error_code ec;
  // On only when the marker is known to be absent: a folder that cannot be looked into
  // counts as off.
  (void)stdfs::symlink_status(app::diag_dir() / "off", ec);
  return ec == std::errc::no_such_file_or_directory;
}

namespace {
// The switch's failures, each with its cause after it; the page tells them by their codes.
constexpr std::string_view kOnFailed = "DIAG_ON|没能开启失败诊断上报";
constexpr std::string_view kOffFailed = "DIAG_OFF|没能关闭失败诊断上报";
constexpr std::string_view kQueueKept = "DIAG_QUEUE|没能关闭失败诊断上报";
}  // namespace

Status Diagnostics::set_enabled(bool on) {
  Status done;
  {
    std::lock_guard<std::mutex> l(files_->mu);
    std::error_code ec;
    const auto dir = app::diag_dir();
    const auto marker = dir / "off";
    if (on) {
      if (!stdfs::remove(marker, ec) && ec && ec != std::errc::no_such_file_or_directory)
        done = fail(Error(std::string(kOnFailed), Error(ec.message())));
    } else if (auto made = fs::create_dirs(dir); !made) {
      done = fail(Error(std::string(kOffFailed), made.error()));
    } else if (auto written = fs::write_atomic(marker, "1"); !written) {
      done = fail(Error(std::string(kOffFailed), written.error()));
    } else if (!stdfs::remove(queue_path(), ec) && ec && ec != std::errc::no_such_file_or_directory) {
      // Off promises that nothing unsent is kept: without that the switch stays on.
      const Error why(std::string(kQueueKept), Error("未发送的内容删不掉", Error(ec.message())));
      std::error_code back;
      stdfs::remove(marker, back);
      done = fail(why);
    }
  }
  if (!done) {
    log::warn("diag", done.error().chain());
    return done;
  }
  log::info("diag", on ? "已开启失败诊断上报" : "已关闭失败诊断上报（并清空未发送的内容）");
  return done;
}

// ---- the queue --------------------------------------------------------------------------

stdfs::path queue_path() { return app::diag_dir() / "queue.jsonl"; }

std::vector<Event> load_queue() {
  std::vector<Event> out;
  auto text = fs::read_file(queue_path());
  if (!text || !text::valid_utf8(*text)) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto e = Event::deserialize(line)) out.push_back(std::move(*e));
  }
  return out;
}

void prune_queue(std::vector<Event>& q) {
  const std::int64_t cutoff = unix_seconds() - kMaxAgeSecs;
  std::erase_if(q, [&](const Event& e) { return e.t < cutoff; });
  if (q.size() > kMaxEvents) q.erase(q.begin(), q.end() - static_cast<std::ptrdiff_t>(kMaxEvents));
  std::vector<std::size_t> sizes;
  sizes.reserve(q.size());
  std::size_t total = 0;
  for (const auto& e : q) {
    sizes.push_back(e.serialize().size() + 1);
    total += sizes.back();
  }
  std::size_t drop = 0;
  while (q.size() - drop >= 2 && total > kMaxBytes) total -= sizes[drop++];
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(drop));
}

Status save_queue(const std::vector<Event>& q) {
  std::error_code ec;
  if (q.empty()) {
    if (!stdfs::remove(queue_path(), ec) && ec && ec != std::errc::no_such_file_or_directory)
      return fail(ec.message());
    return {};
  }
  std::string text;
  for (const auto& e : q) {
    text += e.serialize();
    text += '\n';
  }
  // Replaced whole through a temporary file: a failed write never leaves a torn queue.
  (void)fs::create_dirs(app::diag_dir());
  return fs::write_atomic(queue_path(), text);
}

void append_locked(Event e) {
  auto q = load_queue();
  q.push_back(std::move(e));
  prune_queue(q);
  (void)save_queue(q);
}

void Diagnostics::push_event(Event e) { push_to(*files_, std::move(e)); }

void push_to(FilesState& files, Event e) {
  std::lock_guard<std::mutex> l(files.mu);
  // Read under the lock: a switch-off that ran meanwhile is never undone by a late event.
  if (!diag_enabled()) return;
  append_locked(std::move(e));
}

// ---- daily counters ---------------------------------------------------------------------

namespace {

struct Daily {
  std::string day;
  std::int64_t ok = 0;
  std::int64_t fail = 0;
  std::int64_t drops = 0;
  std::int64_t up_sec = 0;
};

}  // namespace
}  // namespace pexil::diag

PEXIL_JSON_RECORD(pexil::diag::Daily, "Daily", required("day", &pexil::diag::Daily::day),
                  required("ok", &pexil::diag::Daily::ok), required("fail", &pexil::diag::Daily::fail),
                  required("drops", &pexil::diag::Daily::drops), required("up_sec", &pexil::diag::Daily::up_sec));

namespace pexil::diag {

namespace {

std::string local_day() {
  const auto t = std::chrono::system_clock::to_time_t(clock().wall());
  struct tm tmv {};
  if (!::localtime_r(&t, &tmv)) return {};
  return fmt::format("{:04}-{:02}-{:02}", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
}

std::int64_t clamp(std::int64_t v, std::int64_t hi) { return std::clamp<std::int64_t>(v, 0, hi); }

Event daily_event(const Daily& d) {
  auto e = new_event("daily", "DAILY");
  e.timing = {{"ok", clamp(d.ok, 3'600'000)},
              {"fail", clamp(d.fail, 3'600'000)},
              {"drops", clamp(d.drops, 3'600'000)},
              {"up_min", clamp(d.up_sec / 60, 1'440)}};
  return e;
}

std::int64_t plus(std::int64_t v, std::int64_t n) {
  // A corrupt file holding a huge count must not overflow.
  return v > INT64_MAX - n ? INT64_MAX : v + n;
}

}  // namespace

bool Diagnostics::record_daily(DailyCounter which) {
  std::lock_guard<std::mutex> l(files_->mu);
  // Read under the lock: nothing is counted after the user switched off.
  if (!diag_enabled()) return false;
  const auto today = local_day();
  const auto path = app::diag_dir() / "daily.json";
  Daily d;
  if (auto text = fs::read_file(path))
    if (auto r = json::read<Daily>(*text)) d = std::move(*r);
  const Daily on_disk = d;
  if (files_->unwritten.file == path && files_->unwritten.day == d.day) d.up_sec = plus(d.up_sec, files_->unwritten.secs);
  files_->unwritten = {};
  bool queued = false;
  // A stored day that is not today is closed, whichever way the clock moved (a clock set
  // years ahead and back must not stop the statistics until then); without a date the
  // counting goes on into the stored day.
  if (!today.empty() && d.day != today) {
    if (!d.day.empty() && (d.ok != 0 || d.fail != 0 || d.drops != 0 || d.up_sec != 0)) {
      append_locked(daily_event(d));
      queued = true;
    }
    d = Daily{today};
  }
  switch (which) {
    case DailyCounter::Success: d.ok = plus(d.ok, 1); break;
    case DailyCounter::Failure: d.fail = plus(d.fail, 1); break;
    case DailyCounter::Drop: d.drops = plus(d.drops, 1); break;
    case DailyCounter::Up: d.up_sec = plus(d.up_sec, 15); break;
  }
  if (!queued && d.day == on_disk.day && d.ok == on_disk.ok && d.fail == on_disk.fail && d.drops == on_disk.drops &&
      d.up_sec / 60 == on_disk.up_sec / 60) {
    files_->unwritten = {path, d.day, d.up_sec - on_disk.up_sec};
    return false;
  }
  (void)fs::create_dirs(app::diag_dir());
  if (!fs::write_atomic(path, json::dump(json::to_value(d))))
    files_->unwritten = {path, on_disk.day, d.day == on_disk.day ? d.up_sec - on_disk.up_sec : 0};
  return queued;
}

}  // namespace pexil::diag
