/*
 * Finds, measures, resizes and maximizes top-level windows of an X display. Each X11Windows method
 * takes g_x_mu, opens a Conn to the display named by DISPLAY and works through it; without a
 * display it returns nothing or does nothing. Maximized state is changed by asking the window
 * manager through a message to the root window, not by setting it directly. window_system hands
 * out this implementation unless set_window_system has put another in its place.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "pexil/platform/windows.hpp"
#include "x11_private.hpp"

namespace pexil::platform {
namespace {

// One private connection per call, one call at a time: nothing is shared with GTK's.
std::mutex g_x_mu;

// Owns the connection for one call and is not copyable, as a copy would close it twice. d stays
// null when DISPLAY is unset or empty or the server cannot be reached, so callers test it before
// using atom or any Xlib call.
struct Conn {
  Display* d = nullptr;
  Conn() {
    const char* name = std::getenv("DISPLAY");
    if (name && *name) d = x11::open(name);
  }
  ~Conn() {
    x11::close(d);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Atom atom(const char* n) const { return XInternAtom(d, n, False); }
};

// A window property as a list of 32-bit items (held in longs by Xlib).
std::vector<unsigned long> prop_list(const Conn& c, Window w, Atom prop, Atom type) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // A missing property, another type or another item size gives an empty list; at most 4096 items
  // are read.
  if (XGetWindowProperty(c.d, w, prop, 0, 4096, False, type, &actual, &format, &n, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + n);
  }
  if (data) XFree(data);
  return out;
}

std::string title_of(const Conn& c, Window w) {
  Atom actual = None;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // At most 512 characters are looked at, as on the system the code was written for.
  if (XGetWindowProperty(c.d, w, c.atom("_NET_WM_NAME"), 0, 512, False, c.atom("UTF8_STRING"), &actual, &format, &n,
                         &after, &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  if (out.empty()) {
    char* name = nullptr;
    if (XFetchName(c.d, w, &name) && name) {
      out = name;
      XFree(name);
    }
  }
  return out;
}

// The window manager's list of managed windows; without a window manager, the root's children.
std::vector<unsigned long> top_windows(const Conn& c) {
  const Window root = DefaultRootWindow(c.d);
  auto list = prop_list(c, root, c.atom("_NET_CLIENT_LIST"), XA_WINDOW);
  // An empty list is treated like a missing one.
  if (!list.empty()) return list;
  Window root_back = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(c.d, root, &root_back, &parent, &children, &n) && children) {
    list.assign(children, children + n);
    XFree(children);
  }
  return list;
}

void send_state(const Conn& c, Window w, bool add) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = c.atom("_NET_WM_STATE");
  ev.xclient.format = 32;
  // In this message 1 adds a state and 0 removes it. The next two items name the states, so both
  // directions change together, and the 1 in the last item marks the sender as a normal
  // application.
  ev.xclient.data.l[0] = add ? 1 : 0;
  ev.xclient.data.l[1] = static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_VERT"));
  ev.xclient.data.l[2] = static_cast<long>(c.atom("_NET_WM_STATE_MAXIMIZED_HORZ"));
  ev.xclient.data.l[3] = 1;
  // These masks address the client that manages the root's children, which is the window manager.
  // Without one the message has no effect.
  XSendEvent(c.d, DefaultRootWindow(c.d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(c.d);
}

class X11Windows final : public WindowSystem {
 public:
  std::optional<TopWindow> find_window(std::string_view prefix) override {
    // Declared before the connection, so it is released only after the connection has closed.
    std::lock_guard<std::mutex> l(g_x_mu);
    Conn c;
    if (!c.d) return std::nullopt;
    // Looked up once before the loop, since an atom lookup can cost a round trip to the server.
    const Atom state_atom = c.atom("_NET_WM_STATE");
    const Atom hidden = c.atom("_NET_WM_STATE_HIDDEN");
    const Atom max_v = c.atom("_NET_WM_STATE_MAXIMIZED_VERT");
    const Atom max_h = c.atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    for (unsigned long id : top_windows(c)) {
      const Window w = id;
      // The first match in list order that passes the tests below wins, and an empty prefix
      // matches any title.
      if (!title_of(c, w).starts_with(prefix)) continue;
      XWindowAttributes attr{};
      // A failed query does not rule the window out; its client_width then keeps the default.
      const bool have_attr = XGetWindowAttributes(c.d, w, &attr) != 0;
      const auto states = prop_list(c, w, state_atom, XA_ATOM);
      auto has = [&](Atom a) {
        for (auto s : states)
          if (s == a) return true;
        return false;
      };
      TopWindow t;
      t.id = w;
      t.minimized = has(hidden);
      // A window that is neither shown nor iconified (withdrawn) does not count.
      if (have_attr && attr.map_state != IsViewable && !t.minimized) continue;
      // A window maximized in one direction only does not count.
      t.maximized = has(max_v) && has(max_h);
      if (have_attr) t.client_width = attr.width;
      return t;
    }
    return std::nullopt;
  }
  void restore(std::uint64_t id) override {
    std::lock_guard<std::mutex> l(g_x_mu);
    Conn c;
    if (c.d) send_state(c, static_cast<Window>(id), false);
  }
  void maximize(std::uint64_t id) override {
    std::lock_guard<std::mutex> l(g_x_mu);
    Conn c;
    if (c.d) send_state(c, static_cast<Window>(id), true);
  }
  std::optional<WindowRect> window_rect(std::uint64_t id) override {
    std::lock_guard<std::mutex> l(g_x_mu);
    Conn c;
    if (!c.d) return std::nullopt;
    XWindowAttributes attr{};
    if (!XGetWindowAttributes(c.d, static_cast<Window>(id), &attr)) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    // The position in attr is relative to the parent, which may be a window manager's frame, so
    // the window's own origin is translated to root coordinates instead.
    XTranslateCoordinates(c.d, static_cast<Window>(id), DefaultRootWindow(c.d), 0, 0, &x, &y, &child);
    return WindowRect{x, y, attr.width, attr.height};
  }
  void resize(std::uint64_t id, int width, int height) override {
    // X rejects a zero size, and a negative one would turn into a huge number in the unsigned
    // casts below.
    if (width < 1 || height < 1) return;
    std::lock_guard<std::mutex> l(g_x_mu);
    Conn c;
    if (!c.d) return;
    // A window manager may intercept this request and settle on another size.
    XResizeWindow(c.d, static_cast<Window>(id), static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(c.d);
  }
};

// Guards only the pointer below. The reference from window_system is used after the lock is
// released, so a replacement must outlive its users.
std::mutex g_window_mu;
WindowSystem* g_window_override = nullptr;

}  // namespace

WindowSystem& window_system() {
  static X11Windows system;
  std::lock_guard<std::mutex> l(g_window_mu);
  return g_window_override ? *g_window_override : system;
}

// Null brings the X11 implementation back. The object stays the caller's; nothing here deletes it.
void set_window_system(WindowSystem* ws) {
  std::lock_guard<std::mutex> l(g_window_mu);
  g_window_override = ws;
}

}  // namespace pexil::platform
