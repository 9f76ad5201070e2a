/*
 * Turns a device identity and an acceptance rule into an OpenSSL context that decides trust by
 * certificate fingerprint. The context is built and locked down once; during each handshake
 * OpenSSL calls back into the same parameters object, which hashes the peer's leaf and asks the
 * rule. After the handshake, the peer's fingerprint can be read back from the connection.
 */
#include "Tessalink/Net/TLSConfig.hpp"

#include <asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {
namespace {

// Replaces OpenSSL's whole chain verification: self-signed device certificates would never
// pass it, and only the leaf's fingerprint decides trust anyway.
int verifyCertificate(X509_STORE_CTX* store, void* arg) {
    // `arg` is the raw pointer that parameters() registers, with no ownership, so the
    // TLSParameters must outlive the handshakes that use its context.
    const auto* params = static_cast<const TLSParameters*>(arg);
    if (params->verifyPeer(X509_STORE_CTX_get0_cert(store))) {
        return 1;
    }
    // Returning 0 fails the handshake; the code set here becomes the connection's verify result.
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
}

}  // namespace

TLSParameters::TLSParameters(TLSConfig::AcceptPeer acceptPeer, TLSConfig::OnReject onReject)
    : context_(std::make_unique<asio::ssl::context>(asio::ssl::context::tls)),
      acceptPeer_(std::move(acceptPeer)),
      onReject_(std::move(onReject)) {}

TLSParameters::~TLSParameters() = default;

SSL_CTX* TLSParameters::native() { return context_->native_handle(); }

bool TLSParameters::verifyPeer(X509* certificate) const {
    if (certificate == nullptr) {
        return false;
    }
    const auto fingerprint = Fingerprint::ofCertificate(certificate);
    if (!fingerprint) {
        return false;
    }
    // An empty rule admits nobody: the test falls through to the refusal.
    if (acceptPeer_ && acceptPeer_(*fingerprint)) {
        return true;
    }
    Log::net().error("Rejected peer certificate {}", fingerprint->shortHex());
    if (onReject_) {
        onReject_(*fingerprint);
    }
    return false;
}

std::expected<std::shared_ptr<TLSParameters>, SecurityError> parameters(const TLSConfig& config,
                                                                         bool peerAuthenticationRequired,
                                                                         TLSConfig::OnReject onReject) {
    auto identity = config.identity().tlsIdentity();
    if (!identity) {
        return std::unexpected(identity.error());
    }
    std::shared_ptr<TLSParameters> params;
    try {
        // The private constructor is out of reach for make_shared. Asio throws when it cannot
        // create a context, and the catch turns that into an error value.
        params.reset(new TLSParameters(config.acceptPeer(), std::move(onReject)));
    } catch (const std::system_error&) {
        return std::unexpected(SecurityError::invalidCertificate());
    }
    SSL_CTX* ctx = params->native();

    if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
        return std::unexpected(SecurityError::invalidCertificate());
    }
    if (SSL_CTX_use_certificate(ctx, identity->certificate.get()) != 1) {
        return std::unexpected(SecurityError::invalidCertificate());
    }
    if (SSL_CTX_use_PrivateKey(ctx, identity->privateKey.get()) != 1) {
        return std::unexpected(SecurityError::invalidPrivateKey());
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(SecurityError::keyMismatch());
    }

    // A resumed session skips certificate verification, and with it the pin: no tickets, no
    // session cache, on either side.
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    // In TLS 1.3 the option above only makes a server's tickets stateful; a count of zero stops it
    // sending them.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    // Never SSL_VERIFY_NONE: with it OpenSSL ignores the callback's refusal.
    int mode = SSL_VERIFY_PEER;
    // Only a server heeds this flag. Without it, a client that sends no certificate would get
    // through with verifyCertificate never called.
    if (peerAuthenticationRequired) {
        mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, verifyCertificate, params.get());
    return params;
}

std::optional<Fingerprint> peerFingerprint(const SSL* ssl) {
    if (ssl == nullptr) {
        return std::nullopt;
    }
    // Borrowed from `ssl` without a new reference, so it must not be freed here.
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr) {
        return std::nullopt;
    }
    return Fingerprint::ofCertificate(leaf);
}

}  // namespace Tessalink
