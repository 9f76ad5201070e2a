#pragma once
// The one error of identity, secret-store and trust-store operations.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace Tessalink {

struct SecurityError {
    /// A secret-store call failed with this status. For the Secret Service it is the
    /// D-Bus/libsecret error code (never 0); for the file store it is the errno value.
    struct Keychain {
        std::int32_t status;
        bool operator==(const Keychain&) const = default;
    };
    /// The certificate bytes are not a certificate the TLS library accepts.
    struct InvalidCertificate {
        bool operator==(const InvalidCertificate&) const = default;
    };
    /// The private key bytes are not a usable P-256 key, or signing failed.
    struct InvalidPrivateKey {
        bool operator==(const InvalidPrivateKey&) const = default;
    };
    /// The certificate's public key is not that of the private key.
    struct KeyMismatch {
        bool operator==(const KeyMismatch&) const = default;
    };

    using Case = std::variant<Keychain, InvalidCertificate, InvalidPrivateKey, KeyMismatch>;
    Case value;

    static SecurityError keychain(std::int32_t status) { return {Keychain{status}}; }
    static SecurityError invalidCertificate() { return {InvalidCertificate{}}; }
    static SecurityError invalidPrivateKey() { return {InvalidPrivateKey{}}; }
    static SecurityError keyMismatch() { return {KeyMismatch{}}; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }

    /// "keychain", "invalidCertificate", "invalidPrivateKey" or "keyMismatch".
    std::string_view name() const;
    /// The case name, with the status in parentheses for `keychain`: `keychain(-25293)`.
    std::string toString() const;

    bool operator==(const SecurityError&) const = default;
};

}  // namespace Tessalink
