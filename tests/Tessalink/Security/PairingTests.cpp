/*
 * Checks the pairing exchange in which the host commits to a nonce, the client answers with its
 * own, and the host's reveal lets both sides derive the same six-digit code. Fixed fingerprints
 * and nonces give repeatable inputs, and the openssl command recomputes the commitment and the
 * code from bytes the test lays out itself. The steps depend on their order: commitment, client
 * nonce, reveal. One test walks through all of them, and others feed single steps a wrong length,
 * a repeat or altered data and compare the whole error, wording included.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "Tessalink/Security/Pairing.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/TempFolder.hpp"

namespace Tessalink {
namespace {

using Testing::runCommand;
using Testing::shellQuoted;
using Testing::TempFolder;

// Yields consecutive byte values, wrapping after 255: counting(0x40) is 0x40 to 0x5f, and
// counting(0xff, 2) would be 0xff, 0x00. The default length is the one a nonce must have.
Bytes counting(std::uint8_t first, std::size_t count = 32) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(first + i);
    }
    return out;
}

// Each byte gives two lowercase digits with its leading zero kept, so 32 bytes give 64 characters,
// the form openssl prints and its hexkey option reads.
std::string hexOf(std::span<const std::uint8_t> bytes) {
    std::string text;
    for (auto b : bytes) {
        text += fmt::format("{:02x}", b);
    }
    return text;
}

ProtocolError invalid(const std::string& text) { return ProtocolError::invalidValue(text); }

// The four inputs start 0x20 apart and are 32 bytes long, so they share no byte value. Swapping,
// dropping or repeating one therefore changes the hashed bytes.
const Fingerprint hostFingerprint{counting(0x00)};
const Fingerprint clientFingerprint{counting(0x20)};
const Bytes hostNonce = counting(0x40);
const Bytes clientNonce = counting(0x60);

// The commitment and the code computed by the openssl command line over bytes laid out here,
// so the labels and the order of the inputs are pinned by something other than our code.
TEST(PairingTests, CommitmentAndCodeMatchAnIndependentComputation) {
    TempFolder folder;
    // Joins the parts with no separator or length between them. The stream is closed when the
    // lambda returns, so the file is complete before openssl opens it.
    const auto write = [&](const std::string& name, std::initializer_list<Bytes> parts) {
        std::ofstream out(folder / name, std::ios::binary);
        for (const auto& p : parts) {
            out.write(reinterpret_cast<const char*>(p.data()), static_cast<std::streamsize>(p.size()));
        }
        return (folder / name).string();
    };
    const auto label = [](const std::string& text) { return Bytes(text.begin(), text.end()); };
    // The message is 6 + 32 + 32 = 70 bytes. The host nonce is not part of it, because it serves
    // as the HMAC key.
    const auto message = write("commit", {label("TLPAIR"), hostFingerprint.bytes, clientFingerprint.bytes});
    const auto hmac =
        runCommand("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + hexOf(hostNonce) + " " + shellQuoted(message));
    ASSERT_EQ(hmac.exitCode, 0) << hmac.output;
    // openssl prints the digest after "= ", and the 64 hex digits taken here are the 32 bytes of
    // SHA-256.
    const std::string expectedCommitment = hmac.output.substr(hmac.output.find("= ") + 2, 64);
    EXPECT_EQ(hexOf(pairingCommitment(hostNonce, hostFingerprint, clientFingerprint)), expectedCommitment);

    const auto codeInput =
        write("code", {label("TLCD"), hostFingerprint.bytes, clientFingerprint.bytes, hostNonce, clientNonce});
    const auto digest = runCommand("openssl dgst -sha256 " + shellQuoted(codeInput));
    ASSERT_EQ(digest.exitCode, 0) << digest.output;
    // The first 8 hex digits are the first four digest bytes read as a big-endian number; the rest
    // of the digest does not enter the code.
    const auto n = std::stoul(digest.output.substr(digest.output.find("= ") + 2, 8), nullptr, 16);
    const std::string expectedCode = fmt::format("{:06}", n % 1'000'000);
    EXPECT_EQ(derivePairingCode(hostFingerprint, clientFingerprint, hostNonce, clientNonce), expectedCode);
}

TEST(PairingTests, CodeIsSixDigitsWithLeadingZeros) {
    // 0xFFFFFFFF is 4,294,967,295, whose remainder by 1,000,000 is 967295. In the last case
    // 0x000F423F is 999,999, and the fifth byte, 0xAA, must have no effect.
    const std::pair<Bytes, std::string> cases[] = {
        {Bytes{0x00, 0x00, 0x00, 0x2A}, "000042"},
        {Bytes{0xFF, 0xFF, 0xFF, 0xFF}, "967295"},
        {Bytes{0x00, 0x0F, 0x42, 0x40}, "000000"},  // exactly 1,000,000
        {Bytes{0x00, 0x0F, 0x42, 0x3F, 0xAA}, "999999"},
    };
    for (const auto& [digest, code] : cases) {
        EXPECT_EQ(pairingCodeFromDigest(digest), code);
    }
}

TEST(PairingTests, FullExchangeGivesBothSidesTheSameCode) {
    auto host = HostPairing::start(hostFingerprint, clientFingerprint);
    auto client = ClientPairing::start(hostFingerprint, clientFingerprint);
    ASSERT_EQ(host.nonce.size(), 32u);
    ASSERT_EQ(client.nonce.size(), 32u);

    const Bytes commitment = host.commitment();
    ASSERT_EQ(commitment.size(), 32u);
    // The client hands out its nonce in return for the commitment. By then the host is bound to
    // its own nonce and cannot pick one to suit the client's.
    auto sentNonce = client.receiveCommitment(commitment);
    ASSERT_TRUE(sentNonce.has_value());
    EXPECT_EQ(*sentNonce, client.nonce);
    auto hostCode = host.codeForClientNonce(*sentNonce);
    ASSERT_TRUE(hostCode.has_value());
    auto clientCode = client.receiveReveal(host.nonce);
    ASSERT_TRUE(clientCode.has_value()) << clientCode.error().toString();
    EXPECT_EQ(*hostCode, *clientCode);
    EXPECT_EQ(hostCode->size(), 6u);
    // The nonces differ from run to run, so the expected code is derived from them and cannot be a
    // literal.
    EXPECT_EQ(*hostCode, derivePairingCode(hostFingerprint, clientFingerprint, host.nonce, client.nonce));
}

TEST(PairingTests, AMachineInTheMiddleChangesCommitmentAndCode) {
    const Fingerprint relay{counting(0x80)};
    // Swapped roles change the commitment.
    EXPECT_NE(pairingCommitment(hostNonce, hostFingerprint, clientFingerprint),
              pairingCommitment(hostNonce, clientFingerprint, hostFingerprint));
    EXPECT_NE(derivePairingCode(hostFingerprint, clientFingerprint, hostNonce, clientNonce),
              derivePairingCode(clientFingerprint, hostFingerprint, hostNonce, clientNonce));
    // A relay terminating TLS on each side makes each side see a different fingerprint.
    EXPECT_NE(derivePairingCode(hostFingerprint, relay, hostNonce, clientNonce),
              derivePairingCode(relay, clientFingerprint, hostNonce, clientNonce));
}

TEST(PairingTests, NonceLengthIsChecked) {
    EXPECT_TRUE(validatePairingNonce(counting(0, 32)).has_value());
    for (std::size_t size : {0u, 16u, 31u, 33u}) {
        auto checked = validatePairingNonce(counting(0, size));
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error(), invalid(fmt::format("pairing nonce of {} bytes", size)));
    }
    auto host = HostPairing::start(hostFingerprint, clientFingerprint);
    EXPECT_EQ(host.codeForClientNonce(counting(0, 31)).error(), invalid("pairing nonce of 31 bytes"));
}

TEST(PairingTests, ClientChecksTheCommitmentInOrder) {
    auto client = ClientPairing::start(hostFingerprint, clientFingerprint);
    auto shortOne = client.receiveCommitment(counting(0, 31));
    ASSERT_FALSE(shortOne.has_value());
    EXPECT_EQ(shortOne.error(), invalid("pairing commitment of 31 bytes"));
    // A refused commitment must leave no trace, or the valid one that follows would be rejected as
    // a second.
    EXPECT_FALSE(client.commitment.has_value());

    ASSERT_TRUE(client.receiveCommitment(counting(1)).has_value());
    // A different, an identical and a too short commitment get the same error. The 5-byte one
    // shows that the check for a repeat comes before the length check.
    for (const Bytes& second : {counting(2), counting(1), counting(0, 5)}) {
        auto again = client.receiveCommitment(second);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), invalid("second pairing commitment"));
        EXPECT_EQ(client.commitment, counting(1));
    }
}

TEST(PairingTests, ClientChecksTheRevealInOrder) {
    auto client = ClientPairing::start(hostFingerprint, clientFingerprint);
    // Nonce length first, even before any commitment.
    EXPECT_EQ(client.receiveReveal(counting(0, 16)).error(), invalid("pairing nonce of 16 bytes"));
    // With no commitment received, a nonce of the right length fails just as a wrong one does.
    EXPECT_EQ(client.receiveReveal(hostNonce).error(), invalid("pairing reveal does not match commitment"));

    ASSERT_TRUE(client.receiveCommitment(pairingCommitment(hostNonce, hostFingerprint, clientFingerprint)).has_value());
    Bytes other = hostNonce;
    // Flips the lowest bit of the last byte, 0x5f to 0x5e, the smallest possible change.
    other[31] ^= 1;
    EXPECT_EQ(client.receiveReveal(other).error(), invalid("pairing reveal does not match commitment"));
    // A commitment to another pair of fingerprints does not match either.
    auto relayed = ClientPairing::start(hostFingerprint, clientFingerprint);
    ASSERT_TRUE(relayed.receiveCommitment(pairingCommitment(hostNonce, Fingerprint{counting(0x80)}, clientFingerprint))
                    .has_value());
    EXPECT_EQ(relayed.receiveReveal(hostNonce).error(), invalid("pairing reveal does not match commitment"));

    // The three refused reveals above have not spoiled the client: the right nonce is still
    // accepted.
    auto code = client.receiveReveal(hostNonce);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, derivePairingCode(hostFingerprint, clientFingerprint, hostNonce, client.nonce));
}

TEST(PairingTests, NoncesAreFresh) {
    const Bytes a = makePairingNonce();
    const Bytes b = makePairingNonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    // Two 32-byte random values are equal with negligible probability, so a match here would mean
    // that start reuses a nonce.
    EXPECT_NE(HostPairing::start(hostFingerprint, clientFingerprint).nonce,
              HostPairing::start(hostFingerprint, clientFingerprint).nonce);
}

}  // namespace
}  // namespace Tessalink
