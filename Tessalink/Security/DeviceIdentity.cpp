#include "Tessalink/Security/DeviceIdentity.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Security/Der.hpp"
#include "Tessalink/Security/OpenSSLSupport.hpp"
#include "Tessalink/Security/TrustStore.hpp"

namespace Tessalink {
namespace {

using OpenSSL::Owned;

constexpr std::size_t scalarSize = 32;

constexpr std::array<std::uint8_t, 8> ecdsaWithSHA256 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
constexpr std::array<std::uint8_t, 7> idEcPublicKey = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
constexpr std::array<std::uint8_t, 8> prime256v1 = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};
constexpr std::array<std::uint8_t, 3> commonNameAttribute = {0x55, 0x04, 0x03};

Owned<EC_GROUP> p256() { return Owned<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)); }

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};

struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

struct ParamBuildFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};

// The order n of P-256's base point, big-endian.
constexpr std::array<std::uint8_t, scalarSize> p256Order = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Whether `raw` is a private scalar of P-256: 32 big-endian bytes, 1 <= d < n (OpenSSL's import
// would accept some out-of-range scalars). Every such scalar makes a key; checked on the bytes,
// it costs nothing before any OpenSSL work.
bool isPrivateScalar(std::span<const std::uint8_t> raw) {
    return raw.size() == scalarSize && std::any_of(raw.begin(), raw.end(), [](std::uint8_t b) { return b != 0; }) &&
           std::lexicographical_compare(raw.begin(), raw.end(), p256Order.begin(), p256Order.end());
}

// The key object for a raw scalar, with its public point computed here: OpenSSL does not
// derive it when a key is imported, and a key without it cannot be matched to a certificate.
std::shared_ptr<EVP_PKEY> keyFromRaw(std::span<const std::uint8_t> raw) {
    if (!isPrivateScalar(raw)) {
        return nullptr;
    }
    auto group = p256();
    Owned<BN_CTX> bnContext(BN_CTX_new());
    // A secure number makes the parameter block below secure too, and freeing it wipes it.
    Owned<BIGNUM> scalar(BN_secure_new());
    if (!group || !bnContext || !scalar ||
        BN_bin2bn(raw.data(), static_cast<int>(raw.size()), scalar.get()) == nullptr) {
        return nullptr;
    }
    Owned<EC_POINT> point(EC_POINT_new(group.get()));
    std::array<std::uint8_t, 65> publicKey{};
    if (!point || EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, publicKey.data(), publicKey.size(),
                           bnContext.get()) != publicKey.size()) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
    if (!build ||
        OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, publicKey.data(), publicKey.size()) !=
            1) {
        return nullptr;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return nullptr;
    }
    return std::shared_ptr<EVP_PKEY>(key, PkeyFree{});
}

Bytes rawOf(EVP_PKEY* key) {
    BIGNUM* found = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &found) != 1) {
        return {};
    }
    Owned<BIGNUM> scalar(found);
    Bytes raw(scalarSize);
    if (BN_bn2binpad(scalar.get(), raw.data(), static_cast<int>(raw.size())) != static_cast<int>(scalarSize)) {
        OPENSSL_cleanse(raw.data(), raw.size());
        return {};
    }
    return raw;
}

Owned<BIGNUM> coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* found = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &found) != 1) {
        return nullptr;
    }
    return Owned<BIGNUM>(found);
}

// Whether y is the smaller of y and p - y, i.e. 2y < p.
bool isCompact(EVP_PKEY* key) {
    auto group = p256();
    Owned<BN_CTX> bnContext(BN_CTX_new());
    Owned<BIGNUM> prime(BN_new());
    auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    if (!group || !bnContext || !prime || !y ||
        EC_GROUP_get_curve(group.get(), prime.get(), nullptr, nullptr, bnContext.get()) != 1) {
        return false;
    }
    Owned<BIGNUM> twice(BN_new());
    return twice && BN_lshift1(twice.get(), y.get()) == 1 && BN_cmp(twice.get(), prime.get()) < 0;
}

// A fresh key whose public y is the smaller root. Negating d (d' = n - d) negates the point
// and so maps y to p - y: one generation always suffices.
std::shared_ptr<EVP_PKEY> generateCompactKey() {
    Owned<EVP_PKEY> fresh(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!fresh) {
        return nullptr;
    }
    Bytes raw = rawOf(fresh.get());
    OpenSSL::CleanseOnExit wipeRaw(raw);
    if (raw.empty()) {
        return nullptr;
    }
    if (!isCompact(fresh.get())) {
        auto group = p256();
        Owned<BIGNUM> scalar(BN_secure_new());
        if (!group || !scalar || BN_bin2bn(raw.data(), static_cast<int>(raw.size()), scalar.get()) == nullptr ||
            BN_sub(scalar.get(), EC_GROUP_get0_order(group.get()), scalar.get()) != 1 ||
            BN_bn2binpad(scalar.get(), raw.data(), static_cast<int>(raw.size())) != static_cast<int>(scalarSize)) {
            return nullptr;
        }
    }
    return keyFromRaw(raw);
}

