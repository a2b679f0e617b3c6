// Folders, files and addresses handed to the desktop: xdg-open, and the file manager's own
// interface on the session bus for showing a file selected.
#include <gio/gio.h>

#include <thread>

#include "pexil/base/process.hpp"
#include "pexil/platform/launch.hpp"

namespace pexil::platform {

namespace {

// ShowItems on the session bus; false when there is no bus, no file manager that offers the
// interface, or it answers with an error. A connection of its own: the bus the environment
// names now, not whichever one an earlier caller met.
bool show_items(const std::filesystem::path& file) {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!address) {
    g_clear_error(&err);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  bool shown = false;
  if (gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr)) {
    const gchar* uris[] = {uri, nullptr};
    const std::string name(kFileManagerBusName), object(kFileManagerObject);
    // A file manager started for the call may take a moment to come up.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), object.c_str(), name.c_str(), "ShowItems",
                                                  g_variant_new("(^ass)", uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    shown = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&err);
    g_free(uri);
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

Status open_url(std::string_view url) {
  return proc::spawn_detached({.program = "xdg-open", .args = {std::string(url)}});
}

Status open_folder(const std::filesystem::path& dir) {
  return proc::spawn_detached({.program = "xdg-open", .args = {dir.string()}});
}

Status reveal_file(const std::filesystem::path& p) {
  std::error_code ec;
  auto file = std::filesystem::absolute(p, ec);
  if (ec) file = p;
  // The bus call may wait for a file manager to start: the caller does not wait for it.
  std::thread([file] {
    if (!show_items(file)) (void)open_folder(file.parent_path());
  }).detach();
  return {};
}

}  // namespace pexil::platform
