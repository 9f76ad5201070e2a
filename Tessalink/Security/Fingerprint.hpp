#pragma once
// The SHA-256 of a certificate's DER bytes: how devices recognise each other.

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink {

/// An immutable value, safe to share between threads.
struct Fingerprint {
    /// The digest, 32 bytes when made from a certificate. A decoded fingerprint keeps
    /// whatever length it was stored with.
    Bytes bytes;

    /// SHA-256 of `certificateDER`. Never fails.
    static Fingerprint ofCertificateDER(std::span<const std::uint8_t> certificateDER);
    /// From a parsed certificate (for example the peer's leaf in a TLS verify callback):
    /// its DER bytes, then as above. Absent only when the certificate cannot be encoded.
    static std::optional<Fingerprint> ofCertificate(X509* certificate);

    /// Every byte as two lower-case hex digits, no separator (64 characters).
    std::string hex() const;
    /// The first 16 characters of `hex()`.
    std::string shortHex() const;
    /// The text form when no other form is named: the same as `shortHex()`.
    std::string description() const;
    /// The first 8 characters of `hex()`, upper-cased, as two groups of four: "ABCD EF01".
    std::string displayID() const;

    bool operator==(const Fingerprint&) const = default;
    auto operator<=>(const Fingerprint&) const = default;
};

/// One text per byte, each "%02x".
std::vector<std::string> hexByteStrings(std::span<const std::uint8_t> bytes);

/// Stored form: {"bytes": "<standard Base64 with padding>"}.
void to_json(nlohmann::ordered_json& json, const Fingerprint& fingerprint);
/// Reads the stored form, or says why it is not one (not an object, no "bytes", bytes not a
/// string or not Base64). Any length is accepted. Never throws.
std::expected<Fingerprint, std::string> fingerprintFromJson(const nlohmann::ordered_json& json);
/// The same for nlohmann's `get<Fingerprint>()`: throws std::invalid_argument with that reason.
void from_json(const nlohmann::ordered_json& json, Fingerprint& fingerprint);

}  // namespace Tessalink

template <>
struct std::hash<Tessalink::Fingerprint> {
    std::size_t operator()(const Tessalink::Fingerprint& f) const noexcept;
};
