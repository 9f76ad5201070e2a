#pragma once
// The one storage capability for secrets and for what a device remembers about others:
// a byte blob per account name.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Security/SecurityError.hpp"

namespace Tessalink {

/// Implementations are safe to call from any thread. Blobs returned by `read` belong to the
/// caller, who cleanses those that hold key material.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    /// The blob stored under `account`, or nullopt when there is none.
    virtual std::expected<std::optional<Bytes>, SecurityError> read(std::string_view account) = 0;
    /// Stores `data` under `account`, replacing any previous blob.
    virtual std::expected<void, SecurityError> write(std::span<const std::uint8_t> data, std::string_view account) = 0;
    /// Removes the blob of `account`; removing an account that holds nothing succeeds.
    virtual std::expected<void, SecurityError> erase(std::string_view account) = 0;
};

}  // namespace Tessalink
