#pragma once
// Pairing by commitment and reveal: the computations both roles share and each role's state.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Core/ProtocolError.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

/// Mixed into every commitment (6 ASCII letters).
inline constexpr std::string_view hmacLabel = "TLPAIR";
/// Mixed into every code digest (4 ASCII letters).
inline constexpr std::string_view digestLabel = "TLCD";

inline constexpr std::size_t pairingNonceSize = 32;
inline constexpr std::size_t pairingCommitmentSize = 32;

/// 32 bytes from the system's secure random source. Any thread.
Bytes makePairingNonce();
/// HMAC-SHA256 under `nonce` of hmacLabel || host || client.
Bytes pairingCommitment(std::span<const std::uint8_t> nonce, const Fingerprint& host, const Fingerprint& client);
/// Six decimal digits from SHA-256 of digestLabel || host || client || hostNonce || clientNonce.
/// Both roles pass the arguments in this order.
std::string derivePairingCode(const Fingerprint& host, const Fingerprint& client,
                              std::span<const std::uint8_t> hostNonce, std::span<const std::uint8_t> clientNonce);
/// The code of a digest: its first 4 bytes as a big-endian number, modulo 1,000,000, as six
/// zero-padded digits. `digest` must hold at least 4 bytes.
std::string pairingCodeFromDigest(std::span<const std::uint8_t> digest);
/// Fails with invalidValue("pairing nonce of N bytes") unless the nonce has 32 bytes.
std::expected<void, ProtocolError> validatePairingNonce(std::span<const std::uint8_t> nonce);

/// The host's state for one exchange; a plain value owned by its session.
struct HostPairing {
    Fingerprint host;    ///< the host's own
    Fingerprint client;  ///< the peer's, from TLS
    Bytes nonce;         ///< the host's nonce

    /// A fresh exchange with a new nonce.
    static HostPairing start(Fingerprint host, Fingerprint client);
    /// What the host sends in pairCommit.
    Bytes commitment() const;
    /// On the client's nonce: validates it, then derives the code (host, client, host nonce,
    /// client nonce). The host then sends `nonce` in pairReveal.
    std::expected<std::string, ProtocolError> codeForClientNonce(std::span<const std::uint8_t> clientNonce) const;
};

/// The client's state for one exchange; a plain value owned by its session.
struct ClientPairing {
    Fingerprint host;                 ///< the peer's, from TLS
    Fingerprint client;               ///< the client's own
    Bytes nonce;                      ///< the client's nonce
    std::optional<Bytes> commitment;  ///< the host's, once it arrived

    /// A fresh exchange with a new nonce and no commitment.
    static ClientPairing start(Fingerprint host, Fingerprint client);
    /// Stores the host's commitment and returns the client's nonce to send in pairNonce.
    /// Fails, changing nothing, on a second commitment or one that is not 32 bytes.
    std::expected<Bytes, ProtocolError> receiveCommitment(std::span<const std::uint8_t> received);
    /// Checks the host's revealed nonce against the commitment and returns the code.
    std::expected<std::string, ProtocolError> receiveReveal(std::span<const std::uint8_t> hostNonce) const;
};

}  // namespace Tessalink
