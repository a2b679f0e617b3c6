#include <gio/gio.h>

#include <cstdlib>
#include <string>

#include "pexil/platform/input_method.hpp"

namespace pexil::platform {
namespace {

constexpr const char* kName = "org.fcitx.Fcitx5";
constexpr const char* kPath = "/controller";
constexpr const char* kInterface = "org.fcitx.Fcitx.Controller1";
// Fcitx 5's State(): 0 closed, 1 inactive (direct input), 2 active (composing).
constexpr int kActive = 2;
// A call that takes longer is given up: the watcher asks every 100 ms.
constexpr int kCallLimitMs = 300;

class Fcitx final : public HostInputMethod {
 public:
  explicit Fcitx(GDBusConnection* c) : c_(c) {}
  ~Fcitx() override {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }

  bool close_if_open() override {
    GVariant* state = call("State", G_VARIANT_TYPE("(i)"));
    if (!state) return false;
    gint32 s = 0;
    g_variant_get(state, "(i)", &s);
    g_variant_unref(state);
    if (s != kActive) return false;
    GVariant* done = call("Deactivate", nullptr);
    if (!done) return false;
    g_variant_unref(done);
    return true;
  }

 private:
  GVariant* call(const char* method, const GVariantType* reply) {
    // Never started by the bus for this: an input method the user does not run stays off.
    return g_dbus_connection_call_sync(c_, kName, kPath, kInterface, method, nullptr, reply,
                                       G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, nullptr);
  }

  GDBusConnection* c_;
};

// The session bus's address: the session's variable, else the user's bus socket. No bus is
// launched for this (GLib would start one for the X display).
std::string session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    const std::string sock = std::string(run) + "/bus";
    if (g_file_test(sock.c_str(), G_FILE_TEST_EXISTS)) {
      gchar* escaped = g_dbus_address_escape_value(sock.c_str());
      std::string out = std::string("unix:path=") + escaped;
      g_free(escaped);
      return out;
    }
  }
  return {};
}

}  // namespace

std::unique_ptr<HostInputMethod> HostInputMethod::open() {
  const auto address = session_bus_address();
  if (address.empty()) return nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  if (!c) return nullptr;
  // The process must not end when the bus goes away.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return std::make_unique<Fcitx>(c);
}

}  // namespace pexil::platform
