/*
 * Computes a commit-and-reveal exchange that gives two devices the same six-digit code. The host
 * commits to its nonce with an HMAC over both fingerprints, the client stores that and answers
 * with its own nonce, and the host derives the code and reveals its nonce. The client recomputes
 * the HMAC before it derives the code. Both roles share the same free functions, so a change to a
 * label or to the argument order must reach both devices at once.
 */
#include "Tessalink/Security/Pairing.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Security/OpenSSLSupport.hpp"

namespace Tessalink {
namespace {

// Views the characters without copying, so the text must outlive the span; the labels passed here
// are constants.
std::span<const std::uint8_t> ascii(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

const std::string mismatch = "pairing reveal does not match commitment";

}  // namespace

Bytes makePairingNonce() { return OpenSSL::randomBytes(pairingNonceSize); }

Bytes pairingCommitment(std::span<const std::uint8_t> nonce, const Fingerprint& host, const Fingerprint& client) {
    Bytes message(ascii(hmacLabel).begin(), ascii(hmacLabel).end());
    message.insert(message.end(), host.bytes.begin(), host.bytes.end());
    message.insert(message.end(), client.bytes.begin(), client.bytes.end());
    // Sized for the largest digest OpenSSL has, then cut to the length HMAC reports, 32 bytes for
    // SHA-256.
    Bytes mac(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // HMAC() reads no key bytes for an empty key but still needs a valid pointer.
    static const std::uint8_t emptyKey = 0;
    const std::uint8_t* key = nonce.empty() ? &emptyKey : nonce.data();
    if (HMAC(EVP_sha256(), key, static_cast<int>(nonce.size()), message.data(), message.size(), mac.data(), &length) ==
        nullptr) {
        fatal(__FILE__, "HMAC-SHA256 failed");
    }
    mac.resize(length);
    return mac;
}

std::string derivePairingCode(const Fingerprint& host, const Fingerprint& client,
                              std::span<const std::uint8_t> hostNonce, std::span<const std::uint8_t> clientNonce) {
    const auto digest = OpenSSL::sha256({ascii(digestLabel), host.bytes, client.bytes, hostNonce, clientNonce});
    return pairingCodeFromDigest(digest);
}

std::string pairingCodeFromDigest(std::span<const std::uint8_t> digest) {
    if (digest.size() < 4) {
        fatal(__FILE__, "a pairing digest has at least 4 bytes");
    }
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. Example: 00 0F 42 45 is 1,000,005, which leaves 5 and gives
    // "000005".
    const std::uint32_t n = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                            (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
    return fmt::format("{:06}", n % 1'000'000);
}

std::expected<void, ProtocolError> validatePairingNonce(std::span<const std::uint8_t> nonce) {
    // The code digest joins both nonces without a separator, so a fixed length keeps the boundary
    // between them unambiguous.
    if (nonce.size() != pairingNonceSize) {
        return std::unexpected(ProtocolError::invalidValue(fmt::format("pairing nonce of {} bytes", nonce.size())));
    }
    return {};
}

HostPairing HostPairing::start(Fingerprint host, Fingerprint client) {
    return HostPairing{std::move(host), std::move(client), makePairingNonce()};
}

Bytes HostPairing::commitment() const { return pairingCommitment(nonce, host, client); }

std::expected<std::string, ProtocolError> HostPairing::codeForClientNonce(
    std::span<const std::uint8_t> clientNonce) const {
    if (auto valid = validatePairingNonce(clientNonce); !valid) {
        return std::unexpected(valid.error());
    }
    return derivePairingCode(host, client, nonce, clientNonce);
}

ClientPairing ClientPairing::start(Fingerprint host, Fingerprint client) {
    return ClientPairing{std::move(host), std::move(client), makePairingNonce(), std::nullopt};
}

std::expected<Bytes, ProtocolError> ClientPairing::receiveCommitment(std::span<const std::uint8_t> received) {
    // Accepting another commitment would let the host change its choice after it has learned the
    // client's nonce.
    if (commitment) {
        return std::unexpected(ProtocolError::invalidValue("second pairing commitment"));
    }
    if (received.size() != pairingCommitmentSize) {
        return std::unexpected(
            ProtocolError::invalidValue(fmt::format("pairing commitment of {} bytes", received.size())));
    }
    commitment = Bytes(received.begin(), received.end());
    // The nonce is handed out only once the commitment is stored, so the host is bound before it
    // sees this value.
    return nonce;
}

std::expected<std::string, ProtocolError> ClientPairing::receiveReveal(std::span<const std::uint8_t> hostNonce) const {
    if (auto valid = validatePairingNonce(hostNonce); !valid) {
        return std::unexpected(valid.error());
    }
    // A reveal that arrives before any commitment fails with the same text as one that does not
    // match.
    if (!commitment) {
        return std::unexpected(ProtocolError::invalidValue(mismatch));
    }
    // Recomputed from the fingerprints this side holds, so a host that saw a different certificate
    // on either end fails here even with the right nonce.
    const Bytes expected = pairingCommitment(hostNonce, host, client);
    // Constant time, so a forged reveal learns nothing from how long the check took.
    if (expected.size() != commitment->size() ||
        CRYPTO_memcmp(expected.data(), commitment->data(), expected.size()) != 0) {
        return std::unexpected(ProtocolError::invalidValue(mismatch));
    }
    return derivePairingCode(host, client, hostNonce, nonce);
}

}  // namespace Tessalink
