// The host screen and the machine's text scale, told to a machine through /pexil/host/screen.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <optional>

#include "pexil/app/logbuf.hpp"
#include "pexil/app/state.hpp"
#include "pexil/app/util.hpp"
#include "pexil/base/text.hpp"
#include "pexil/platform/launch.hpp"
#include "pexil/virtualbox/vboxmanage.hpp"
#include "pexil/vm/lifecycle.hpp"

namespace pexil::commands {

namespace {

struct HostScreen {
  bool valid = false;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
};

constexpr std::string_view kScreenScript =
    "Add-Type -AssemblyName System.Windows.Forms,System.Drawing;"
    "Add-Type -Namespace PexilDpi -Name D -MemberDefinition '[DllImport(\"user32.dll\")] public static extern bool "
    "SetProcessDPIAware();';[PexilDpi.D]::SetProcessDPIAware()|Out-Null;"
    "$b=[System.Windows.Forms.Screen]::PrimaryScreen.Bounds;$g=[System.Drawing.Graphics]::FromHwnd([IntPtr]::Zero);"
    "Write-Output ('{0}x{1}@{2}' -f $b.Width,$b.Height,[math]::Round($g.DpiX/96,2))";

// Any defect in the text gives a HostScreen with valid unset, never a partly filled one.
HostScreen parse_screen(std::string_view out) {
  HostScreen s;
  out = text::trim(out);
  const auto at = out.find('@');
  if (at == std::string_view::npos) return s;
  const auto size = out.substr(0, at);
  const auto x = size.find('x');
  if (x == std::string_view::npos) return s;
  auto w = virtualbox::parse_u32(text::trim(size.substr(0, x)));
  auto h = virtualbox::parse_u32(text::trim(size.substr(x + 1)));
  const std::string scale(text::trim(out.substr(at + 1)));
  char* end = nullptr;
  // strtof needs a terminated string, hence the copy. It leaves `end` at the first character it
  // did not take, so "1.5abc", or text with no number at all, fails the check for the closing
  // zero.
  const float f = scale.empty() ? 0.0f : std::strtof(scale.c_str(), &end);
  if (!w || !h || scale.empty() || !end || *end != '\0') return s;
  if (*w < 1024 || *w > 5120 || *h < 720 || *h > 3200 || f < 1.0f || f > 4.0f) return s;
  return {true, *w, *h, f};
}

// Measured once per process; callers that come later share the answer, valid or not.
rt::Task<HostScreen> measure_host_screen() {
  static std::mutex mu;
  static std::optional<HostScreen> cell;
  {
    // The mutex is released before the script runs, because a std::mutex must not be held across a
    // co_await that may resume on another thread. Two early callers may therefore both measure.
    std::lock_guard<std::mutex> l(mu);
    if (cell) co_return *cell;
  }
  std::string script(kScreenScript);
  auto out = co_await platform::run_powershell(std::move(script), platform::kPsQueryLimit);
  const HostScreen s = out ? parse_screen(*out) : HostScreen{};
  std::lock_guard<std::mutex> l(mu);
  // The first answer stored wins, so callers that measured at the same time still return the same
  // screen.
  if (!cell) cell = s;
  co_return *cell;
}

}  // namespace

// Trailing zeros go, then a bare point: 1.50 becomes "1.5" and 1.00 becomes "1". The point stops
// the trimming, so 10.00 gives "10" and not "1".
std::string screen_value(std::uint32_t width, std::uint32_t height, double scale) {
  auto s = fmt::format("{:.2f}", scale);
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return fmt::format("{}x{}@{}", width, height, s);
}

rt::Task<void> push_host_screen(std::filesystem::path tool, std::string machine, std::string id) {
  constexpr std::array<std::uint16_t, 6> kZooms{75, 100, 125, 150, 175, 200};
  std::uint16_t zoom = 0;
  {
    auto st = load_state();
    // A machine that is not found leaves zoom at 0, which is not in the table and so counts as
    // 100%.
    if (const auto* vm = find_vm(st.vms, id)) zoom = vm->display.vm_zoom;
  }
  const bool known = std::find(kZooms.begin(), kZooms.end(), zoom) != kZooms.end();
  const double factor = known ? zoom / 100.0 : 1.0;
  const auto screen = co_await measure_host_screen();
  if (!screen.valid) {
    // Without a usable measurement the property is deleted, so the machine does not go on using a
    // size from an earlier push.
    std::vector<std::string> args{"guestproperty", "delete", machine, "/pexil/host/screen"};
    auto r = co_await virtualbox::run_vboxmanage(std::move(tool), std::move(args));
    (void)r;
    co_return;
  }
  // The host's scale and the machine's own size multiply: 1.25 at 150% is 1.875, rounded to 1.88.
  // The upper bound turns 4.0 at 200% into 4 instead of 8.
  const double scale = std::round(std::clamp(screen.scale * factor, 0.5, 4.0) * 100.0) / 100.0;
  const auto value = screen_value(screen.width, screen.height, scale);
  std::vector<std::string> args{"guestproperty", "set", machine, "/pexil/host/screen", value};
  auto r = co_await virtualbox::run_vboxmanage(std::move(tool), std::move(args));
  // A failed write is only logged; the caller gets no result to check.
  if (!r) {
    logbuf::warn("vm", "告诉虚拟机宿主屏幕失败（分辨率按 1920×1080）：" + r.error().chain());
    co_return;
  }
  logbuf::info("vm", fmt::format("{}：虚拟机分辨率跟宿主屏幕 {}（字和图标大小 {}%）", machine, value,
                                 static_cast<int>(std::lround(factor * 100))));
}

}  // namespace pexil::commands
