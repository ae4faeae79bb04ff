// The keyring over libsecret: generic items with the attributes "service" and "account", in
// the default collection. Calls are synchronous; libsecret runs its own D-Bus round trips.

#include <libsecret/secret.h>

#include <memory>

#include "common/keyring.h"

namespace velkora {
namespace {

const SecretSchema* schema() {
  // The generic schema name lets keyring tools (`secret-tool lookup service … account …`) and
  // other programs find the items by their two attributes alone.
  static const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
  return &kSchema;
}

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// libsecret keeps passwords in non-pageable memory and wipes them when freed.
struct PasswordFree {
  void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

[[noreturn]] void fail(GError* raw) {
  ErrorPtr error(raw);
  throw KeyringError(error != nullptr && error->message != nullptr ? error->message
                                                                   : "the keyring failed");
}

}  // namespace

void keyring_ensure_open() {
  GError* error = nullptr;
  // No session is opened here: that is left to the calls that move a secret.
  ObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
  if (!service)
    fail(error);
  ObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr)
    fail(error);
  if (!collection)
    throw KeyringError("the keyring has no default collection");
  if (secret_collection_get_locked(collection.get()))
    throw KeyringError("the default keyring is locked");
}

void keyring_save(std::string_view service, std::string_view account, std::string_view secret,
                  std::string_view label) {
  const std::string s(service), a(account), p(secret), l(label);
  GError* error = nullptr;
  if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, l.c_str(), p.c_str(),
                                  nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                  nullptr)) {
    fail(error);
  }
}

std::optional<std::string> keyring_read(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  PasswordPtr password(secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                   "account", a.c_str(), nullptr));
  if (error != nullptr)
    fail(error);
  if (!password)
    return std::nullopt;
  return std::string(password.get());
}

void keyring_delete(std::string_view service, std::string_view account) {
  const std::string s(service), a(account);
  GError* error = nullptr;
  // False without an error means there was nothing to remove.
  secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                             nullptr);
  if (error != nullptr)
    fail(error);
}

}  // namespace velkora
