#pragma once
// A device's long-lived identity: a P-256 signing key and a self-signed certificate for it.

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/SecretStore.hpp"
#include "Tessalink/Security/SecurityError.hpp"
#include "Tessalink/Security/TLSIdentity.hpp"

namespace Tessalink {

/// Secret-store accounts of the identity.
inline constexpr std::string_view identityKeyAccount = "identity.key";
inline constexpr std::string_view identityCertAccount = "identity.cert";

/// Immutable once made; copies share the key object, and any thread may read one.
class DeviceIdentity {
public:
    using Time = std::chrono::system_clock::time_point;

    /// The certificate's lifetime from its creation: 20 years of 365 days.
    static constexpr std::chrono::seconds validity{630'720'000};

    /// A new key and certificate for `commonName`, created at `now`.
    static std::expected<DeviceIdentity, SecurityError> generate(std::string_view commonName, Time now);

    /// Rebuilds an identity from its stored forms: the 32-byte big-endian private scalar and
    /// the certificate's DER bytes. Fails with invalidPrivateKey, invalidCertificate or
    /// keyMismatch, checked in that order.
    static std::expected<DeviceIdentity, SecurityError> fromStored(std::span<const std::uint8_t> privateKeyRaw,
                                                                   std::span<const std::uint8_t> certificateDER);

    /// The stored identity of `store` ("identity.key", "identity.cert"), or a new one created
    /// at `now` and written there when the stored one is missing or unusable. A failing store
    /// call fails at once. Runs on the caller's thread.
    static std::expected<DeviceIdentity, SecurityError> loadOrCreate(SecretStore& store, std::string_view commonName,
                                                                     Time now);

    /// What TLS presents as the local identity. Fails with invalidCertificate when the
    /// certificate does not parse, keyMismatch when it is not the key's.
    std::expected<TLSIdentity, SecurityError> tlsIdentity() const;

    /// The P-256 private key (shared, read-only).
    const std::shared_ptr<EVP_PKEY>& privateKey() const { return privateKey_; }
    /// The self-signed certificate, DER bytes.
    const Bytes& certificateDER() const { return certificateDER_; }
    /// SHA-256 of `certificateDER()`.
    const Fingerprint& fingerprint() const { return fingerprint_; }
    /// The private key's raw form, the 32-byte big-endian scalar. The caller owns the copy and
    /// should OPENSSL_cleanse it when done.
    Bytes privateKeyRaw() const;

private:
    DeviceIdentity(std::shared_ptr<EVP_PKEY> key, Bytes certificateDER);

    std::shared_ptr<EVP_PKEY> privateKey_;
    Bytes certificateDER_;
    Fingerprint fingerprint_;
};

/// The accounts of the identity and the pairings, in the order they are deleted:
/// "identity.key", "identity.cert", "paired-devices", "paired-devices.unreadable".
std::span<const std::string_view> identityAndPairingAccounts();

/// Deletes the accounts of `identityAndPairingAccounts` in that order; the first failing
/// delete is returned and the rest are left alone. The identity and trust store of the
/// running process are not touched.
std::expected<void, SecurityError> eraseIdentityAndPairings(SecretStore& store);

}  // namespace Tessalink
