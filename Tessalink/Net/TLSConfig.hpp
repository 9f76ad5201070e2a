#pragma once
// Which identity a side presents and which peers it accepts, and the OpenSSL context built
// from that: TLS 1.3 only, both sides present a certificate, and a peer is trusted exactly when
// a caller's rule accepts the SHA-256 of its leaf certificate. No certificate authority, host
// name or expiry enters the decision.

#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include <openssl/types.h>

#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/SecurityError.hpp"

// Only the connections that build TLS streams need the whole of Asio's TLS layer.
namespace asio::ssl {
class context;
}

namespace Tessalink {

/// An immutable value; any thread.
class TLSConfig {
public:
    /// True admits the peer. Called during the handshake on the network thread while other
    /// threads change what it consults (trust store, pairing window): it must lock for itself.
    using AcceptPeer = std::function<bool(const Fingerprint&)>;
    /// Told the fingerprint of a refused peer, on the network thread, once per refusal.
    using OnReject = std::function<void(const Fingerprint&)>;

    TLSConfig(DeviceIdentity identity, AcceptPeer acceptPeer)
        : identity_(std::move(identity)), acceptPeer_(std::move(acceptPeer)) {}

    /// Presented as the local TLS identity.
    const DeviceIdentity& identity() const { return identity_; }
    const AcceptPeer& acceptPeer() const { return acceptPeer_; }

private:
    DeviceIdentity identity_;
    AcceptPeer acceptPeer_;
};

/// The OpenSSL context connections are made with, and the pinning rule it consults. Shared by
/// the connections made from it, which keep it alive; after construction it is only read.
class TLSParameters {
public:
    ~TLSParameters();
    TLSParameters(const TLSParameters&) = delete;
    TLSParameters& operator=(const TLSParameters&) = delete;

    /// What TLS streams are made with. Any thread.
    asio::ssl::context& context() { return *context_; }
    /// The same context as OpenSSL's handle. Any thread.
    SSL_CTX* native();

    /// The verify step: admits the leaf `certificate` when the rule accepts its fingerprint;
    /// otherwise logs "Rejected peer certificate <shortHex>", tells `onReject` and refuses.
    /// A missing certificate is refused without a word.
    bool verifyPeer(X509* certificate) const;

private:
    friend std::expected<std::shared_ptr<TLSParameters>, SecurityError> parameters(const TLSConfig&, bool,
                                                                                    TLSConfig::OnReject);
    TLSParameters(TLSConfig::AcceptPeer acceptPeer, TLSConfig::OnReject onReject);

    std::unique_ptr<asio::ssl::context> context_;
    TLSConfig::AcceptPeer acceptPeer_;
    TLSConfig::OnReject onReject_;
};

/// Builds the context for `config`. With `peerAuthenticationRequired` (the host) a peer without
/// a certificate fails the handshake; without it (the client) the host's certificate is still
/// required and checked. Fails with the identity's own error, or invalidCertificate,
/// invalidPrivateKey or keyMismatch when OpenSSL refuses it.
std::expected<std::shared_ptr<TLSParameters>, SecurityError> parameters(const TLSConfig& config,
                                                                         bool peerAuthenticationRequired,
                                                                         TLSConfig::OnReject onReject);

/// The fingerprint of the peer's leaf certificate on an established connection, or absent.
std::optional<Fingerprint> peerFingerprint(const SSL* ssl);

}  // namespace Tessalink
