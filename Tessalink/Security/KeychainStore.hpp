#pragma once
// Secrets as items of the Secret Service (gnome-keyring, KWallet) through libsecret.

#include <string>

#include "Tessalink/Security/SecretStore.hpp"

namespace Tessalink {

/// Why the Secret Service cannot be used: the error a caller fails with, and what the service
/// (or D-Bus) said, for the log line that explains the consequence.
struct SecretServiceUnavailable {
    SecurityError error;
    std::string reason;
};

/// Each account is one item with the attributes "service" and "account", holding the blob
/// as a binary secret in the default collection. Holds no state beyond the service name;
/// any thread may call it. A call fails with `keychain(code)` carrying the D-Bus or
/// libsecret error code (never 0); the error's message goes to the net log.
class KeychainStore final : public SecretStore {
public:
    explicit KeychainStore(std::string service) : service_(std::move(service)) {}

    const std::string& service() const { return service_; }

    std::expected<std::optional<Bytes>, SecurityError> read(std::string_view account) override;
    std::expected<void, SecurityError> write(std::span<const std::uint8_t> data, std::string_view account) override;
    std::expected<void, SecurityError> erase(std::string_view account) override;

    /// Whether a Secret Service answers on the session bus and its default collection can
    /// be used without a prompt. Logs nothing: no service is an answer, and what it means is
    /// the caller's to say. Blocks up to the D-Bus timeout. Any thread.
    static std::expected<void, SecretServiceUnavailable> checkAvailable();

private:
    std::string service_;
};

}  // namespace Tessalink
