#include "fusion_desktop.hpp"

#include <gio/gio.h>

#include <mutex>

#include "support/bus_stand_in.hpp"
// After GLib's: Xlib's macros (Status, Bool, None) would reach its headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pexil::test {

std::optional<WindowPixels> grab_window(const std::string& display, std::uint64_t id) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return std::nullopt;
  const auto w = static_cast<Window>(id);
  std::optional<WindowPixels> out;
  XWindowAttributes a{};
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (XGetWindowAttributes(d, w, &a) && XQueryTree(d, w, &root, &parent, &kids, &n)) {
    // The child list comes along with the parent and is ours to free.
    if (kids) XFree(kids);
    if (XImage* im = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                               ZPixmap)) {
      WindowPixels p;
      p.reparented = parent != root;
      p.width = a.width;
      p.height = a.height;
      p.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
      // Row by row, the order at() counts on: in a window 3 wide, (1, 2) is entry 2 * 3 + 1 = 7.
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) p.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(im, x, y) & 0xFFFFFF));
      XDestroyImage(im);
      out = std::move(p);
    }
  }
  XCloseDisplay(d);
  return out;
}

namespace {

constexpr const char* kXml = R"(<node><interface name="org.fcitx.Fcitx.Controller1">
  <method name="State"><arg type="i" direction="out"/></method>
  <method name="Deactivate"/>
</interface></node>)";

}  // namespace

struct FcitxStandIn::Impl {
  mutable std::mutex mu;
  int state = 0, state_calls = 0, deactivations = 0;
  // Last, so it is built after the mutex and counts its callback uses and is destroyed before
  // them.
  BusStandIn bus;

  explicit Impl(const std::string& address)
      : bus(address, "org.fcitx.Fcitx5", "/controller", kXml, [this](const std::string& m, GVariant*) {
          std::lock_guard lk(mu);
          if (m == "State") {
            ++state_calls;
            return g_variant_new("(i)", state);
          }
          ++deactivations;
          state = 1;
          // The cast gives both returns one type, which the lambda's deduced return type needs.
          return static_cast<GVariant*>(nullptr);
        }) {}
};

FcitxStandIn::FcitxStandIn(const std::string& address) : impl_(std::make_unique<Impl>(address)) {}
FcitxStandIn::~FcitxStandIn() = default;

bool FcitxStandIn::owned() const { return impl_->bus.owned(); }

void FcitxStandIn::set_state(int s) {
  std::lock_guard lk(impl_->mu);
  impl_->state = s;
}

int FcitxStandIn::state_calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state_calls;
}

int FcitxStandIn::deactivations() const {
  std::lock_guard lk(impl_->mu);
  return impl_->deactivations;
}

}  // namespace pexil::test
