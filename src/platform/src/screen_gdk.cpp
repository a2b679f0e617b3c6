#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>

#include "pexil/platform/screen.hpp"

namespace pexil::platform {
namespace {

std::mutex g_mu;
ScreenProbe g_probe;

// Runs on the thread of the GTK main loop.
std::optional<ScreenInfo> measure_on_main() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* mon = gdk_display_get_primary_monitor(display);
  if (!mon && gdk_display_get_n_monitors(display) > 0) mon = gdk_display_get_monitor(display, 0);
  if (!mon) return std::nullopt;
  GdkRectangle geo{};
  gdk_monitor_get_geometry(mon, &geo);
  const int factor = std::max(1, gdk_monitor_get_scale_factor(mon));
  // The font resolution is per logical pixel; the text scale counts both.
  double dpi = 96.0;
  if (GdkScreen* screen = gdk_display_get_default_screen(display)) {
    const double r = gdk_screen_get_resolution(screen);
    if (r > 0) dpi = r;
  }
  if (geo.width <= 0 || geo.height <= 0) return std::nullopt;
  ScreenInfo s;
  s.width = static_cast<std::uint32_t>(geo.width) * static_cast<std::uint32_t>(factor);
  s.height = static_cast<std::uint32_t>(geo.height) * static_cast<std::uint32_t>(factor);
  s.scale = std::round(factor * dpi / 96.0 * 100.0) / 100.0;
  GdkRectangle area{};
  gdk_monitor_get_workarea(mon, &area);
  if (area.width > 0 && area.height > 0) {
    s.area_x = area.x * factor;
    s.area_y = area.y * factor;
    s.area_width = area.width * factor;
    s.area_height = area.height * factor;
  }
  return s;
}

std::optional<ScreenInfo> gdk_probe() {
  // GDK belongs to the thread that runs the default main context (the desktop shell's GTK
  // loop). When no one runs it, there is no display to measure.
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_acquire(ctx)) {
    g_main_context_release(ctx);
    return std::nullopt;
  }
  auto done = std::make_shared<std::promise<std::optional<ScreenInfo>>>();
  auto answer = done->get_future();
  auto* job = new std::shared_ptr<std::promise<std::optional<ScreenInfo>>>(done);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto& d = *static_cast<std::shared_ptr<std::promise<std::optional<ScreenInfo>>>*>(p);
        d->set_value(measure_on_main());
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<std::shared_ptr<std::promise<std::optional<ScreenInfo>>>*>(p); });
  // A busy or ending main loop must not hold up the caller for long.
  if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return std::nullopt;
  return answer.get();
}

}  // namespace

std::optional<ScreenInfo> primary_screen() {
  ScreenProbe probe;
  {
    std::lock_guard<std::mutex> l(g_mu);
    probe = g_probe;
  }
  return probe ? probe() : gdk_probe();
}

void set_screen_probe(ScreenProbe probe) {
  std::lock_guard<std::mutex> l(g_mu);
  g_probe = std::move(probe);
}

}  // namespace pexil::platform
