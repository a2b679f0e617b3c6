// A stand-in for a desktop panel that shows tray icons: it owns the status-notifier watcher
// on the session bus and reports a registered host. Prints "ready" once the name is owned;
// runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// Both methods declare no output, so one empty reply serves either; without it the caller would
// wait until its timeout. The registered item is neither kept nor announced.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
             GDBusMethodInvocation* inv, gpointer) {
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**, gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is the item list, which stays an empty string array.
  return g_variant_new_strv(nullptr, 0);
}

// There is no setter because the interface declares its properties read-only.
const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

// Runs once the bus is connected but before the name is requested, so the object is already there
// when a client sees the name.
void on_bus(GDBusConnection* conn, const gchar*, gpointer info) {
  auto* node = static_cast<GDBusNodeInfo*>(info);
  g_dbus_connection_register_object(conn, "/StatusNotifierWatcher", node->interfaces[0], &kVtable, nullptr, nullptr,
                                    nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::puts("ready");
  // Output to a pipe is buffered in full, so without the flush a waiting parent would not see the
  // line.
  std::fflush(stdout);
}

// Also called when the bus cannot be reached or the name is already taken; the program then ends
// with 1.
void on_lost(GDBusConnection*, const gchar*, gpointer) { std::exit(1); }

}  // namespace

int main() {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, on_bus, on_name,
                 on_lost, info, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
