#include "fusion_desktop.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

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
    if (kids) XFree(kids);
    if (XImage* im = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes,
                               ZPixmap)) {
      WindowPixels p;
      p.reparented = parent != root;
      p.width = a.width;
      p.height = a.height;
      p.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
      for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) p.rgb.push_back(static_cast<std::uint32_t>(XGetPixel(im, x, y) & 0xFFFFFF));
      XDestroyImage(im);
      out = std::move(p);
    }
  }
  XCloseDisplay(d);
  return out;
}

Result<PrivateBus> start_private_bus() {
  auto daemon = proc::Child::start({.program = "dbus-daemon", .args = {"--session", "--nofork", "--print-address=1"}},
                                   {.out = proc::Stdio::Pipe});
  if (!daemon) return fail(daemon.error());
  std::string address;
  char ch = 0;
  while (::read(daemon->stdout_fd(), &ch, 1) == 1 && ch != '\n') address += ch;  // ready once it says
  if (address.empty()) return fail("dbus-daemon gave no address");
  return PrivateBus{std::move(*daemon), address};
}

namespace {

constexpr const char* kXml = R"(<node><interface name="org.fcitx.Fcitx.Controller1">
  <method name="State"><arg type="i" direction="out"/></method>
  <method name="Deactivate"/>
</interface></node>)";

}  // namespace

struct FcitxStandIn::Impl {
  std::thread thread;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  mutable std::mutex mu;
  std::condition_variable cv;
  int ready = 0;  // 1 owned, 2 failed
  int state = 0, state_calls = 0, deactivations = 0;

  void serve(const std::string& address) {
    ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Impl::call, nullptr, nullptr, {}};
    if (conn) {
      g_dbus_connection_register_object(conn, "/controller", node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.fcitx.Fcitx5", 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lk(mu);
      ready = conn && !err ? 1 : 2;
    }
    cv.notify_all();
    if (err) g_error_free(err);
    if (conn) g_main_loop_run(loop);
    if (conn) g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop);
    g_main_context_unref(ctx);
  }

  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<Impl*>(self);
    std::lock_guard lk(me->mu);
    if (std::string_view(method) == "State") {
      ++me->state_calls;
      g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", me->state));
    } else {
      ++me->deactivations;
      me->state = 1;
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }
};

FcitxStandIn::FcitxStandIn(const std::string& address) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this, address] { impl_->serve(address); });
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->ready != 0; });
}

FcitxStandIn::~FcitxStandIn() {
  // Queued on the service's own context: it quits the loop even before the loop has begun.
  if (owned())
    g_main_context_invoke(
        impl_->ctx,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        impl_->loop);
  impl_->thread.join();
}

bool FcitxStandIn::owned() const {
  std::lock_guard lk(impl_->mu);
  return impl_->ready == 1;
}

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
