#pragma once
// Device identities and certificate files for tests.

#include <filesystem>
#include <string_view>

#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/Fingerprint.hpp"
#include "Tessalink/Security/TLSIdentity.hpp"

namespace Tessalink::Testing {

/// A fresh device identity, as a device makes one on first start.
DeviceIdentity makeIdentity(std::string_view name);
/// Its TLS form.
TLSIdentity tlsIdentity(const DeviceIdentity& identity);

/// A certificate and its key as PEM files, for tools such as the openssl command.
struct PemFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
    Fingerprint fingerprint;
};

/// Writes `identity` to `<stem>.crt` and `<stem>.key` in `dir`.
PemFiles writePem(const DeviceIdentity& identity, const std::filesystem::path& dir, std::string_view stem);

/// A self-signed P-256 certificate whose validity ended a year ago, with its key: as files,
/// and as a TLS identity.
struct ExpiredCertificate {
    PemFiles files;
    TLSIdentity identity;
};
ExpiredCertificate makeExpiredCertificate(const std::filesystem::path& dir, std::string_view stem);

}  // namespace Tessalink::Testing
