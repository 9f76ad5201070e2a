#pragma once
// Owners for OpenSSL objects and the few digests the security code shares. Internal to
// Tessalink/Security.

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink::OpenSSL {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(BIGNUM* p) const { BN_clear_free(p); }
    void operator()(BN_CTX* p) const { BN_CTX_free(p); }
    void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
    void operator()(EC_POINT* p) const { EC_POINT_clear_free(p); }
    void operator()(X509* p) const { X509_free(p); }
};

template <typename T>
using Owned = std::unique_ptr<T, Free>;

/// Wipes a buffer holding key material when it goes out of scope.
class CleanseOnExit {
public:
    explicit CleanseOnExit(Bytes& bytes) : bytes_(bytes) {}
    ~CleanseOnExit();
    CleanseOnExit(const CleanseOnExit&) = delete;
    CleanseOnExit& operator=(const CleanseOnExit&) = delete;

private:
    Bytes& bytes_;
};

using Digest = std::array<std::uint8_t, 32>;

/// SHA-256 over the concatenation of `parts`.
Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts);
/// `count` bytes from the system's secure random source; a failing source is fatal.
Bytes randomBytes(std::size_t count);
/// Empties OpenSSL's error queue for this thread, so a failure we have handled does not
/// surface in a later TLS call on the same thread.
void clearErrors();

}  // namespace Tessalink::OpenSSL
