/*
 * Makes test certificates in two ways: through DeviceIdentity::generate, and field by field with
 * OpenSSL when the certificate must already be expired. Both kinds go through writeFiles when PEM
 * files are wanted. An error from generating or converting an identity is rethrown as
 * std::runtime_error, so a test stops at its setup.
 */
#include "tests/support/TestIdentity.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Tessalink::Testing {
namespace {

// unique_ptr skips its deleter when null, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openForWriting(const std::filesystem::path& path) {
    File file(std::fopen(path.c_str(), "w"));
    if (!file) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return file;
}

// Each temporary File lives until the end of its statement, so the data is flushed and closed
// before the function returns. The null cipher leaves the key unencrypted, so tools need no
// passphrase.
void writeFiles(X509* certificate, EVP_PKEY* key, const PemFiles& files) {
    PEM_write_X509(openForWriting(files.certificate).get(), certificate);
    PEM_write_PrivateKey(openForWriting(files.key).get(), key, nullptr, nullptr, 0, nullptr, nullptr);
}

}  // namespace

DeviceIdentity makeIdentity(std::string_view name) {
    auto identity = DeviceIdentity::generate(name, std::chrono::system_clock::now());
    if (!identity) {
        throw std::runtime_error("identity: " + identity.error().toString());
    }
    return std::move(*identity);
}

TLSIdentity tlsIdentity(const DeviceIdentity& identity) {
    auto tls = identity.tlsIdentity();
    if (!tls) {
        throw std::runtime_error("TLS identity: " + tls.error().toString());
    }
    return std::move(*tls);
}

PemFiles writePem(const DeviceIdentity& identity, const std::filesystem::path& dir, std::string_view stem) {
    const auto tls = tlsIdentity(identity);
    PemFiles files{dir / (std::string(stem) + ".crt"), dir / (std::string(stem) + ".key"), tls.fingerprint};
    writeFiles(tls.certificate.get(), tls.privateKey.get(), files);
    return files;
}

ExpiredCertificate makeExpiredCertificate(const std::filesystem::path& dir, std::string_view stem) {
    // Shared ownership, because the key and certificate also go into the returned TLSIdentity and
    // must outlive this function.
    std::shared_ptr<EVP_PKEY> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::shared_ptr<X509> certificate(X509_new(), X509_free);
    if (!key || !certificate) {
        throw std::runtime_error("cannot make an expired certificate");
    }
    constexpr long day = 24 * 60 * 60;
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 7);
    // Both offsets count from now: valid from 730 days ago until 365 days ago, a one-year lifetime
    // that ended a year back.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -730 * day);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), -365 * day);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Expired"), -1, -1,
                               0);
    // Issuer equal to subject makes it self-signed. Signing comes last because the signature
    // covers the fields set above.
    X509_set_issuer_name(certificate.get(), name);
    X509_set_pubkey(certificate.get(), key.get());
    if (X509_sign(certificate.get(), key.get(), EVP_sha256()) <= 0) {
        throw std::runtime_error("cannot sign an expired certificate");
    }
    auto fingerprint = Fingerprint::ofCertificate(certificate.get());
    PemFiles files{dir / (std::string(stem) + ".crt"), dir / (std::string(stem) + ".key"), *fingerprint};
    writeFiles(certificate.get(), key.get(), files);
    // A null pointer makes i2d_X509 allocate the buffer itself, hence the OPENSSL_free after the
    // copy.
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate.get(), &der);
    Bytes certificateDER(der, der + length);
    OPENSSL_free(der);
    return {files, TLSIdentity{std::move(certificateDER), key, certificate, *fingerprint}};
}

}  // namespace Tessalink::Testing
