// The Secret Service store (libsecret): one item per service and account name, in the
// default collection, labelled "<account>.<service>" like the target names elsewhere.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "pexil/platform/credentials.hpp"

namespace pexil::platform {

namespace {

// Both attributes together identify an item, so each libsecret call below passes "service" and
// "account" and ends its list with a null. The entry with the null name ends the attribute table
// in the same way.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.pexil.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// What a user can do something about, in their words; the library's own text stays as the cause.
const char* plain_reason(const GError* err) {
  if (!err) return nullptr;
  // libsecret autolaunches a session bus only under X11; without one there is nothing to talk to.
  if (err->domain == G_IO_ERROR && !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    return "没有可用的系统密钥环：当前没有桌面会话（找不到 D-Bus 会话总线），请在桌面会话中运行，或先启动会话总线和密钥环服务（如 gnome-keyring）";
  // All three mean that nobody answers for the service's bus name and that the bus could not start
  // a program for it.
  if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND))
    return "没有可用的系统密钥环：会话中没有运行密钥环服务（Secret Service，如 gnome-keyring），请安装并启动它";
  if (g_error_matches(err, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED))
    return "系统密钥环已锁定或拒绝访问，请先解锁密钥环";
  // No advice for this error: take_error then reports the library's text alone.
  return nullptr;
}

// Takes ownership of err and frees it. A known reason becomes the message, with "<what>: <library
// text>" as its cause; otherwise that text is the message itself. With a null err only `what` is
// left.
Error take_error(GError* err, std::string_view what) {
  std::string text(what);
  // Chosen while err is still alive; the reasons are string literals, so they outlast g_error_free
  // below.
  const char* reason = plain_reason(err);
  if (err) {
    text += ": ";
    text += err->message ? err->message : "unknown error";
    g_error_free(err);
  }
  if (reason) return Error(reason, Error(std::move(text)));
  return Error(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    // A string_view need not end in a null byte, and libsecret takes C strings, hence the copies.
    std::string svc(service), acc(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                            acc.c_str(), nullptr);
    // Checked before pw, because a null pw comes back both on failure and when no item matches.
    if (err) return std::unexpected(take_error(err, "Secret Service lookup failed"));
    if (!pw) return std::optional<std::string>{};
    std::string out(pw);
    // libsecret allocated the password, so its own function must release it, after the copy is
    // made.
    secret_password_free(pw);
    return std::optional<std::string>{std::move(out)};
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string svc(service), acc(account), sec(secret);
    // For example, account "alice" and service "mail" give "alice.mail". The label is only for
    // display: read and remove find the item by its attributes.
    std::string label = acc + "." + svc;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(),
                                             nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                                             nullptr);
    // A false result without an err still counts as a failure; take_error copes with the null.
    if (err || !ok) return std::unexpected(take_error(err, "Secret Service store failed"));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* err = nullptr;
    // The result is ignored because false also means that nothing matched. Only err marks a
    // failure, so removing an absent item succeeds.
    secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, "Secret Service delete failed"));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace pexil::platform
