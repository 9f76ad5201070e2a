/*
 * Stores, fetches and deletes one binary secret per account through libsecret's blocking calls.
 * Lookup, store and clear pass the same schema and the same service and account pair, so what
 * write saves is what read and erase address. A GError filled in by libsecret goes to a helper
 * that takes ownership, turns it into a non-zero status and frees it. For reads, writes and
 * deletes that helper also logs; the availability check hands the message back to its caller
 * instead.
 */
#include "Tessalink/Security/KeychainStore.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {
namespace {

// Items carry the schema name too, so items of other programs with the same two attributes
// are never matched.
const SecretSchema* schema() {
    // Static, because the returned pointer must stay valid after the call. The attribute list ends
    // at the entry with the null name; the members after it are reserved by libsecret.
    static const SecretSchema value = {
        "com.quarrywren.Pelmaris.Secret",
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
        nullptr,
    };
    return &value;
}

// Status of a check that found the service but no usable default collection.
constexpr std::int32_t noDefaultCollection = -2;

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

struct ValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};

// D-Bus error codes start at 0 (G_DBUS_ERROR_FAILED); 0 must never read as success.
std::int32_t statusOf(const GError* error) { return (error && error->code != 0) ? error->code : -1; }

// Takes ownership of raw, which may be null; the caller must not use or free it afterwards.
SecurityError failure(std::string_view operation, std::string_view account, GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    const std::int32_t status = statusOf(error.get());
    Log::net().error("Secret Service {} of \"{}\" failed ({}): {}", operation, account, status,
                     error ? error->message : "no error given");
    return SecurityError::keychain(status);
}

// Owns raw as failure does but logs nothing. The message is copied into the result before the
// error is freed.
std::unexpected<SecretServiceUnavailable> unavailable(GError* raw) {
    std::unique_ptr<GError, ErrorFree> error(raw);
    return std::unexpected(SecretServiceUnavailable{SecurityError::keychain(statusOf(error.get())),
                                                    error ? error->message : "no error given"});
}

}  // namespace

std::expected<std::optional<Bytes>, SecurityError> KeychainStore::read(std::string_view account) {
    // A string_view need not end in a NUL, but libsecret reads C strings, so this copy must live
    // until the call returns.
    const std::string name(account);
    GError* error = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service_.c_str(), "account", name.c_str(), nullptr));
    // Lookup returns null both on failure and when no item matches, so the error is tested first;
    // otherwise a failed lookup would pass for an empty account.
    if (error != nullptr) {
        return std::unexpected(failure("read", account, error));
    }
    if (!value) {
        return std::optional<Bytes>();
    }
    gsize length = 0;
    // The bytes belong to the SecretValue, so they are copied out before value releases it.
    const auto* data = reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
    return std::optional<Bytes>(Bytes(data, data + length));
}

std::expected<void, SecurityError> KeychainStore::write(std::span<const std::uint8_t> data, std::string_view account) {
    const std::string name(account);
    static const char empty = 0;
    // An empty span may hold a null pointer; a real address with length 0 stores an empty blob
    // instead.
    const char* bytes = data.empty() ? &empty : reinterpret_cast<const char*>(data.data());
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(bytes, static_cast<gssize>(data.size()), "application/octet-stream"));
    // The label is display text for keyring tools. Items are found by their attributes, not by it.
    const std::string label = "Pelmaris " + service_ + " " + name;
    GError* error = nullptr;
    // Storing replaces the item with the same attributes, so an account never has two items.
    const gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr,
                                          &error, "service", service_.c_str(), "account", name.c_str(), nullptr);
    if (!stored || error != nullptr) {
        return std::unexpected(failure("write", account, error));
    }
    return {};
}

std::expected<void, SecurityError> KeychainStore::erase(std::string_view account) {
    const std::string name(account);
    GError* error = nullptr;
    // False without an error means there was nothing to delete, which is success.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", name.c_str(),
                               nullptr);
    if (error != nullptr) {
        return std::unexpected(failure("delete", account, error));
    }
    return {};
}

std::expected<void, SecretServiceUnavailable> KeychainStore::checkAvailable() {
    GError* error = nullptr;
    std::unique_ptr<SecretService, ObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!service) {
        return unavailable(error);
    }
    std::unique_ptr<SecretCollection, ObjectUnref> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
    if (error != nullptr) {
        return unavailable(error);
    }
    // Null without an error means the default alias points at no collection, so there is no GError
    // to take a status from.
    if (!collection) {
        return std::unexpected(
            SecretServiceUnavailable{SecurityError::keychain(noDefaultCollection), "it has no default collection"});
    }
    return {};
}

}  // namespace Tessalink
