// Desktop notifications through the desktop's notification service: a private session bus
// (dbus-daemon) and a stand-in service on it that writes down what it was asked to show.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "pexil/base/process.hpp"
#include "support/bus_stand_in.hpp"
#include "support/private_bus.hpp"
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

// One Notify call as received. An absent sound hint leaves its default here, so an empty
// sound_name means that no sound was named.
struct Shown {
  std::string app, title, body, sound_name;
  bool suppress_sound = false;
};

// org.freedesktop.Notifications on the bus at `address`: it writes down what it was asked to show.
class NotificationService {
 public:
  // The callback captures this, and bus_ is declared last, so the mutex and the list already exist
  // when the first call can arrive.
  explicit NotificationService(const std::string& address)
      : bus_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kXml,
             [this](const std::string& m, GVariant* params) { return answer(m, params); }) {}
  bool owned() const { return bus_.owned(); }
  // Returns a copy made under the lock, so the test can read it while answer() may still append.
  std::vector<Shown> shown() {
    std::lock_guard lk(mu_);
    return shown_;
  }

 private:
  GVariant* answer(const std::string& m, GVariant* params) {
    if (m == "GetServerInformation") return g_variant_new("(ssss)", "stand-in", "pexil-test", "1.0", "1.2");
    // The trailing comma makes this a one-element tuple holding the array, the shape a method
    // reply needs.
    if (m == "GetCapabilities") return g_variant_new_parsed("(['body', 'sound'],)");
    if (m != "Notify") return nullptr;
    const gchar *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    // The & strings are borrowed from params and must not be freed. The actions iterator and the
    // hints variant are owned here and are released below.
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &title, &body, &actions, &hints, &timeout);
    Shown s{app, title, body, "", false};
    const gchar* sound = nullptr;
    // The lookup fails if the key is absent or has another type, leaving the default. The sound
    // pointer borrows from hints, so it is copied into the string before hints is released.
    if (g_variant_lookup(hints, "sound-name", "&s", &sound)) s.sound_name = sound;
    gboolean quiet = FALSE;
    if (g_variant_lookup(hints, "suppress-sound", "b", &quiet)) s.suppress_sound = quiet;
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    {
      std::lock_guard lk(mu_);
      shown_.push_back(std::move(s));
    }
    // Every notification gets id 1, since the test never tells them apart by id.
    return g_variant_new("(u)", 1u);
  }

  std::mutex mu_;
  std::vector<Shown> shown_;
  pexil::test::BusStandIn bus_;  // last: it answers until it is gone, before what it writes to
};

TEST(Notifications, ShownByTheDesktopsServiceWithOrWithoutSoundElseItsError) {
  // A private session bus for this test program.
  auto bus = pexil::test::start_private_bus();
  ASSERT_TRUE(bus) << bus.error().chain();
  auto& daemon = bus->daemon;
  const std::string address = bus->address;
  const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied before setenv, which may invalidate the pointer from getenv. Afterwards before only
  // tells whether the variable was set.
  std::string saved = before ? before : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  // Nobody serves notifications: the bus says so, and that is the error.
  auto none = pexil::platform::show_notification("PEXIL", "t", "b", false);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().chain().find("org.freedesktop.Notifications"), std::string::npos) << none.error().chain();

  {
    // The inner scope takes the service off the bus before the daemon is killed.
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
    // Without sound, the request carries no sound name and sets suppress-sound to true; with sound
    // it is the reverse.
    EXPECT_EQ(seen[1].sound_name, "");
    EXPECT_TRUE(seen[1].suppress_sound);
  }

  // An originally unset variable is removed again, not left as an empty string.
  if (before) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  daemon.kill_tree();
  (void)daemon.wait();
}

}  // namespace
