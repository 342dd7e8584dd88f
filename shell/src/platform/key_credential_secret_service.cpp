// The key credential kept in the user's keyring over the Secret Service (libsecret).
//
// The credential is an Ed25519 key whose 32-byte seed is the secret of one item in the default
// (login) collection, labelled with the product's name and found by a schema of our own. The
// user is asked only by the keyring itself: its unlock prompt appears when the collection is
// locked. Ed25519 signatures are deterministic, so one key signs the same bytes the same way
// every time, which the page relies on.

#include "key_credential.hpp"

// The object-path calls tell a dismissed prompt from a failure when a collection is made.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

namespace tessary::platform {

namespace {

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kSignatureSize = 64;

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, GObjectUnref>;

struct GListOfObjects {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, GListOfObjects>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};

struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Turns a GError (taken over and freed) into the failure the commands report.
[[noreturn]] void fail(GError* error) {
    if (error == nullptr) throw KeyCredentialFailure("");
    const std::string message = error->message != nullptr ? error->message : "";
    const auto code = static_cast<std::uint32_t>(error->code);
    g_error_free(error);
    throw KeyCredentialFailure(message, code);
}

const SecretSchema* credential_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "app.tessary.desktop.KeyCredential";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"credential", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

// The search attributes of the credential `name`; the table borrows `name`'s text.
std::unique_ptr<GHashTable, HashTableUnref> credential_attributes(const std::string& name) {
    std::unique_ptr<GHashTable, HashTableUnref> attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("credential"), const_cast<char*>(name.c_str()));
    return attributes;
}

// A connection of its own for every call, with a session for moving secrets: a keyring
// daemon that restarted since the last call is reached afresh.
Ref<SecretService> open_service() {
    GError* error = nullptr;
    SecretService* service =
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (service == nullptr) fail(error);
    return Ref<SecretService>(service);
}

// The default collection (the login keyring), or none when the keyring has none yet.
Ref<SecretCollection> default_collection(SecretService* service) {
    GError* error = nullptr;
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (error != nullptr) fail(error);
    return Ref<SecretCollection>(collection);
}

// Makes the default collection; the keyring asks for the new keyring's password. None when the
// user dismissed that prompt.
Ref<SecretCollection> create_default_collection(SecretService* service) {
    std::unique_ptr<GHashTable, HashTableUnref> properties(
        g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
    g_hash_table_insert(properties.get(), const_cast<char*>("org.freedesktop.Secret.Collection.Label"),
                        g_variant_ref_sink(g_variant_new_string("Login")));
    GError* error = nullptr;
    gchar* path = secret_service_create_collection_dbus_path_sync(service, properties.get(), SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_CREATE_NONE, nullptr, &error);
    if (error != nullptr) fail(error);
    const std::unique_ptr<gchar, decltype(&g_free)> owned_path(path, g_free);
    if (path == nullptr || std::string_view(path) == "/") return Ref<SecretCollection>();
    SecretCollection* collection =
        secret_collection_new_for_dbus_path_sync(service, path, SECRET_COLLECTION_NONE, nullptr, &error);
    if (collection == nullptr) fail(error);
    return Ref<SecretCollection>(collection);
}

// The credential's items in the collection, found without unlocking it: searching never shows
// a prompt, and an empty answer means there is no item, never that the user was not asked.
ObjectList find_items(SecretCollection* collection, const std::string& name) {
    const auto attributes = credential_attributes(name);
    GError* error = nullptr;
    GList* items = secret_collection_search_sync(collection, credential_schema(), attributes.get(), SECRET_SEARCH_ALL,
                                                 nullptr, &error);
    if (error != nullptr) fail(error);
    return ObjectList(items);
}

// Unlocks the object (the keyring prompts when it is locked); false when the user dismissed
// the prompt. An object already unlocked comes back at once, without a prompt.
bool unlock(SecretService* service, gpointer object) {
    GList objects{};
    objects.data = object;
    GList* unlocked = nullptr;
    GError* error = nullptr;
    const gint count = secret_service_unlock_sync(service, &objects, nullptr, &unlocked, &error);
    g_list_free_full(unlocked, g_object_unref);
    if (error != nullptr) fail(error);
    return count > 0;
}

class SecretServiceCredential final : public KeyCredential {
public:
    // The item does not keep its service alive: the credential holds both.
    SecretServiceCredential(Ref<SecretService> service, Ref<SecretItem> item, std::string name)
        : service_(std::move(service)), item_(std::move(item)), name_(std::move(name)) {}

    KeyCredentialOperationResult request_sign(std::span<const std::uint8_t> data) override {
        // The item may have been deleted since it was found (forgotten by another process, or
        // by the person with a keyring tool): then there is no key, whatever the keyring says.
        bool unlocked = false;
        try {
            unlocked = unlock(service_.get(), item_.get());
        } catch (const KeyCredentialFailure&) {
            if (gone()) return {KeyCredentialStatus::NotFound, std::nullopt};
            throw;
        }
        if (!unlocked) return {gone() ? KeyCredentialStatus::NotFound : KeyCredentialStatus::UserCanceled, std::nullopt};

        GError* error = nullptr;
        if (!secret_item_load_secret_sync(item_.get(), nullptr, &error)) {
            if (gone()) {
                g_error_free(error);
                return {KeyCredentialStatus::NotFound, std::nullopt};
            }
            fail(error);
        }
        // The loaded value lives in the library's wiped-on-free memory, with the item.
        const std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(item_.get()));
        if (!value) return {KeyCredentialStatus::UnknownError, std::nullopt};
        gsize length = 0;
        const auto* seed = reinterpret_cast<const unsigned char*>(secret_value_get(value.get(), &length));
        if (seed == nullptr || length != kSeedSize) return {KeyCredentialStatus::UnknownError, std::nullopt};
        return {KeyCredentialStatus::Success, sign(seed, data)};
    }

private:
    // Whether the item is no longer among the credential's items. A search that fails says
    // nothing either way: then it is not gone.
    bool gone() {
        const auto attributes = credential_attributes(name_);
        GError* error = nullptr;
        const ObjectList items(secret_service_search_sync(service_.get(), credential_schema(), attributes.get(),
                                                          SECRET_SEARCH_ALL, nullptr, &error));
        if (error != nullptr) {
            g_error_free(error);
            return false;
        }
        const std::string_view path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item_.get()));
        for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
            if (path == g_dbus_proxy_get_object_path(G_DBUS_PROXY(entry->data))) return false;
        }
        return true;
    }

    // Ed25519 over the data with the key of this seed.
    static SecretBytes sign(const unsigned char* seed, std::span<const std::uint8_t> data) {
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
            EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, kSeedSize), EVP_PKEY_free);
        const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::array<std::uint8_t, kSignatureSize> signature{};
        std::size_t signature_size = signature.size();
        if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature.data(), &signature_size, data.data(), data.size()) != 1 ||
            signature_size != kSignatureSize)
            throw KeyCredentialFailure("The key could not sign.");
        SecretBytes result(signature);
        OPENSSL_cleanse(signature.data(), signature.size());
        return result;
    }

    Ref<SecretService> service_;
    Ref<SecretItem> item_;
    std::string name_;
};

