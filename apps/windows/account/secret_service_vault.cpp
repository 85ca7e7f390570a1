// The credential vault on the Secret Service (libsecret): one item per entry in the default collection,
// found by the entry's service, user and target names; the secret is stored as the exact bytes given.

#include <libsecret/secret.h>

#include "apps/windows/account/credential_store.hpp"

namespace teskal::ui::account {
namespace {

// A function-local static, built once on first use; items are matched by three string attributes
// (service, user and target), and the entry with a null name ends the attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.teskal.vpn.GenericCredential",
                                 SECRET_SCHEMA_NONE,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Takes ownership of the GError and frees it; a null error, or one without a message, yields text
// such as "secret lookup failed: unknown error".
std::string take_error(GError* e, const char* what) {
  std::string text = std::string(what) + " failed: " + (e && e->message ? e->message : "unknown error");
  if (e) g_error_free(e);
  return text;
}

class SecretServiceVault final : public CredentialVault {
 public:
  // A set error wins over any value; no matching item is success with none, which is distinct from
  // a failure.
  Result<std::optional<SecretBytes>, std::string> read(const CredentialName& n) override {
    GError* e = nullptr;
    SecretValue* v = secret_password_lookup_binary_sync(schema(), nullptr, &e, "service", n.service.c_str(), "user",
                                                        n.user.c_str(), "target", n.target.c_str(), nullptr);
    if (e) return err(take_error(e, "secret lookup"));
    if (!v) return std::optional<SecretBytes>();
    gsize len = 0;
    const gchar* data = secret_value_get(v, &len);
    // The bytes are copied out before the value is released, because data points into v's memory.
    SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), len));
    secret_value_unref(v);
    return std::optional<SecretBytes>(std::move(out));
  }

  Result<void, std::string> write(const CredentialName& n, std::string_view comment,
                                  const SecretBytes& secret) override {
    // libsecret copies the value into its own locked, wiped memory.
    SecretValue* v = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                      static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* e = nullptr;
    // The comment is copied into a std::string so libsecret gets a NUL-terminated label.
    std::string label(comment);
    gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr,
                                                    &e, "service", n.service.c_str(), "user", n.user.c_str(),
                                                    "target", n.target.c_str(), nullptr);
    // Released whether or not the store succeeded.
    secret_value_unref(v);
    // Either a false result or a set error counts as failure; take_error accepts a null error.
    if (!ok || e) return err(take_error(e, "secret store"));
    return ok_v;
  }

  Result<void, std::string> erase(const CredentialName& n) override {
    GError* e = nullptr;
    // A missing item is not treated as an error here; only a set GError makes erase fail.
    secret_password_clear_sync(schema(), nullptr, &e, "service", n.service.c_str(), "user", n.user.c_str(), "target",
                               n.target.c_str(), nullptr);
    if (e) return err(take_error(e, "secret clear"));
    return ok_v;
  }
};

}  // namespace

// Each call makes a new vault; the class holds no state, so all instances share the one schema.
std::shared_ptr<CredentialVault> secret_service_vault() { return std::make_shared<SecretServiceVault>(); }

}  // namespace teskal::ui::account
