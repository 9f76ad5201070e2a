#pragma once
// The local identity as the TLS library takes it: the certificate and its private key,
// already checked to belong together.

#include <openssl/types.h>

#include <memory>

#include "Tessalink/Core/Bytes.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

/// Made by `DeviceIdentity::tlsIdentity()`. Immutable; the OpenSSL objects are shared and
/// only read, so one value may be handed to several SSL_CTXs on any thread.
///
///     SSL_CTX_use_certificate_ASN1(ctx, int(id.certificateDER.size()), id.certificateDER.data());
///     SSL_CTX_use_PrivateKey(ctx, id.privateKey.get());   // or SSL_CTX_use_certificate(ctx, id.certificate.get())
struct TLSIdentity {
    /// The self-signed certificate, DER bytes.
    Bytes certificateDER;
    /// The P-256 private key; its public key is the certificate's.
    std::shared_ptr<EVP_PKEY> privateKey;
    /// `certificateDER` parsed.
    std::shared_ptr<X509> certificate;
    /// SHA-256 of `certificateDER`: what the peer pins.
    Fingerprint fingerprint;
};

}  // namespace Tessalink