class SecretServiceKeyCredentialManager final : public KeyCredentialManager {
public:
    bool is_supported() override {
        open_service();
        return true;
    }

    KeyCredentialRetrievalResult open(std::string_view name) override {
        auto service = open_service();
        const auto collection = default_collection(service.get());
        if (!collection) return {KeyCredentialStatus::NotFound, nullptr};
        const auto items = find_items(collection.get(), std::string(name));
        if (!items) return {KeyCredentialStatus::NotFound, nullptr};
        auto* item = static_cast<SecretItem*>(g_object_ref(items->data));
        return {KeyCredentialStatus::Success,
                std::make_unique<SecretServiceCredential>(std::move(service), Ref<SecretItem>(item), std::string(name))};
    }

    KeyCredentialRetrievalResult request_create(std::string_view name, KeyCredentialCreationOption option) override {
        auto service = open_service();
        auto collection = default_collection(service.get());
        if (!collection) {
            collection = create_default_collection(service.get());
            if (!collection) return {KeyCredentialStatus::UserCanceled, nullptr};
        }
        if (!unlock(service.get(), collection.get())) return {KeyCredentialStatus::UserCanceled, nullptr};

        const std::string credential_name(name);
        const auto attributes = credential_attributes(credential_name);
        // An Ed25519 private key is its 32-byte seed: fresh random bytes from the key generator.
        std::array<unsigned char, kSeedSize> seed{};
        if (RAND_priv_bytes(seed.data(), static_cast<int>(seed.size())) != 1)
            throw KeyCredentialFailure("No random bytes for a new key.");
        // The value copies the seed into the library's wiped-on-free memory.
        const std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(reinterpret_cast<const gchar*>(seed.data()), static_cast<gssize>(seed.size()),
                             "application/octet-stream"));
        OPENSSL_cleanse(seed.data(), seed.size());

        const auto flags = option == KeyCredentialCreationOption::ReplaceExisting ? SECRET_ITEM_CREATE_REPLACE
                                                                                  : SECRET_ITEM_CREATE_NONE;
        GError* error = nullptr;
        SecretItem* item = secret_item_create_sync(collection.get(), credential_schema(), attributes.get(),
                                                   credential_name.c_str(), value.get(), flags, nullptr, &error);
        if (item == nullptr) fail(error);
        return {KeyCredentialStatus::Success,
                std::make_unique<SecretServiceCredential>(std::move(service), Ref<SecretItem>(item), credential_name)};
    }

    // Deletes without asking: the keyring refuses to delete a locked item, and that failure is
    // the caller's to ignore.
    void remove(std::string_view name) override {
        const auto service = open_service();
        const auto collection = default_collection(service.get());
        if (!collection) return;
        const auto items = find_items(collection.get(), std::string(name));
        for (GList* entry = items.get(); entry != nullptr; entry = entry->next) {
            GError* error = nullptr;
            if (!secret_item_delete_sync(static_cast<SecretItem*>(entry->data), nullptr, &error)) fail(error);
        }
    }
};

}  // namespace

std::unique_ptr<KeyCredentialManager> make_key_credential_manager() {
    return std::make_unique<SecretServiceKeyCredentialManager>();
}

}  // namespace tessary::platform
