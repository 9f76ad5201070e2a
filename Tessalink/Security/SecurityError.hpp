#pragma once
// The one error of identity, secret-store and trust-store operations.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "Tessalink/Core/TaggedVariant.hpp"

namespace Tessalink {

struct SecurityErrorCases {
    /// A secret-store call failed with this status. For the Secret Service it is the
    /// D-Bus/libsecret error code (never 0); for the file store it is the errno value. Its
    /// text names the store it stands for here, the Secret Service.
    struct Keychain {
        static constexpr std::string_view name = "secretService";
        std::int32_t status;
        std::string details() const { return std::to_string(status); }
        bool operator==(const Keychain&) const = default;
    };
    /// A file or folder of the file secret store could not be used. `path` says which (it
    /// names the user's home: logs show it as private), `code` is the errno value and
    /// `description` the system's text for it, or what was wrong with the file's content.
    struct FileStore {
        static constexpr std::string_view name = "fileStore";
        std::string path;
        std::int32_t code;
        std::string description;
        std::string details() const;
        bool operator==(const FileStore&) const = default;
    };
    /// The certificate bytes are not a certificate the TLS library accepts.
    struct InvalidCertificate {
        static constexpr std::string_view name = "invalidCertificate";
        bool operator==(const InvalidCertificate&) const = default;
    };
    /// The private key bytes are not a usable P-256 key, or signing failed.
    struct InvalidPrivateKey {
        static constexpr std::string_view name = "invalidPrivateKey";
        bool operator==(const InvalidPrivateKey&) const = default;
    };
    /// The certificate's public key is not that of the private key.
    struct KeyMismatch {
        static constexpr std::string_view name = "keyMismatch";
        bool operator==(const KeyMismatch&) const = default;
    };

    using Variant = std::variant<Keychain, InvalidCertificate, InvalidPrivateKey, KeyMismatch, FileStore>;
};

/// `toString()`: the case name, with the status in parentheses for `keychain`:
/// `secretService(-25293)`; the path (private unless private values are shown) and the text for
/// `fileStore`: `fileStore(<private>, "Permission denied")`.
struct SecurityError : TaggedVariant<SecurityErrorCases> {
    using TaggedVariant::TaggedVariant;

    /// What went wrong in words for the user (never redacted: it is shown, not logged), "error 13"
    /// for a store's status, or for a file
    /// "/home/ana/.local/share/pelmaris/keys/identity.key: Permission denied".
    std::string description() const;

    static SecurityError keychain(std::int32_t status) { return Keychain{status}; }
    static SecurityError invalidCertificate() { return InvalidCertificate{}; }
    static SecurityError invalidPrivateKey() { return InvalidPrivateKey{}; }
    static SecurityError keyMismatch() { return KeyMismatch{}; }
    /// `fileStore` for the errno value `code` on `path`, with the system's text for it.
    static SecurityError fileStore(std::string path, std::int32_t code);
    static SecurityError fileStore(std::string path, std::int32_t code, std::string description) {
        return FileStore{std::move(path), code, std::move(description)};
    }
};

}  // namespace Tessalink
