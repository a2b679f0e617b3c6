/*
 * Lists the viewable top-level windows of an X display and finds the one in the foreground.
 * TopWindows::open connects to the display named by DISPLAY and hands the connection to an
 * XTopWindows, which keeps it for its whole life and closes it when destroyed. Both queries first
 * read properties that a window manager keeps on the root window, and fall back to core X requests
 * when these are empty.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "pexil/platform/top_windows.hpp"
#include "x11_private.hpp"

namespace pexil::platform {
namespace {

class XTopWindows final : public TopWindows {
 public:
  explicit XTopWindows(Display* d) : d_(d) {}
  ~XTopWindows() override { x11::close(d_); }

  std::vector<ShownWindow> shown() override {
    std::vector<ShownWindow> out;
    for (Window w : tops()) {
      XWindowAttributes a{};
      // The error handler that x11::open installs swallows X errors on this connection, so a
      // window destroyed since the listing shows up here as a zero return and is skipped.
      if (!XGetWindowAttributes(d_, w, &a) || a.map_state != IsViewable) continue;
      out.push_back(describe(w));
    }
    return out;
  }

  std::optional<ShownWindow> foreground() override {
    auto active = list(DefaultRootWindow(d_), atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    // The property may be missing or hold 0 when no window is active; both cases go on to the
    // input focus.
    Window w = active.empty() ? 0 : active.front();
    if (!w) {
      int revert = 0;
      XGetInputFocus(d_, &w, &revert);
      if (w == PointerRoot || w == None) return std::nullopt;
      // Focus can sit on a nested child, so climb to the window directly below the root.
      w = top_of(w);
    }
    if (!w) return std::nullopt;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d_, w, &a)) return std::nullopt;
    return describe(w);
  }

 private:
  Display* d_;

  Atom atom(const char* n) { return XInternAtom(d_, n, False); }

  std::vector<unsigned long> list(Window w, Atom prop, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    if (XGetWindowProperty(d_, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success && data &&
        format == 32) {
      // Xlib hands over format 32 items as longs, even where a long has 64 bits.
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
  }

  // A window manager's managed list; without one, the root's children.
  std::vector<Window> tops() {
    auto managed = list(DefaultRootWindow(d_), atom("_NET_CLIENT_LIST"), XA_WINDOW);
    std::vector<Window> out(managed.begin(), managed.end());
    if (!out.empty()) return out;
    Window r = 0, p = 0, *kids = nullptr;
    unsigned n = 0;
    if (XQueryTree(d_, DefaultRootWindow(d_), &r, &p, &kids, &n) && kids) {
      out.assign(kids, kids + n);
      XFree(kids);
    }
    return out;
  }

  Window top_of(Window w) {
    for (;;) {
      Window r = 0, p = 0, *kids = nullptr;
      unsigned n = 0;
      // A window that vanishes during the climb ends it with 0, which foreground turns into no
      // answer.
      if (!XQueryTree(d_, w, &r, &p, &kids, &n)) return 0;
      if (kids) XFree(kids);
      if (p == r || p == 0) return w;
      w = p;
    }
  }

  std::string title(Window w) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(d_, w, atom("_NET_WM_NAME"), 0, 512, False, atom("UTF8_STRING"), &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), n);
    if (data) XFree(data);
    // Clients that set no UTF-8 title may still have the older WM_NAME.
    if (out.empty()) {
      char* name = nullptr;
      if (XFetchName(d_, w, &name) && name) {
        out = name;
        XFree(name);
      }
    }
    return out;
  }

  ShownWindow describe(Window w) {
    ShownWindow s;
    s.id = w;
    s.title = title(w);
    auto pid = list(w, atom("_NET_WM_PID"), XA_CARDINAL);
    if (!pid.empty()) s.pid = static_cast<std::uint32_t>(pid.front());
    return s;
  }
};

}  // namespace

std::unique_ptr<TopWindows> TopWindows::open() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return nullptr;
  Display* d = x11::open(name);
  if (!d) return nullptr;
  return std::make_unique<XTopWindows>(d);
}

}  // namespace pexil::platform
