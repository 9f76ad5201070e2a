#include "Tessalink/Security/OpenSSLSupport.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink::OpenSSL {

CleanseOnExit::~CleanseOnExit() {
    if (!bytes_.empty()) {
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
    }
}

Digest sha256(std::initializer_list<std::span<const std::uint8_t>> parts) {
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    Digest digest{};
    unsigned int length = 0;
    bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    for (auto part : parts) {
        ok = ok && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1 && length == digest.size();
    if (!ok) {
        // SHA-256 over memory has no failure mode short of allocation failure.
        fatal(__FILE__, "SHA-256 failed");
    }
    return digest;
}

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
        // Without a working random source no key, serial or nonce can be made safely.
        fatal(__FILE__, "the secure random source failed");
    }
    return bytes;
}

void clearErrors() { ERR_clear_error(); }

}  // namespace Tessalink::OpenSSL
