/*
 * Checks how a device identity is generated, encoded, rebuilt from stored bytes, and loaded from
 * or erased from a secret store. The certificate tests split the DER with a small reader and
 * compare the parts with fixed bytes, then let the openssl command and a TLS context judge the
 * result. Most store tests use a fake that records writes and erases in order and fails on
 * request, so they pin the sequence of store calls as well as the outcome. Time is passed in, so
 * dates in certificates are predictable.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <chrono>
#include <fstream>
#include <string>

#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/FakeSecretStore.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempFolder.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono;
using Testing::FakeSecretStore;
using Testing::LogCapture;
using Testing::runCommand;
using Testing::shellQuoted;
using Testing::TempFolder;

// A reader of DER elements written independently of the writer under test.
struct Element {
    std::uint8_t tag;
    Bytes content;
    // Header and content together, for comparing an element including its tag and length bytes.
    Bytes whole;
};

// Splits data into the elements lying side by side at one level and does not descend; callers pass
// an element's content back in to go deeper. It expects complete, definite-length DER with
// one-byte tags.
std::vector<Element> children(std::span<const std::uint8_t> data) {
    std::vector<Element> out;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t start = at;
        const std::uint8_t tag = data[at++];
        std::size_t length = data[at++];
        // Long form: the low seven bits count the length bytes that follow, highest first. For 82
        // 01 2C the count is 2 and the length becomes (1 << 8) | 0x2C = 300.
        if (length & 0x80) {
            const std::size_t count = length & 0x7F;
            length = 0;
            for (std::size_t i = 0; i < count; ++i) {
                length = (length << 8) | data[at++];
            }
        }
        // Here at stands just past the header, so content begins at at while whole begins at
        // start.
        out.push_back(Element{tag, Bytes(data.begin() + at, data.begin() + at + length),
                              Bytes(data.begin() + start, data.begin() + at + length)});
        at += length;
    }
    return out;
}

// Reads two digits per byte; an odd last digit would be dropped, so literals need an even length.
Bytes hexBytes(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

sys_seconds at(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// The extra 900 ms must not show up in the certificate, whose times have whole seconds.
const auto march2026 = at(2026, 3, 1, 10, 20, 30) + milliseconds(900);

// Aborts on failure because there is no identity to return, and gtest's ASSERT macros cannot be
// used in a function that returns a value.
DeviceIdentity makeIdentity(const std::string& name = "Pelmaris", DeviceIdentity::Time now = march2026) {
    auto identity = DeviceIdentity::generate(name, now);
    if (!identity) {
        ADD_FAILURE() << identity.error().toString();
        std::abort();
    }
    return *identity;
}

struct Fields {
    std::vector<Element> certificate;  // tbs, algorithm, signature
    // In X.509 order: version, serial, signature algorithm, issuer, validity, subject, public key.
    // The tests index it by these positions, 0 to 6.
    std::vector<Element> tbs;
};

// Unwraps two levels: the one outer SEQUENCE into its three parts, then the first of those into
// seven fields.
Fields fieldsOf(const DeviceIdentity& identity) {
    auto top = children(identity.certificateDER());
    EXPECT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0].tag, 0x30);
    Fields f;
    f.certificate = children(top[0].content);
    EXPECT_EQ(f.certificate.size(), 3u);
    f.tbs = children(f.certificate[0].content);
    EXPECT_EQ(f.tbs.size(), 7u);
    return f;
}

TEST(DeviceIdentityTests, CertificateFieldsAreWrittenByteForByte) {
    const auto identity = makeIdentity();
    const auto f = fieldsOf(identity);
    const Bytes algorithm = hexBytes("300a06082a8648ce3d040302");
    // The nested lengths fit an eight-letter name only: 08, then 5 + 2 + 8 = 0f, then 11, then 13,
    // each outer one adding a two-byte header. A name of another length needs other bytes here.
    const Bytes name = concat({hexBytes("3013311130"
                                        "0f0603550403"
                                        "0c08"),
                               ascii("Pelmaris")});

    // Context tag 0 around INTEGER 2, which is how X.509 writes version 3.
    EXPECT_EQ(f.tbs[0].whole, hexBytes("a003020102"));
    // Serial: 02 10 then 16 bytes whose first is odd and at most 7F.
    ASSERT_EQ(f.tbs[1].whole.size(), 18u);
    EXPECT_EQ(f.tbs[1].whole[0], 0x02);
    EXPECT_EQ(f.tbs[1].whole[1], 0x10);
    // The mask tests the top and lowest bit together. A clear top bit avoids an added zero byte,
    // and a set low bit keeps the first byte from being zero and dropped, so the serial stays at
    // 16 bytes.
    EXPECT_EQ(f.tbs[1].content[0] & 0x81, 0x01);
    EXPECT_EQ(f.tbs[2].whole, algorithm);
    EXPECT_EQ(f.tbs[3].whole, name);
    // Validity starts one day before now, on 28 February 2026. It ends 20 * 365 = 7300 days after
    // now, not after the start: five leap days lie between, so 1 March 2046 moves back to 24
    // February.
    EXPECT_EQ(f.tbs[4].whole,
              concat({hexBytes("301e170d"), ascii("260228102030Z"), hexBytes("170d"), ascii("460224102030Z")}));
    EXPECT_EQ(f.tbs[5].whole, name);
    const Bytes spkiHead = hexBytes(
        "3059301306072a8648ce3d020106082a8648ce3d030107034200"
        "04");
    // The head ends in 04, the mark of an uncompressed point; 32 bytes of x and 32 of y follow.
    ASSERT_EQ(f.tbs[6].whole.size(), spkiHead.size() + 64);
    EXPECT_EQ(Bytes(f.tbs[6].whole.begin(), f.tbs[6].whole.begin() + spkiHead.size()), spkiHead);
    EXPECT_EQ(f.certificate[1].whole, algorithm);
    // BIT STRING: no unused bits, then the DER signature SEQUENCE.
    EXPECT_EQ(f.certificate[2].tag, 0x03);
    EXPECT_EQ(f.certificate[2].content[0], 0x00);
    // Only the start of the signature is fixed: its bytes and even its length vary from one
    // signing to the next.
    EXPECT_EQ(f.certificate[2].content[1], 0x30);
    EXPECT_EQ(identity.fingerprint(), Fingerprint::ofCertificateDER(identity.certificateDER()));
}

TEST(DeviceIdentityTests, ValidityEndsInGeneralizedTimeFrom2050) {
    // 20 years of 365 days from 2031-06-15 cross five leap days.
    const auto identity = makeIdentity("Pelmaris", at(2031, 6, 15, 8, 0, 0));
    const auto validity = children(fieldsOf(identity).tbs[4].content);
    ASSERT_EQ(validity.size(), 2u);
    EXPECT_EQ(validity[0].whole, concat({hexBytes("170d"), ascii("310614080000Z")}));
    // The start in 2031 uses tag 17 and the end in 2051 tag 18, so one certificate carries both
    // time forms. 15 June less five leap days gives 10 June.
    EXPECT_EQ(validity[1].whole, concat({hexBytes("180f"), ascii("20510610080000Z")}));
}

TEST(DeviceIdentityTests, PublicKeyIsTheCompactRoot) {
    // y must not exceed (p - 1) / 2, so that it is the smaller of y and p - y.
    const Bytes half = hexBytes("7fffffff800000008000000000000000000000007fffffffffffffffffffffff");
    // One key could meet the rule by luck about half the time. Sixteen fresh keys would all do so
    // only about once in 65536 runs.
    for (int i = 0; i < 16; ++i) {
        const auto spki = fieldsOf(makeIdentity()).tbs[6].whole;
        // The public key field ends with the point, so its last 32 bytes are y.
        const Bytes y(spki.end() - 32, spki.end());
        // Both are 32 bytes with the highest byte first, so comparing the vectors byte by byte
        // equals comparing the numbers.
        EXPECT_LE(y, half);
    }
}

// Name and time are equal here, so any difference has to come from the random key and serial.
TEST(DeviceIdentityTests, TwoIdentitiesOfTheSameNameAndTimeDiffer) {
    const auto a = makeIdentity();
    const auto b = makeIdentity();
    EXPECT_NE(a.fingerprint(), b.fingerprint());
    EXPECT_NE(a.privateKeyRaw(), b.privateKeyRaw());
    EXPECT_NE(fieldsOf(a).tbs[1].whole, fieldsOf(b).tbs[1].whole);
}

// A peer we did not write reads our certificate: it parses, its self-signature verifies, its
// SHA-256 is our fingerprint, and the key we store is the certificate's.
TEST(DeviceIdentityTests, OpensslAcceptsTheCertificate) {
    // A long name makes every enclosing length use the long form.
    for (const std::string& name : {std::string("Pelmaris"), std::string(300, 'n'), std::string("Caf\u00e9 \u2615")}) {
        // Uses the real clock because openssl verify checks the validity period against the
        // current time.
        const auto identity = makeIdentity(name, system_clock::now());
        TempFolder folder;
        const auto der = (folder / "cert.der").string();
        const auto pem = (folder / "cert.pem").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before openssl opens the file.
        std::ofstream(der, std::ios::binary)
            .write(reinterpret_cast<const char*>(identity.certificateDER().data()),
                   static_cast<std::streamsize>(identity.certificateDER().size()));

        // The utf8 name option prints the accented name as it is; otherwise openssl would escape
        // it and the search for the name would fail.
        const auto text = runCommand("openssl x509 -inform DER -in " + shellQuoted(der) +
                                     " -noout -text -nameopt utf8,sep_comma_plus");
        ASSERT_EQ(text.exitCode, 0) << text.output;
        for (const std::string& expected : std::vector<std::string>{
                 "Version: 3 (0x2)", "Signature Algorithm: ecdsa-with-SHA256", "Public Key Algorithm: id-ecPublicKey",
                 "ASN1 OID: prime256v1", "Issuer: CN=" + name, "Subject: CN=" + name}) {
            EXPECT_NE(text.output.find(expected), std::string::npos) << expected << "\n" << text.output;
        }

        // Converted because openssl reads the -CAfile argument as PEM.
        ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + shellQuoted(der) + " -out " + shellQuoted(pem)).exitCode,
                  0);
        // The certificate serves as its own trust anchor. Without -check_ss_sig openssl skips the
        // signature of a trusted self-signed root, and the check would prove little.
        const auto verify =
            runCommand("openssl verify -check_ss_sig -CAfile " + shellQuoted(pem) + " " + shellQuoted(pem));
        EXPECT_EQ(verify.exitCode, 0) << verify.output;
        EXPECT_NE(verify.output.find(": OK"), std::string::npos) << verify.output;

        const auto fingerprint =
            runCommand("openssl x509 -inform DER -in " + shellQuoted(der) + " -noout -fingerprint -sha256");
        ASSERT_EQ(fingerprint.exitCode, 0) << fingerprint.output;
        std::string hex;
        // After the equals sign openssl prints upper-case pairs separated by colons. Keeping only
        // hex digits and lowering them gives the form that hex() returns.
        for (char c : fingerprint.output.substr(fingerprint.output.find('=') + 1)) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        }
        EXPECT_EQ(hex, identity.fingerprint().hex());
    }
}

TEST(DeviceIdentityTests, OpensslRefusesATamperedSignature) {
    auto identity = makeIdentity("Pelmaris", system_clock::now());
    Bytes der = identity.certificateDER();
    // Flipping one bit leaves all lengths as they were, so the file still parses and only the
    // signature check can fail.
    der[der.size() - 5] ^= 0x01;  // inside s of the signature
    TempFolder folder;
    const auto path = (folder / "cert.der").string();
    const auto pem = (folder / "cert.pem").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    // The conversion has to succeed: it shows that the altered certificate is still readable and
    // that the refusal below is about the signature.
    ASSERT_EQ(runCommand("openssl x509 -inform DER -in " + shellQuoted(path) + " -out " + shellQuoted(pem)).exitCode,
              0);
    EXPECT_NE(runCommand("openssl verify -check_ss_sig -CAfile " + shellQuoted(pem) + " " + shellQuoted(pem)).exitCode,
              0);
}

TEST(DeviceIdentityTests, TlsIdentityLoadsIntoATlsContext) {
    const auto identity = makeIdentity();
    auto tls = identity.tlsIdentity();
    ASSERT_TRUE(tls.has_value()) << tls.error().toString();
    EXPECT_EQ(tls->certificateDER, identity.certificateDER());
    EXPECT_EQ(tls->fingerprint, identity.fingerprint());
    EXPECT_EQ(Fingerprint::ofCertificate(tls->certificate.get()), identity.fingerprint());

    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    ASSERT_TRUE(ctx);
    // Loads the stored DER bytes and not the parsed certificate, so both forms in the TLS identity
    // are exercised. OpenSSL returns 1 on success.
    EXPECT_EQ(SSL_CTX_use_certificate_ASN1(ctx.get(), static_cast<int>(tls->certificateDER.size()),
                                           tls->certificateDER.data()),
              1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(ctx.get(), tls->privateKey.get()), 1);
    // Confirms that the loaded private key belongs to the loaded certificate.
    EXPECT_EQ(SSL_CTX_check_private_key(ctx.get()), 1);
}

// Each case gives fromStored a key and a certificate, and the expected error shows which check
// stopped it. The case where both are bad must report the key, which fixes the order; a mismatch
// can be reported only once both parts have loaded.
TEST(DeviceIdentityTests, RebuildingChecksKeyThenCertificateThenTheirMatch) {
    const auto a = makeIdentity();
    const auto b = makeIdentity();
    const Bytes key = a.privateKeyRaw();
    Bytes truncatedCert = a.certificateDER();
    truncatedCert.pop_back();
    Bytes trailingCert = a.certificateDER();
    trailingCert.push_back(0x00);
    const Bytes order = hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // The certificate's outer length as OpenSSL also reads it: with a leading zero byte, and
    // left open (indefinite, ended by two zero bytes).
    const Bytes& der = a.certificateDER();
    // The slices below rely on a four-byte outer header, 30 82 and two length bytes. The padded
    // form keeps those two bytes and puts 83 00 before them; the open form skips all four and
    // writes 30 80.
    ASSERT_EQ(der[1], 0x82);
    const Bytes paddedLength = concat({Bytes{0x30, 0x83, 0x00}, Bytes(der.begin() + 2, der.end())});
    const Bytes openLength = concat({Bytes{0x30, 0x80}, Bytes(der.begin() + 4, der.end()), Bytes{0, 0}});
    Bytes insertedByte = a.certificateDER();
    // The outer length is left unchanged, so it no longer covers the whole input.
    insertedByte.insert(insertedByte.begin() + 100, 0x00);

    struct Case {
        const char* what;
        Bytes key;
        Bytes certificate;
        // nullopt means that the rebuild has to succeed.
        std::optional<SecurityError> error;
    };
    const Case cases[] = {
        {"own pair", key, a.certificateDER(), std::nullopt},
        {"31-byte key", Bytes(key.begin(), key.end() - 1), a.certificateDER(), SecurityError::invalidPrivateKey()},
        {"33-byte key", concat({Bytes{0}, key}), a.certificateDER(), SecurityError::invalidPrivateKey()},
        {"zero scalar", Bytes(32, 0), a.certificateDER(), SecurityError::invalidPrivateKey()},
        {"scalar = n", order, a.certificateDER(), SecurityError::invalidPrivateKey()},
        {"bad key, bad cert", Bytes(5, 1), ascii("junk"), SecurityError::invalidPrivateKey()},
        {"junk certificate", key, ascii("junk"), SecurityError::invalidCertificate()},
        {"empty certificate", key, Bytes{}, SecurityError::invalidCertificate()},
        {"truncated certificate", key, truncatedCert, SecurityError::invalidCertificate()},
        {"trailing byte", key, trailingCert, SecurityError::invalidCertificate()},
        {"a byte inserted inside", key, insertedByte, SecurityError::invalidCertificate()},
        {"outer length with a leading zero", key, paddedLength, std::nullopt},
        {"outer length left open", key, openLength, std::nullopt},
        {"other identity's certificate", key, b.certificateDER(), SecurityError::keyMismatch()},
    };
    for (const auto& c : cases) {
        auto rebuilt = DeviceIdentity::fromStored(c.key, c.certificate);
        if (c.error) {
            ASSERT_FALSE(rebuilt.has_value()) << c.what;
            EXPECT_EQ(rebuilt.error(), *c.error) << c.what << ": " << rebuilt.error().toString();
        } else {
            ASSERT_TRUE(rebuilt.has_value()) << c.what << ": " << rebuilt.error().toString();
            // The fingerprint is of the bytes stored: a's own for a's certificate as written.
            EXPECT_EQ(rebuilt->fingerprint(), Fingerprint::ofCertificateDER(c.certificate)) << c.what;
            // The two unusual length forms must come back as they were stored: re-encoding them
            // would change the bytes and with them the fingerprint.
            EXPECT_EQ(rebuilt->certificateDER(), c.certificate) << c.what;
            EXPECT_EQ(rebuilt->privateKeyRaw(), key);
        }
    }
}

TEST(DeviceIdentityTests, ScalarNMinusOneIsAValidKey) {
    // The largest valid scalar: it must load (and then not match a's certificate).
    const Bytes largest = hexBytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550");
    // The certificate belongs to a fresh identity, so keyMismatch is the expected end. It proves
    // that the key passed its own check, since a refused key would give invalidPrivateKey first.
    auto rebuilt = DeviceIdentity::fromStored(largest, makeIdentity().certificateDER());
    ASSERT_FALSE(rebuilt.has_value());
    EXPECT_EQ(rebuilt.error(), SecurityError::keyMismatch());
}

TEST(DeviceIdentityTests, ErrorTextForms) {
    // The text says secretService although the factory is called keychain; the code is printed
    // with its sign.
    EXPECT_EQ(SecurityError::keychain(-25300).toString(), "secretService(-25300)");
    EXPECT_EQ(SecurityError::invalidCertificate().toString(), "invalidCertificate");
    EXPECT_EQ(SecurityError::invalidPrivateKey().toString(), "invalidPrivateKey");
    EXPECT_EQ(SecurityError::keyMismatch().toString(), "keyMismatch");
    EXPECT_EQ(SecurityError::keychain(1), SecurityError::keychain(1));
    // The code takes part in the comparison, so the store tests can tell one failure from another.
    EXPECT_NE(SecurityError::keychain(1), SecurityError::keychain(2));
}

// ---- loadOrCreate

std::string key(std::string_view account) { return std::string(account); }

TEST(DeviceIdentityTests, LoadOrCreateOnAnEmptyStoreCreatesOnceThenLoads) {
    FakeSecretStore store;
    LogCapture log;
    auto first = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
    ASSERT_TRUE(first.has_value()) << first.error().toString();
    // The key is written first, then the certificate. The failed-write test below depends on this
    // order for its half-written case.
    EXPECT_EQ(store.writes(), (std::vector<std::string>{key(identityKeyAccount), key(identityCertAccount)}));
    EXPECT_EQ(store.get(key(identityKeyAccount)), first->privateKeyRaw());
    EXPECT_EQ(store.get(key(identityCertAccount)), first->certificateDER());
    EXPECT_TRUE(log.contains("Created device identity " + first->fingerprint().shortHex()));
    EXPECT_EQ(first->fingerprint().shortHex().size(), 16u);

    // Clears the record and the log so that the checks below see only what the second call does.
    store.clearRecord();
    log.clear();
    // The other name has no effect: a stored identity is used as it is, and nothing is written.
    auto second = DeviceIdentity::loadOrCreate(store, "Another name", march2026);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->fingerprint(), first->fingerprint());
    EXPECT_TRUE(store.writes().empty());
    EXPECT_FALSE(log.containsFragment("Created device identity"));
}

TEST(DeviceIdentityTests, LoadOrCreateReplacesAnIncompleteOrUnusableIdentity) {
    const auto a = makeIdentity();
    const auto b = makeIdentity();
    const Bytes keyA = a.privateKeyRaw();
    struct Case {
        const char* what;
        std::optional<Bytes> key;
        std::optional<Bytes> certificate;
        // A missing half is replaced without an error line; only a complete but unusable pair is
        // logged as an error before it is replaced.
        std::optional<std::string> loggedError;  // nullopt: no error line
    };
    const Case cases[] = {
        {"key only", keyA, std::nullopt, std::nullopt},
        {"certificate only", std::nullopt, a.certificateDER(), std::nullopt},
        {"mismatched pair", keyA, b.certificateDER(), "keyMismatch"},
        {"31-byte key", Bytes(keyA.begin(), keyA.end() - 1), a.certificateDER(), "invalidPrivateKey"},
        {"corrupted certificate", keyA, ascii("not a certificate"), "invalidCertificate"},
    };
    for (const auto& c : cases) {
        FakeSecretStore store;
        // An absent value is left out of the store altogether, which differs from storing empty
        // bytes.
        if (c.key) {
            store.put(key(identityKeyAccount), *c.key);
        }
        if (c.certificate) {
            store.put(key(identityCertAccount), *c.certificate);
        }
        LogCapture log;
        auto loaded = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
        ASSERT_TRUE(loaded.has_value()) << c.what;
        // The new identity must not reuse the surviving half: it differs from a and also from b,
        // whose certificate is stored in the mismatch case.
        EXPECT_NE(loaded->fingerprint(), a.fingerprint()) << c.what;
        EXPECT_NE(loaded->fingerprint(), b.fingerprint()) << c.what;
        EXPECT_EQ(store.get(key(identityKeyAccount)), loaded->privateKeyRaw()) << c.what;
        EXPECT_EQ(store.get(key(identityCertAccount)), loaded->certificateDER()) << c.what;
        bool sawErrorLine = false;
        for (const auto& record : log.records()) {
            if (record.level == Log::Level::error) {
                sawErrorLine = true;
                ASSERT_TRUE(c.loggedError.has_value()) << c.what << ": " << record.text;
                EXPECT_EQ(record.text, "Stored identity is unusable (" + *c.loggedError + "); creating a new one");
                EXPECT_EQ(record.category, "net");
            }
        }
        // The loop above only judges lines that exist; this also catches an expected error line
        // that never came.
        EXPECT_EQ(sawErrorLine, c.loggedError.has_value()) << c.what;
    }
}

TEST(DeviceIdentityTests, LoadOrCreateStopsAtAStoreFailureAndWritesNothing) {
    const auto a = makeIdentity();
    const auto failure = SecurityError::keychain(-25308);
    // In the first round reading the key fails; in the second the key is read and the certificate
    // read fails.
    for (const auto& failing : {key(identityKeyAccount), key(identityCertAccount)}) {
        FakeSecretStore store;
        // Filling the store with put does not count as a write, which the empty writes() check
        // below relies on.
        store.put(key(identityKeyAccount), a.privateKeyRaw());
        store.failReads(failing, failure);
        auto loaded = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
        ASSERT_FALSE(loaded.has_value()) << failing;
        EXPECT_EQ(loaded.error(), failure);
        // A store that cannot be read may still hold a good identity. Writing a new one would lose
        // it, and with it the fingerprint that paired devices pin.
        EXPECT_TRUE(store.writes().empty()) << failing;
    }
}

TEST(DeviceIdentityTests, LoadOrCreateReportsAFailedWriteAndNoIdentity) {
    // When the certificate write fails, the key has already been stored, so this round leaves a
    // half-written identity for the next start.
    for (const auto& failing : {key(identityKeyAccount), key(identityCertAccount)}) {
        FakeSecretStore store;
        store.failWrites(failing, SecurityError::keychain(-61));
        LogCapture log;
        auto created = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
        ASSERT_FALSE(created.has_value());
        EXPECT_EQ(created.error(), SecurityError::keychain(-61));
        EXPECT_FALSE(log.containsFragment("Created device identity"));
        // The next start replaces whatever half was written.
        store.clearFailures();
        auto next = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
        ASSERT_TRUE(next.has_value());
        // A further call returns the same fingerprint, so the replacement was stored completely
        // and not just returned.
        EXPECT_EQ(DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026)->fingerprint(), next->fingerprint());
    }
}

TEST(DeviceIdentityTests, KeyMaterialNeverReachesTheLog) {
    FakeSecretStore store;
    LogCapture log;
    auto created = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
    ASSERT_TRUE(created.has_value());
    // Breaks the stored certificate so that the next call takes the error path, which logs and
    // then creates a second key. Both keys are searched for below.
    store.put(key(identityCertAccount), ascii("broken"));
    auto replaced = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
    ASSERT_TRUE(replaced.has_value());
    for (const auto* identity : {&*created, &*replaced}) {
        // Fingerprint serves only to turn the raw key into hex here.
        const std::string keyHex = Fingerprint{identity->privateKeyRaw()}.hex();
        for (const auto& record : log.records()) {
            // Looks for the first 16 digits, eight bytes of the key, so a shortened print of it
            // would be caught as well.
            EXPECT_EQ(record.text.find(keyHex.substr(0, 16)), std::string::npos) << record.text;
        }
    }
}

TEST(DeviceIdentityTests, EraseDeletesInOrderAndStopsAtTheFirstFailure) {
    FakeSecretStore store;
    for (auto account :
         {identityKeyAccount, identityCertAccount, pairedDevicesAccount, pairedDevicesUnreadableAccount}) {
        store.putText(key(account), "x");
    }
    // The second account fails, so one erase has succeeded before the stop and two accounts remain
    // untried.
    store.failErases(key(identityCertAccount), SecurityError::keychain(-25293));
    auto erased = eraseIdentityAndPairings(store);
    ASSERT_FALSE(erased.has_value());
    EXPECT_EQ(erased.error(), SecurityError::keychain(-25293));
    // The record includes the failed attempt but nothing after it: the pairings are neither erased
    // nor tried.
    EXPECT_EQ(store.erases(), (std::vector<std::string>{key(identityKeyAccount), key(identityCertAccount)}));
    EXPECT_FALSE(store.get(key(identityKeyAccount)).has_value());
    EXPECT_TRUE(store.get(key(pairedDevicesAccount)).has_value());

    store.clearFailures();
    store.clearRecord();
    // Repeating the call after a partial erase works although the key is already gone, so a
    // missing entry does not count as a failure.
    ASSERT_TRUE(eraseIdentityAndPairings(store).has_value());
    EXPECT_EQ(store.erases(),
              (std::vector<std::string>{key(identityKeyAccount), key(identityCertAccount), key(pairedDevicesAccount),
                                        key(pairedDevicesUnreadableAccount)}));
    for (auto account :
         {identityKeyAccount, identityCertAccount, pairedDevicesAccount, pairedDevicesUnreadableAccount}) {
        EXPECT_FALSE(store.get(key(account)).has_value());
    }
}

TEST(DeviceIdentityTests, AfterEraseTheNextStartHasANewIdentity) {
    // Uses the in-memory store instead of the fake, as only the outcome matters here and not the
    // calls.
    InMemorySecretStore store;
    auto before = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(eraseIdentityAndPairings(store).has_value());
    auto after = DeviceIdentity::loadOrCreate(store, "Pelmaris", march2026);
    ASSERT_TRUE(after.has_value());
    // A new fingerprint means that devices which pinned the old one no longer recognise this
    // device.
    EXPECT_NE(after->fingerprint(), before->fingerprint());
}

}  // namespace
}  // namespace Tessalink
