/*
 * Pins down the text forms of a fingerprint, its SHA-256 origin, its equality and hashing, and the
 * JSON in which it is stored. Expected values are written out as literals, so a changed format
 * fails here instead of making saved data unreadable.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {
namespace {

// Gives consecutive byte values, wrapping after 255: counting(0x0A) runs from 0A to 29 in hex.
Bytes counting(std::uint8_t first, std::size_t count = 32) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

TEST(FingerprintTests, TextForms) {
    const Fingerprint f{counting(0x0A)};
    EXPECT_EQ(f.hex(), "0a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20212223242526272829");
    EXPECT_EQ(f.shortHex(), "0a0b0c0d0e0f1011");
    EXPECT_EQ(f.description(), f.shortHex());
    EXPECT_EQ(f.displayID(), "0A0B 0C0D");
    // The fifth byte, 0x99, does not appear: the display form takes the first four.
    EXPECT_EQ((Fingerprint{Bytes{0xAB, 0xCD, 0xEF, 0x01, 0x99}}).displayID(), "ABCD EF01");
    EXPECT_EQ(hexByteStrings(Bytes{0x00, 0xff, 0x7a}), (std::vector<std::string>{"00", "ff", "7a"}));
    EXPECT_TRUE(hexByteStrings(Bytes{}).empty());
}

TEST(FingerprintTests, IsTheSha256OfTheBytes) {
    const std::string abc = "abc";
    const auto f = Fingerprint::ofCertificateDER(Bytes(abc.begin(), abc.end()));
    // The input is hashed as it is and need not parse as a certificate.
    EXPECT_EQ(f.hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Fingerprint::ofCertificateDER(Bytes{}).hex(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FingerprintTests, EqualityAndHashingUseTheBytes) {
    std::unordered_set<Fingerprint> set{Fingerprint{counting(1)}, Fingerprint{counting(1)}, Fingerprint{counting(2)}};
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(Fingerprint{counting(2)}));
    // These 31 bytes are a prefix of a stored value, so length counts in equality.
    EXPECT_FALSE(set.contains(Fingerprint{counting(2, 31)}));
}

TEST(FingerprintTests, StoredFormIsBase64UnderBytes) {
    const Fingerprint f{counting(0)};
    const nlohmann::ordered_json json = f;
    EXPECT_EQ(json.dump(), R"({"bytes":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})");
    EXPECT_EQ(json.get<Fingerprint>(), f);

    // Any length decodes.
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"bytes":"AAE="})").get<Fingerprint>(), (Fingerprint{Bytes{0, 1}}));
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"bytes":""})").get<Fingerprint>(), Fingerprint{});
    // In order: missing padding, padding in the middle, a space, the URL-safe alphabet, a number,
    // a wrong key, and an array.
    for (const char* bad : {R"({"bytes":"AAE"})", R"({"bytes":"A=AE"})", R"({"bytes":"AA E="})", R"({"bytes":"AA-_"})",
                            R"({"bytes":5})", R"({"byte":"AAE="})", R"(["AAE="])"}) {
        EXPECT_ANY_THROW(nlohmann::ordered_json::parse(bad).get<Fingerprint>()) << bad;
    }
}

}  // namespace
}  // namespace Tessalink
