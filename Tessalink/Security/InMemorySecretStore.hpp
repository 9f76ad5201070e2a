#pragma once
// A secret store that keeps its blobs in memory for the life of the object.

#include <map>
#include <mutex>
#include <string>

#include "Tessalink/Security/SecretStore.hpp"

namespace Tessalink {

/// Any thread; never fails. Blobs are cleansed when replaced, erased or destroyed.
class InMemorySecretStore final : public SecretStore {
public:
    InMemorySecretStore() = default;
    ~InMemorySecretStore() override;
    InMemorySecretStore(const InMemorySecretStore&) = delete;
    InMemorySecretStore& operator=(const InMemorySecretStore&) = delete;

    std::expected<std::optional<Bytes>, SecurityError> read(std::string_view account) override;
    std::expected<void, SecurityError> write(std::span<const std::uint8_t> data, std::string_view account) override;
    std::expected<void, SecurityError> erase(std::string_view account) override;

private:
    std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> items_;
};

}  // namespace Tessalink