Bytes uncompressedPublicKey(EVP_PKEY* key) {
    auto x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
    auto y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
    Bytes point(65);
    point[0] = 0x04;
    if (!x || !y || BN_bn2binpad(x.get(), point.data() + 1, 32) != 32 ||
        BN_bn2binpad(y.get(), point.data() + 33, 32) != 32) {
        return {};
    }
    return point;
}

std::optional<Bytes> sign(EVP_PKEY* key, std::span<const std::uint8_t> message) {
    Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::size_t size = 0;
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    Bytes signature(size);
    if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) {
        return std::nullopt;
    }
    signature.resize(size);
    return signature;
}

// Whether `der` begins with a SEQUENCE header of definite length that does not end exactly where
// `der` ends. Such bytes are no certificate: the reader refuses a length past the end, and a
// shorter one leaves bytes after the certificate. Other headers are left to OpenSSL, which
// refuses a bad one at once; this check is for the one case it would find only after parsing
// everything inside, public key included.
bool outerLengthDisagrees(std::span<const std::uint8_t> der) {
    if (der.size() < 2 || der[0] != 0x30 || der[1] == 0x80) {
        return false;
    }
    std::size_t header = 2;
    std::size_t length = der[1];
    if ((der[1] & 0x80) != 0) {
        const std::size_t count = der[1] & 0x7F;
        if (count > der.size() - header) {
            return false;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (length > (SIZE_MAX >> 8)) {
                return false;
            }
            length = (length << 8) | der[header + i];
        }
        header += count;
    }
    return length != der.size() - header;
}

// The certificate `der` holds, whole: bytes after it mean the blob is not a certificate, even if
// a prefix parses. OpenSSL 3 builds a decoder for the public key inside every certificate it
// parses, which makes a parse costly; the framing is checked first.
std::expected<Owned<X509>, SecurityError> parseCertificate(std::span<const std::uint8_t> der) {
    if (outerLengthDisagrees(der)) {
        return std::unexpected(SecurityError::invalidCertificate());
    }
    const unsigned char* cursor = der.data();
    Owned<X509> parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!parsed || cursor != der.data() + der.size()) {
        OpenSSL::clearErrors();
        return std::unexpected(SecurityError::invalidCertificate());
    }
    return parsed;
}

// Structural checks only, no validity dates: an expired certificate keeps working, so an
// upgrade never forces every device to pair again.
std::expected<void, SecurityError> checkMatch(X509* certificate, EVP_PKEY* key) {
    if (X509_check_private_key(certificate, key) != 1) {
        OpenSSL::clearErrors();
        return std::unexpected(SecurityError::keyMismatch());
    }
    return {};
}

Bytes name(std::string_view commonName) {
    return DER::sequence(
        {DER::set({DER::sequence({DER::objectIdentifier(commonNameAttribute), DER::utf8String(commonName)})})});
}

}  // namespace

DeviceIdentity::DeviceIdentity(std::shared_ptr<EVP_PKEY> key, Bytes certificateDER)
    : privateKey_(std::move(key)),
      certificateDER_(std::move(certificateDER)),
      fingerprint_(Fingerprint::ofCertificateDER(certificateDER_)) {}

