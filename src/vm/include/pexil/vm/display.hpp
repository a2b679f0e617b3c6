#pragma once
// How a machine is shown on the host: the host screen told to the guest, the machine's
// display mode (fit-window or scaling), the default window position, and two short tasks
// started with a machine: the video-mode watcher and the main window's refocus.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pexil/app/fwd.hpp"
#include "pexil/app/state.hpp"
#include "pexil/base/runtime.hpp"

namespace pexil::virtualbox {
class Hypervisor;
}

namespace pexil::vm {

namespace stdfs = std::filesystem;

struct HostScreen {
  bool valid = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale = 0;  // text scale, 1.0 at 96 DPI
};

// A measurement checked against 1024..5120 by 720..3200 pixels at a scale of 1.0 to 4.0.
HostScreen checked_host_screen(std::uint32_t width, std::uint32_t height, float scale);
// The machine's display record (all zero when the machine or its record is missing).
app::Prefs zoom_prefs(const app::State& state, std::string_view id);
// The stored zoom as a factor: 0.75 ... 2.0 for the allowed percentages, else 1.0.
double zoom_factor(std::uint16_t vm_zoom);
// Host scale × zoom, held to 0.5 ... 4.0, rounded half away from zero to two decimals.
double guest_scale(double host_scale, std::uint16_t vm_zoom);
// "{w}x{h}@{scale}" with the scale's trailing zeros (and point) dropped.
std::string screen_value(std::uint32_t width, std::uint32_t height, double scale);
// (Measuring the host screen and telling the guest: vm::Display.)

// PEXIL/DisplayFit: false only for a stored "0".
rt::Task<bool> display_fit(const virtualbox::Hypervisor& vbox, std::string machine);
// The comma-separated list has a piece that is `token` once trimmed.
bool caps_contains(std::string_view list, std::string_view token);
// /pexil/status/caps contains `token`; false when there is no value.
rt::Task<bool> guest_caps(const virtualbox::Hypervisor& vbox, std::string machine, std::string token);

// Pieces that parse as signed 32-bit integers, trimmed, in order; the others are skipped.
std::vector<std::int32_t> parse_int_list(std::string_view text, char separator);
// The machine window's default rectangle in a work area: 80 % of its width at 16:9 (or of
// its height when that is the smaller limit), centred; ",max" under 1200 pixels high.
std::string window_position(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

// The watcher that makes VirtualBox resend the window size when the guest's width differs
// from the window's (at most 4 rounds, 3 s apart); Display::watch_video_mode starts it.
rt::Task<void> video_mode_rounds(const virtualbox::Hypervisor& vbox, std::string machine);

// The main window exists, is shown, not minimised and has the focus (a failed query is no).
bool main_window_in_front(app::AppHandle* app);
// Puts the main window back in front when a newly opened machine window took the focus
// (at most 40 rounds, 200 ms apart; gives the focus at most twice).
// Display::spawn_window_refocus starts it.
rt::Task<void> window_refocus_task(app::AppHandle* app);

}  // namespace pexil::vm
