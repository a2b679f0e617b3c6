#include "pexil/vm/display.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "pexil/app/handle.hpp"
#include "pexil/base/log.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/clock.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/screen.hpp"
#include "pexil/platform/windows.hpp"
#include "pexil/virtualbox/hypervisor.hpp"
#include "pexil/vm/guest.hpp"
#include "pexil/vm/vm.hpp"

namespace pexil::vm {
namespace {

using namespace std::chrono_literals;

// Counts a detached display task for as long as it runs.
struct TaskCount {
  // Does not add to the count: whoever spawns the task has done so already, and the destructor
  // takes it off again however the task ends.
  explicit TaskCount(std::atomic<std::size_t>& n) : n_(n) {}
  TaskCount(const TaskCount&) = delete;
  TaskCount& operator=(const TaskCount&) = delete;
  ~TaskCount() { n_.fetch_sub(1); }
  std::atomic<std::size_t>& n_;
};

}  // namespace

HostScreen Display::measure_blocking() {
  // Held through the measurement, so callers arriving together wait for one result instead of
  // measuring twice.
  std::lock_guard<std::mutex> l(screen_mu_);
  if (screen_) return *screen_;
  HostScreen s;
  if (auto m = platform::primary_screen())
    s = checked_host_screen(m->width, m->height, static_cast<float>(m->scale));
  screen_ = s;
  return s;
}

// Up to four tries, 3 s apart. A round without a guest width or a usable window is skipped; the
// first round that has both ends the task, whether or not it had to act.
rt::Task<void> video_mode_rounds(const virtualbox::Hypervisor& vbox, std::string machine) {
  if (!vbox.installed()) co_return;
  for (int round = 0; round < 4; ++round) {
    co_await sleep_for(3s);
    auto guest_width = co_await vbox.guest_width(machine);
    if (!guest_width) continue;
    auto find = [prefix = machine + " "] { return platform::window_system().find_window(prefix); };
    auto win = co_await rt::blocking(std::move(find));
    if (!win || win->minimized || !win->client_width) continue;
    // Small differences are accepted: 1900 against 1920 is 20 and left alone, 1024 against 1920 is
    // 896 and acted on.
    if (std::abs(*win->client_width - *guest_width) > 32) {
      const auto id = win->id;
      if (win->maximized) {
        co_await rt::blocking([id] { platform::window_system().restore(id); });
        co_await sleep_for(400ms);
        co_await rt::blocking([id] { platform::window_system().maximize(id); });
      } else {
        auto rect = co_await rt::blocking([id] { return platform::window_system().window_rect(id); });
        if (rect) {
          // The width goes from 1280 to 1278 and back, so the window ends as it was but has
          // changed size twice.
          const int w = rect->width, h = rect->height;
          co_await rt::blocking([id, w, h] { platform::window_system().resize(id, w - 2, h); });
          co_await sleep_for(400ms);
          co_await rt::blocking([id, w, h] { platform::window_system().resize(id, w, h); });
        }
      }
      log::info("vm", fmt::format("{}：虚拟机宽 {}，和窗口不一样，让 VirtualBox 按窗口重新发一次尺寸", machine,
                                     *guest_width));
    }
    co_return;
  }
}

HostScreen checked_host_screen(std::uint32_t width, std::uint32_t height, float scale) {
  // The limits are inclusive, and the numbers are kept even when they fail, so a caller has to
  // look at valid first. A scale that is not a number fails the comparisons too.
  HostScreen s{false, width, height, scale};
  s.valid = width >= 1024 && width <= 5120 && height >= 720 && height <= 3200 && scale >= 1.0f && scale <= 4.0f;
  return s;
}

rt::Task<HostScreen> Display::measure_host_screen() {
  auto measure = [this] { return measure_blocking(); };
  co_return co_await rt::blocking(std::move(measure));
}

app::Prefs zoom_prefs(const app::State& state, std::string_view id) {
  if (const auto* v = app::find_vm(state.vms, id)) return v->display;
  return app::Prefs{};
}

double zoom_factor(std::uint16_t vm_zoom) {
  static constexpr std::uint16_t kAllowed[] = {75, 100, 125, 150, 175, 200};
  // A zoom outside the list, such as 110, counts as 100%.
  for (auto z : kAllowed)
    if (z == vm_zoom) return vm_zoom / 100.0;
  return 1.0;
}

double guest_scale(double host_scale, std::uint16_t vm_zoom) {
  // A host scale of 1.5 at 125% is 1.875 and becomes 1.88; 3.0 at 200% would be 6 and is held at
  // 4.
  const double v = std::clamp(host_scale * zoom_factor(vm_zoom), 0.5, 4.0);
  return std::round(v * 100.0) / 100.0;
}

std::string screen_value(std::uint32_t width, std::uint32_t height, double scale) {
  // "1.50" is shortened to "1.5" and "2.00" to "2".
  auto s = fmt::format("{:.2f}", scale);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return fmt::format("{}x{}@{}", width, height, s);
}

rt::Task<void> Display::push_host_screen(std::string machine, app::Prefs prefs) {
  const double zoom = zoom_factor(prefs.vm_zoom);
  const auto screen = co_await measure_host_screen();
  if (screen.valid) {
    const auto value = screen_value(screen.width, screen.height, guest_scale(screen.scale, prefs.vm_zoom));
    auto m = machine;
    std::string key(vm::key::kHostScreen), v = value;
    auto r = co_await vm::set_property(vbox_, std::move(m), std::move(key), std::move(v));
    if (!r)
      log::warn("vm", "告诉虚拟机宿主屏幕失败（分辨率按 1920×1080）：" + r.error().chain());
    else
      log::info("vm", fmt::format("{}：虚拟机分辨率跟宿主屏幕 {}（字和图标大小 {}%）", machine, value,
                                     static_cast<long>(std::round(zoom * 100))));
  } else {
    // Without a usable measurement the property is removed, so the guest does not go by a value
    // from an earlier start.
    std::string key(vm::key::kHostScreen);
    auto ignored = co_await vbox_.unset_guest_property(std::move(machine), std::move(key));
    (void)ignored;
  }
}

rt::Task<bool> display_fit(const virtualbox::Hypervisor& vbox, std::string machine) {
  std::string key = "PEXIL/DisplayFit";
  auto value = co_await vbox.extra_data(std::move(machine), std::move(key));
  // Only a stored "0" turns fitting off; a value that is missing or cannot be read leaves it on.
  co_return !(value && *value == "0");
}

bool caps_contains(std::string_view list, std::string_view token) {
  for (;;) {
    auto comma = list.find(',');
    // Whole entries are compared, not parts: in "a, bc" the token "bc" is found and "b" is not.
    if (text::trim(list.substr(0, comma)) == token) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

rt::Task<bool> guest_caps(const virtualbox::Hypervisor& vbox, std::string machine, std::string token) {
  std::string name = "caps";
  auto caps = co_await vm::read_guest_status(vbox, std::move(machine), std::move(name));
  co_return !caps.empty() && caps_contains(caps, token);
}

std::vector<std::int32_t> parse_int_list(std::string_view text, char separator) {
  std::vector<std::int32_t> out;
  for (;;) {
    auto at = text.find(separator);
    // Entries that do not parse are dropped and the rest move up, "1,x,3" giving {1, 3}, so a
    // caller should check the size before relying on positions.
    if (auto v = text::parse_i32(text::trim(text.substr(0, at)))) out.push_back(*v);
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

std::string window_position(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
  // A 16:9 window within 80% of the area, centred. 1920x1080 at 0,0 gives "192,108,1536,864,max".
  // For 3440x1440 the height 1548 exceeds 1152, so the height leads: "696,144,2048,1152". The
  // 64-bit sums keep w * 8 from overflowing.
  std::int64_t width = (std::int64_t{w} * 8) / 10;
  std::int64_t height = (width * 9) / 16;
  if (height > (std::int64_t{h} * 8) / 10) {
    height = (std::int64_t{h} * 8) / 10;
    width = (height * 16) / 9;
  }
  const std::int64_t left = x + (w - width) / 2;
  const std::int64_t top = y + (h - height) / 2;
  return fmt::format("{},{},{},{}{}", left, top, width, height, h < 1200 ? ",max" : "");
}

void Display::watch_video_mode(std::string machine) {
  tasks_.fetch_add(1);
  // Captures nothing on purpose: parameters are copied into the coroutine's frame, while captures
  // would die with this lambda when the function returns. tasks_ and vbox_ are passed as pointers
  // and must outlive the task.
  auto task = [](std::atomic<std::size_t>* n, const virtualbox::Hypervisor* vbox, std::string m) -> rt::Task<void> {
    TaskCount counted(*n);
    co_await video_mode_rounds(*vbox, std::move(m));
  };
  rt::spawn(task(&tasks_, &vbox_, std::move(machine)));
}

bool main_window_in_front(app::AppHandle* app) {
  if (!app || !app->has_main_window()) return false;
  return app->window_is_visible() == true && app->window_is_minimized() == false && app->window_is_focused();
}

// Watches for about 8 s (40 rounds of 200 ms) and gives the focus back at most twice. It stops
// once the window is gone, minimised or hidden, so it does not fight the user.
rt::Task<void> window_refocus_task(app::AppHandle* app) {
  int given = 0;
  for (int round = 0; round < 40; ++round) {
    co_await sleep_for(200ms);
    if (!app || !app->has_main_window()) co_return;
    if (app->window_is_minimized() == true) co_return;
    if (app->window_is_visible() != true) co_return;
    if (app->window_is_focused()) continue;
    app->window_focus();
    if (++given >= 2) co_return;
  }
}

void Display::spawn_window_refocus(app::AppHandle* app) {
  tasks_.fetch_add(1);
  auto task = [](std::atomic<std::size_t>* n, app::AppHandle* a) -> rt::Task<void> {
    TaskCount counted(*n);
    co_await window_refocus_task(a);
  };
  rt::spawn(task(&tasks_, app));
}

}  // namespace pexil::vm