std::expected<DeviceIdentity, SecurityError> DeviceIdentity::generate(std::string_view commonName, Time now) {
    auto key = generateCompactKey();
    const Bytes publicKey = key ? uncompressedPublicKey(key.get()) : Bytes{};
    if (publicKey.empty()) {
        OpenSSL::clearErrors();
        return std::unexpected(SecurityError::invalidPrivateKey());
    }

    Bytes serial = OpenSSL::randomBytes(16);
    // Positive, and a first byte that is never zero, so the INTEGER always has 16 bytes.
    serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7E) | 0x01);

    const Bytes algorithm = DER::sequence({DER::objectIdentifier(ecdsaWithSHA256)});
    const Bytes issuer = name(commonName);
    const std::array<std::uint8_t, 1> version3 = {0x02};
    const Bytes tbs = DER::sequence({
        DER::constructed(0xA0, {DER::integer(version3)}),
        DER::integer(serial),
        algorithm,
        issuer,
        DER::sequence({DER::time(now - std::chrono::seconds(86'400)), DER::time(now + validity)}),
        issuer,
        DER::sequence({DER::sequence({DER::objectIdentifier(idEcPublicKey), DER::objectIdentifier(prime256v1)}),
                       DER::bitString(publicKey)}),
    });
    const auto signature = sign(key.get(), tbs);
    if (!signature) {
        OpenSSL::clearErrors();
        return std::unexpected(SecurityError::invalidPrivateKey());
    }
    DeviceIdentity identity(std::move(key), DER::sequence({tbs, algorithm, DER::bitString(*signature)}));
    if (auto checked = identity.tlsIdentity(); !checked) {
        return std::unexpected(checked.error());
    }
    return identity;
}

std::expected<DeviceIdentity, SecurityError> DeviceIdentity::fromStored(std::span<const std::uint8_t> privateKeyRaw,
                                                                        std::span<const std::uint8_t> certificateDER) {
    if (!isPrivateScalar(privateKeyRaw)) {
        return std::unexpected(SecurityError::invalidPrivateKey());
    }
    // A scalar in range always makes a key, so the certificate is parsed before the key is
    // made: the outcome is the same as checking them in turn, and a certificate that does not
    // parse costs no key.
    auto certificate = parseCertificate(certificateDER);
    if (!certificate) {
        return std::unexpected(certificate.error());
    }
    auto key = keyFromRaw(privateKeyRaw);
    if (!key) {
        OpenSSL::clearErrors();
        return std::unexpected(SecurityError::invalidPrivateKey());
    }
    if (auto matched = checkMatch(certificate->get(), key.get()); !matched) {
        return std::unexpected(matched.error());
    }
    return DeviceIdentity(std::move(key), Bytes(certificateDER.begin(), certificateDER.end()));
}

std::expected<TLSIdentity, SecurityError> DeviceIdentity::tlsIdentity() const {
    auto parsed = parseCertificate(certificateDER_);
    if (!parsed) {
        return std::unexpected(parsed.error());
    }
    if (!privateKey_) {
        return std::unexpected(SecurityError::invalidPrivateKey());
    }
    if (auto matched = checkMatch(parsed->get(), privateKey_.get()); !matched) {
        return std::unexpected(matched.error());
    }
    return TLSIdentity{certificateDER_, privateKey_, std::shared_ptr<X509>(parsed->release(), OpenSSL::Free{}),
                       fingerprint_};
}

Bytes DeviceIdentity::privateKeyRaw() const { return privateKey_ ? rawOf(privateKey_.get()) : Bytes{}; }

std::expected<DeviceIdentity, SecurityError> DeviceIdentity::loadOrCreate(SecretStore& store,
                                                                          std::string_view commonName, Time now) {
    auto storedKey = store.read(identityKeyAccount);
    if (!storedKey) {
        return std::unexpected(storedKey.error());
    }
    Bytes keyBytes = storedKey->value_or(Bytes{});
    if (storedKey->has_value()) {
        OPENSSL_cleanse((*storedKey)->data(), (*storedKey)->size());
    }
    OpenSSL::CleanseOnExit wipeKey(keyBytes);

    if (storedKey->has_value()) {
        auto storedCert = store.read(identityCertAccount);
        if (!storedCert) {
            return std::unexpected(storedCert.error());
        }
        if (storedCert->has_value()) {
            auto rebuilt = fromStored(keyBytes, **storedCert);
            if (rebuilt) {
                return rebuilt;
            }
            Log::net().error("Stored identity is unusable ({}); creating a new one", rebuilt.error().toString());
        }
    }

    auto created = generate(commonName, now);
    if (!created) {
        return std::unexpected(created.error());
    }
    Bytes raw = created->privateKeyRaw();
    OpenSSL::CleanseOnExit wipeRaw(raw);
    if (auto written = store.write(raw, identityKeyAccount); !written) {
        return std::unexpected(written.error());
    }
    if (auto written = store.write(created->certificateDER(), identityCertAccount); !written) {
        return std::unexpected(written.error());
    }
    Log::net().info("Created device identity {}", created->fingerprint().shortHex());
    return created;
}

std::span<const std::string_view> identityAndPairingAccounts() {
    static constexpr std::array<std::string_view, 4> accounts = {identityKeyAccount, identityCertAccount,
                                                                 pairedDevicesAccount, pairedDevicesUnreadableAccount};
    return accounts;
}

std::expected<void, SecurityError> eraseIdentityAndPairings(SecretStore& store) {
    for (auto account : identityAndPairingAccounts()) {
        if (auto erased = store.erase(account); !erased) {
            return erased;
        }
    }
    return {};
}

}  // namespace Tessalink
