// The Secret Service store (libsecret): one item per service and account name, in the
// default collection, labelled "<account>.<service>" like the target names elsewhere.
#include <libsecret/secret.h>

#include "pexil/platform/credentials.hpp"

namespace pexil::platform {

namespace {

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

Error take_error(GError* err, std::string_view what) {
  std::string text(what);
  if (err) {
    text += ": ";
    text += err->message ? err->message : "unknown error";
    g_error_free(err);
  }
  return Error(std::move(text));
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* err = nullptr;
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", svc.c_str(), "account",
                                            acc.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, "Secret Service lookup failed"));
    if (!pw) return std::optional<std::string>{};
    std::string out(pw);
    secret_password_free(pw);
    return std::optional<std::string>{std::move(out)};
  }

  Status write(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string svc(service), acc(account), sec(secret);
    std::string label = acc + "." + svc;
    GError* err = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), sec.c_str(),
                                             nullptr, &err, "service", svc.c_str(), "account", acc.c_str(),
                                             nullptr);
    if (err || !ok) return std::unexpected(take_error(err, "Secret Service store failed"));
    return {};
  }

  Status remove(std::string_view service, std::string_view account) override {
    std::string svc(service), acc(account);
    GError* err = nullptr;
    secret_password_clear_sync(schema(), nullptr, &err, "service", svc.c_str(), "account", acc.c_str(), nullptr);
    if (err) return std::unexpected(take_error(err, "Secret Service delete failed"));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace pexil::platform
