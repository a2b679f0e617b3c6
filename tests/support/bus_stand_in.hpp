#pragma once
// A stand-in service on a test's bus (private_bus.hpp): one object of one interface under a
// well-known name, answered on a thread of its own. GLib's headers come with it: include it
// only from files kept out of unity batches.
#include <gio/gio.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>


namespace pexil::test {

class BusStandIn {
 public:
  // A method's answer: its return value (a tuple), or nullptr for none. Runs on the service's
  // thread.
  using Answer = std::function<GVariant*(const std::string& method, GVariant* params)>;

  BusStandIn(const std::string& address, std::string name, std::string path, const char* xml, Answer answer)
      : name_(std::move(name)), path_(std::move(path)), xml_(xml), answer_(std::move(answer)) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != 0; });
  }
  ~BusStandIn() {
    // Queued on the service's own context: it quits the loop even before the loop has begun.
    if (owned())
      g_main_context_invoke(
          ctx_,
          [](gpointer loop) {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
          },
          loop_);
    thread_.join();
  }
  BusStandIn(const BusStandIn&) = delete;
  BusStandIn& operator=(const BusStandIn&) = delete;

  bool owned() const {
    std::lock_guard lk(mu_);
    return state_ == 1;
  }

 private:
  void serve(const std::string& address) {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* err = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &err);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml_, nullptr);
    static const GDBusInterfaceVTable vtable{&BusStandIn::call, nullptr, nullptr, {}};
    if (conn) {
      g_dbus_connection_register_object(conn, path_.c_str(), node->interfaces[0], &vtable, this, nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", name_.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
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
    g_main_context_pop_thread_default(ctx_);
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                   GDBusMethodInvocation* inv, gpointer self) {
    g_dbus_method_invocation_return_value(inv, static_cast<BusStandIn*>(self)->answer_(method, params));
  }

  std::string name_, path_;
  const char* xml_;
  Answer answer_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int state_ = 0;  // 1: the name is ours, 2: failed
};

}  // namespace pexil::test
