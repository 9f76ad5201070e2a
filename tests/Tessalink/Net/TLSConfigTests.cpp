// Pinning by fingerprint, against our own connections and the hand-written peer.

#include <atomic>
#include <mutex>

#include <openssl/ssl.h>

#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/LogCapture.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;

namespace {

class TLSConfigTest : public NetTest {
protected:
    /// Records every fingerprint handed to `onReject`.
    struct Rejections {
        std::mutex mutex;
        std::vector<Fingerprint> seen;
        // The returned callback keeps a pointer to this object, so a test declares its Rejections
        // before the connection that uses it and thereby destroys it afterwards. The lock lets the
        // callback run on another thread than the one that reads.
        TLSConfig::OnReject callback() {
            return [this](const Fingerprint& f) {
                std::lock_guard lock(mutex);
                seen.push_back(f);
            };
        }
        // Returns a copy made under the lock, so the caller can compare it while callbacks may
        // still arrive.
        std::vector<Fingerprint> all() {
            std::lock_guard lock(mutex);
            return seen;
        }
    };
};

TEST_F(TLSConfigTest, AClientRefusesAHostWhoseFingerprintItDoesNotPin) {
    LogCapture log;
    RawTlsPeer host(theirsTLS);
    const auto port = host.listen();
    // Pins the fingerprint of a freshly made identity, which the host's certificate cannot match.
    auto connection = connectTo(port, makeIdentity("Someone else").fingerprint());
    connection->start();
    EXPECT_FALSE(host.acceptTls());
    const auto events = eventsUntilClosed(*connection);
    // The single event is the close: no Ready may come before it, as the peer was never admitted.
    ASSERT_EQ(events.size(), 1U) << events.front().toString();
    EXPECT_EQ(closeReason(events), CloseReason::untrustedPeer(theirsTLS.fingerprint));
    EXPECT_TRUE(log.contains("Rejected peer certificate " + theirsTLS.fingerprint.shortHex()));
}

TEST_F(TLSConfigTest, AHostRefusesAnUnpinnedDeviceAndTellsOnRejectOnce) {
    Rejections rejections;
    // Atomic because the predicate may run on another thread than this test.
    std::atomic<int> asked{0};
    RawTlsPeer device(theirsTLS);
    device.connectTcp(listenPort());
    auto connection = acceptOne(
        [&asked](const Fingerprint&) {
            ++asked;
            return false;
        },
        rejections.callback());
    connection->start();
    // Under TLS 1.3 the client finishes its half first; the refusal reaches it on its first read.
    EXPECT_TRUE(device.secureAsClient());
    // The device had completed its own side of the handshake, yet it must receive no application
    // data before the connection ends.
    EXPECT_EQ(device.readUntilClosed(), Bytes{});

    const auto events = eventsUntilClosed(*connection);
    ASSERT_EQ(events.size(), 1U) << events.front().toString();
    // The host's close reason is a plain Failed, unlike the client's untrustedPeer above; here the
    // refused fingerprint is reported through onReject instead.
    EXPECT_TRUE(closeReason(events)->is<CloseReason::Failed>()) << closeReason(events)->toString();
    EXPECT_EQ(rejections.all(), std::vector<Fingerprint>{theirsTLS.fingerprint});
    EXPECT_EQ(asked.load(), 1);
}

TEST_F(TLSConfigTest, OurClientRefusedByOurHostSeesReadyThenFailed) {
    auto client = connectTo(listenPort(), oursTLS.fingerprint);
    client->start();
    auto host = acceptOne([](const Fingerprint&) { return false; });
    host->start();
    const auto hostEvents = eventsUntilClosed(*host);
    ASSERT_EQ(hostEvents.size(), 1U);
    const auto clientEvents = eventsUntilClosed(*client);
    // The number of events is left open, unlike the host's: the client can finish its half of the
    // handshake and report Ready before the refusal reaches it.
    ASSERT_FALSE(clientEvents.empty());
    EXPECT_TRUE(closeReason(clientEvents)->is<CloseReason::Failed>()) << closeReason(clientEvents)->toString();
}

TEST_F(TLSConfigTest, APinnedPeerIsAdmittedEvenWithAnExpiredCertificate) {
    TempFolder dir;
    const auto expired = makeExpiredCertificate(dir.path(), "expired");

    // As the host: our client pins the expired certificate.
    {
        // The braces end the raw peer and our connection before the roles are swapped in the next
        // block.
        RawTlsPeer host(expired.identity);
        const auto port = host.listen();
        auto connection = connectTo(port, expired.identity.fingerprint);
        connection->start();
        ASSERT_TRUE(host.acceptTls());
        // Ready has to be the first event and to carry the fingerprint of the expired certificate,
        // so the expiry date neither blocks nor delays admission.
        EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Ready{expired.identity.fingerprint}});
    }
    // As the device: our host pins it.
    {
        RawTlsPeer device(expired.identity);
        device.connectTcp(listenPort());
        auto connection = acceptOne(only(expired.identity.fingerprint));
        connection->start();
        ASSERT_TRUE(device.secureAsClient());
        EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Ready{expired.identity.fingerprint}});
        // Admission works both ways: the device was shown our host's own certificate.
        EXPECT_EQ(device.peerFingerprint(), oursTLS.fingerprint);
    }
}

TEST_F(TLSConfigTest, TheContextAllowsOnlyTLS13AndNoSessionReuse) {
    auto params = parameters(TLSConfig(ours, only(theirsTLS.fingerprint)), true, nullptr);
    ASSERT_TRUE(params.has_value());
    SSL_CTX* ctx = (*params)->native();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_3_VERSION);
    // No tickets and no session cache close both ways to resume. A resumed session skips the
    // certificate exchange, so the fingerprint would not be checked again.
    EXPECT_EQ(SSL_CTX_get_num_tickets(ctx), 0U);
    EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
    // Under OpenSSL, SSL_VERIFY_PEER alone makes a server ask for a certificate but still go on
    // when the client sends none; the second flag turns that into a failed handshake.
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    EXPECT_EQ(SSL_CTX_get0_certificate(ctx) != nullptr, true);
    EXPECT_EQ(Fingerprint::ofCertificate(SSL_CTX_get0_certificate(ctx)), oursTLS.fingerprint);
}

TEST_F(TLSConfigTest, TheVerifyStepRefusesAMissingCertificateSilently) {
    LogCapture log;
    Rejections rejections;
    // The predicate accepts every fingerprint, so a refusal below can only come from the
    // certificate being absent.
    auto params = parameters(TLSConfig(ours, [](const Fingerprint&) { return true; }), true, rejections.callback());
    ASSERT_TRUE(params.has_value());
    EXPECT_FALSE((*params)->verifyPeer(nullptr));
    // Without a certificate there is no fingerprint to report, so neither onReject nor the log
    // hears of it.
    EXPECT_TRUE(rejections.all().empty());
    EXPECT_TRUE(log.records().empty());
    // The same parameters accept a real certificate, which shows that the null pointer alone
    // caused the refusal.
    EXPECT_TRUE((*params)->verifyPeer(theirsTLS.certificate.get()));
}

}  // namespace
