/*
 * Keeps secrets in a map for the life of the object, with one mutex around reads, writes and
 * erases. Blobs are zeroed before they are replaced, erased or destroyed, since freeing memory
 * does not clear it.
 */
#include "Tessalink/Security/InMemorySecretStore.hpp"

#include <openssl/crypto.h>

namespace Tessalink {
namespace {

void cleanse(Bytes& bytes) {
    if (!bytes.empty()) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
    }
}

}  // namespace

InMemorySecretStore::~InMemorySecretStore() {
    for (auto& [account, blob] : items_) {
        cleanse(blob);
    }
}

std::expected<std::optional<Bytes>, SecurityError> InMemorySecretStore::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(account);
    if (found == items_.end()) {
        return std::optional<Bytes>();
    }
    // A copy, so the caller can use it after the lock is released; the store's own wiping does not
    // reach it.
    return std::optional<Bytes>(found->second);
}

std::expected<void, SecurityError> InMemorySecretStore::write(std::span<const std::uint8_t> data,
                                                              std::string_view account) {
    Bytes blob(data.begin(), data.end());
    std::lock_guard lock(mutex_);
    auto [slot, inserted] = items_.try_emplace(std::string(account));
    // An existing blob is wiped first, because the move below drops its old bytes without clearing
    // them.
    if (!inserted) {
        cleanse(slot->second);
    }
    slot->second = std::move(blob);
    return {};
}

std::expected<void, SecurityError> InMemorySecretStore::erase(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto found = items_.find(account); found != items_.end()) {
        cleanse(found->second);
        items_.erase(found);
    }
    return {};
}

}  // namespace Tessalink
