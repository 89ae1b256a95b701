#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <string>

namespace kelvo::platform {
namespace {

// The schema name recorded with each item; lookups match on "target".
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.kelvo.GenericCredential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "target";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
  }();
  return &schema;
}

// Takes ownership of a GError and turns it into our error.
Error take_error(GError* error, const char* fallback) {
  std::string text = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return Error(std::move(text));
}

// Whether the default keyring is locked. Its items may then not even be
// listed, so a search that finds nothing does not mean there is nothing.
bool default_collection_locked(SecretService* service) {
  GError* error = nullptr;
  bool locked = false;
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (collection) {
    locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
  }
  g_clear_error(&error);
  return locked;
}

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string target) : target_(std::move(target)) {}

  Result<void> store(std::string_view secret) override {
    const std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, target_.c_str(),
                                                   text.c_str(), nullptr, &error, "target", target_.c_str(), nullptr);
    if (!ok || error) return take_error(error, "the Secret Service did not store the item");
    return success();
  }

  // A search that never unlocks: a locked keyring would otherwise ask the
  // user, and start-up must not wait on a prompt.
  Result<StoredCredential> lookup() override {
    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!service) return take_error(error, "the Secret Service search failed");
    GHashTable* attributes = secret_attributes_build(credential_schema(), "target", target_.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        service, credential_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
      g_list_free_full(items, g_object_unref);
      g_object_unref(service);
      return take_error(error, "the Secret Service search failed");
    }
    StoredCredential found;
    for (GList* it = items; it && !found.secret; it = it->next) {
      auto* item = static_cast<SecretItem*>(it->data);
      // A locked item is listed but its secret is not loaded.
      if (secret_item_get_locked(item)) found.locked = true;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize size = 0;
      const gchar* bytes = secret_value_get(value, &size);
      found.secret = std::string(bytes ? bytes : "", bytes ? size : 0);
      found.locked = false;
      secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (!found.secret && !found.locked) found.locked = default_collection_locked(service);
    g_object_unref(service);
    return found;
  }

  Result<void> clear() override {
    GError* error = nullptr;
    secret_password_clear_sync(credential_schema(), nullptr, &error, "target", target_.c_str(), nullptr);
    if (error) return take_error(error, "the Secret Service did not remove the item");
    return success();
  }

 private:
  std::string target_;
};

}  // namespace

std::unique_ptr<CredentialStore> create_credential_store(std::string target) {
  return std::make_unique<SecretServiceStore>(std::move(target));
}

}  // namespace kelvo::platform
