/*
 * Turns a certificate into the SHA-256 of its DER bytes, and that digest into hex text, JSON and a
 * hash key. A parsed certificate is first encoded back to DER, so both ways in end at the same
 * digest. The shorter text forms are cut from one lower-case hex string, and reading JSON has one
 * parser behind a returning and a throwing entry point.
 */
#include "Tessalink/Security/Fingerprint.hpp"

#include <fmt/format.h>
#include <openssl/x509.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "Tessalink/Core/JsonText.hpp"
#include "Tessalink/Security/Base64.hpp"
#include "Tessalink/Security/OpenSSLSupport.hpp"

namespace Tessalink {

Fingerprint Fingerprint::ofCertificateDER(std::span<const std::uint8_t> certificateDER) {
    const auto digest = OpenSSL::sha256({certificateDER});
    return Fingerprint{Bytes(digest.begin(), digest.end())};
}

std::optional<Fingerprint> Fingerprint::ofCertificate(X509* certificate) {
    if (certificate == nullptr) {
        return std::nullopt;
    }
    // Called with no buffer, i2d_X509 only reports the encoded length, which sizes the buffer for
    // the second call.
    const int length = i2d_X509(certificate, nullptr);
    if (length <= 0) {
        OpenSSL::clearErrors();
        return std::nullopt;
    }
    Bytes der(static_cast<std::size_t>(length));
    // i2d_X509 moves the pointer it is given past the bytes it wrote, so it gets a copy and `der`
    // still marks the start.
    unsigned char* out = der.data();
    if (i2d_X509(certificate, &out) != length) {
        OpenSSL::clearErrors();
        return std::nullopt;
    }
    return ofCertificateDER(der);
}

std::vector<std::string> hexByteStrings(std::span<const std::uint8_t> bytes) {
    std::vector<std::string> texts;
    texts.reserve(bytes.size());
    for (auto byte : bytes) {
        texts.push_back(fmt::format("{:02x}", byte));
    }
    return texts;
}

std::string Fingerprint::hex() const {
    std::string text;
    for (const auto& pair : hexByteStrings(bytes)) {
        text += pair;
    }
    return text;
}

std::string Fingerprint::shortHex() const { return hex().substr(0, 16); }

std::string Fingerprint::description() const { return shortHex(); }

// A decoded fingerprint may be too short for two groups: the bytes ab cd give "ABCD" with no
// trailing space, and no bytes give an empty text.
std::string Fingerprint::displayID() const {
    const std::string head = hex().substr(0, 8);
    std::string text;
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (i == 4) {
            text += ' ';
        }
        text += static_cast<char>(std::toupper(static_cast<unsigned char>(head[i])));
    }
    return text;
}

void to_json(nlohmann::ordered_json& json, const Fingerprint& fingerprint) {
    json = nlohmann::ordered_json{{"bytes", Base64::encode(fingerprint.bytes)}};
}

std::expected<Fingerprint, std::string> fingerprintFromJson(const nlohmann::ordered_json& json) {
    const auto text = jsonMember(json, "bytes");
    if (!text) {
        return std::unexpected(text.error());
    }
    if (!(*text)->is_string()) {
        return std::unexpected("fingerprint bytes are not a string");
    }
    auto bytes = Base64::decode((*text)->get_ref<const std::string&>());
    if (!bytes) {
        return std::unexpected("fingerprint bytes are not Base64");
    }
    return Fingerprint{std::move(*bytes)};
}

void from_json(const nlohmann::ordered_json& json, Fingerprint& fingerprint) {
    auto read = fingerprintFromJson(json);
    if (!read) {
        throw std::invalid_argument(read.error());
    }
    // Assigned only after a successful read, so a throw leaves the caller's value as it was.
    fingerprint = std::move(*read);
}

}  // namespace Tessalink

// Hashes the raw bytes at their full length, so fingerprints that compare equal also hash equal.
std::size_t std::hash<Tessalink::Fingerprint>::operator()(const Tessalink::Fingerprint& f) const noexcept {
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(f.bytes.data()), f.bytes.size()));
}
