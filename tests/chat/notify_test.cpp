// Desktop notifications through the desktop's notification service: a private session bus
// (dbus-daemon) and a stand-in service on it that writes down what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pexil/base/process.hpp"
#include "pexil/platform/notify.hpp"

namespace {

constexpr const char* kXml = R"(<node><interface name="org.freedesktop.Notifications">
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>)";

struct Shown {
  std::string app, title, body, sound_name;
  bool suppress_sound = false;
};

// org.freedesktop.Notifications on the bus at `address`, served on a thread of its own.
class NotificationService {
 public:
  explicit NotificationService(const std::string& address) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != 0; });
  }
  ~NotificationService() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() {
    std::lock_guard lk(mu_);
    return state_ == 1;
  }
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* ctx = g_main_context_new();
    g_main_context_push_thread_default(ctx);
    loop_ = g_main_loop_new(ctx, FALSE);
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&NotificationService::call, nullptr, nullptr, {}};
    if (conn) {
      g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
      if (r) g_variant_unref(r);
    }
    {
      std::lock_guard lk(mu_);
      state_ = conn && !err ? 1 : 2;
    }
    cv_.notify_all();
    if (err) g_error_free(err);
    if (conn) g_main_loop_run(loop_);
    if (conn) g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx);
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    auto* me = static_cast<NotificationService*>(self);
    std::string m = method;
    if (m == "GetServerInformation") {
      g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "stand-in", "pexil-test", "1.0", "1.2"));
    } else if (m == "GetCapabilities") {
      g_dbus_method_invocation_return_value(inv, g_variant_new_parsed("(['body', 'sound'],)"));
    } else if (m == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
      guint32 replaces = 0;
      gint32 timeout = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
      Shown s{app, title, body, "", false};
      const gchar* sound = nullptr;
      if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound_name = sound;
      gboolean quiet = FALSE;
      if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) s.suppress_sound = quiet;
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lk(me->mu_);
        me->shown_.push_back(std::move(s));
      }
      g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 1u));
    } else {
      g_dbus_method_invocation_return_value(inv, nullptr);
    }
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1: the name is ours, 2: failed
  std::vector<Shown> shown_;
};

TEST(Notifications, ShownByTheDesktopsServiceWithOrWithoutSoundElseItsError) {
  // A private session bus for this test program.
  pexil::proc::Spec bus{"dbus-daemon"};
  bus.args = {"--session", "--nofork", "--print-address=1"};
  auto daemon = pexil::proc::Child::start(bus, {.out = pexil::proc::Stdio::Pipe});
  ASSERT_TRUE(daemon) << daemon.error().chain();
  int out = daemon->release_stdout();
  std::string address;
  for (char c; ::read(out, &c, 1) == 1 && c != '\n';) address += c;
  ::close(out);
  ASSERT_FALSE(address.empty());
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // Nobody serves notifications: the bus says so, and that is the error.
  auto none = pexil::platform::show_notification("PEXIL", "t", "b", false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().chain().find("org.freedesktop.Notifications"), std::string::npos) << none.error().chain();

  {
    NotificationService service(address);
    ASSERT_TRUE(service.owned());
    ASSERT_TRUE(pexil::platform::show_notification("PEXIL", "会话完成", "重构 · 已结束", true));
    ASSERT_TRUE(pexil::platform::show_notification("PEXIL", "安静", "", false));
    auto seen = service.shown();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].app, "PEXIL");
    EXPECT_EQ(seen[0].title, "会话完成");
    EXPECT_EQ(seen[0].body, "重构 · 已结束");
    EXPECT_EQ(seen[0].sound_name, "message-new-instant");
    EXPECT_FALSE(seen[0].suppress_sound);
    EXPECT_EQ(seen[1].sound_name, "");
    EXPECT_TRUE(seen[1].suppress_sound);
  }

  if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  daemon->kill_tree();
  (void)daemon->wait();
}

}  // namespace
