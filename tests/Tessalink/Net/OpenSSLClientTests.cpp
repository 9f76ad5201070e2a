// Our host side against a TLS client we did not write: the openssl command.

#include <atomic>

#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/ChildProcess.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;

namespace {

// Each test starts the client first and accepts it second, on one thread: the fixture's listener
// already queues the connection, while acceptClient() blocks until there is one to take. With the
// two calls swapped, the test would hang.
class OpenSSLClientTest : public NetTest {
protected:
    /// `openssl s_client` towards our listener with `extra` options; it stays until we close.
    std::unique_ptr<ChildProcess> startClient(std::vector<std::string> extra) {
        // -msg prints the handshake messages and alerts that the tests search for in the output.
        // -ign_eof keeps the client running when its input ends: under TLS 1.3 it finishes its
        // side before the host has judged its certificate, so it must still be reading when the
        // alert arrives.
        std::vector<std::string> argv = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listenPort()),
                                         "-ign_eof", "-msg"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return std::make_unique<ChildProcess>(std::move(argv));
    }

    /// Accepts the client as the host does, admitting only `trusted`, and counts the rule's calls.
    std::shared_ptr<MessageConnection> acceptClient(const Fingerprint& trusted) {
        // The rule outlives this call, so it keeps its own copy of the fingerprint. It runs during
        // the handshake on the network thread while the test reads the count, hence the atomic.
        auto connection = acceptOne([this, trusted](const Fingerprint& peer) {
            ++asked;
            return peer == trusted;
        });
        connection->start();
        return connection;
    }

    std::vector<std::string> withCertificate(const PemFiles& files) {
        return {"-cert", files.certificate.string(), "-key", files.key.string()};
    }

    TempFolder dir;
    std::atomic<int> asked{0};
};

TEST_F(OpenSSLClientTest, RefusedClients) {
    const auto stranger = writePem(makeIdentity("Stranger"), dir.path(), "stranger");
    const auto device = writePem(theirs, dir.path(), "device");
    struct Row {
        const char* name;
        std::vector<std::string> options;
        int ruleAsked;           // the rule sees only a certificate that TLS 1.3 delivered
        const char* clientSees;  // the alert as the client reports it
    };
    // Built on the pinned certificate, so that only the protocol version can cause the refusal.
    auto tls12 = withCertificate(device);
    tls12.push_back("-tls1_2");
    const Row rows[] = {
        {"untrusted certificate", withCertificate(stranger), 1, "bad certificate"},
        {"no certificate", {}, 0, "certificate required"},
        {"TLS 1.2 with the pinned certificate", tls12, 0, "protocol version"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The counter belongs to the fixture and would carry over: the first row leaves 1, the
        // second expects 0.
        asked = 0;
        auto client = startClient(row.options);
        auto connection = acceptClient(theirsTLS.fingerprint);
        const auto events = eventsUntilClosed(*connection);
        // A single event means the connection closed without reporting Ready first.
        ASSERT_EQ(events.size(), 1U) << events.front().toString();
        EXPECT_TRUE(closeReason(events)->is<CloseReason::Failed>()) << closeReason(events)->toString();
        EXPECT_EQ(asked.load(), row.ruleAsked);
        // Waits for the client to end, so that the alert is searched for in its complete output.
        const auto result = client->wait();
        EXPECT_NE(result.output.find(row.clientSees), std::string::npos) << result.output;
    }
}

TEST_F(OpenSSLClientTest, APinnedClientIsAdmittedAndGetsNoSessionTicket) {
    const auto device = writePem(theirs, dir.path(), "device");
    const auto session = dir.path() / "session.pem";
    auto options = withCertificate(device);
    // The client writes this file only when it is given a session to resume, so its absence backs
    // up what the trace shows.
    options.insert(options.end(), {"-sess_out", session.string()});
    auto client = startClient(options);
    auto connection = acceptClient(theirsTLS.fingerprint);
    EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Ready{theirsTLS.fingerprint}});
    connection->close(ByeReason::normal, CloseReason::local());
    EXPECT_EQ(closeReason(eventsUntilClosed(*connection)), CloseReason::local());
    const auto result = client->wait();
    // The trace shows the whole handshake, so a ticket would show up in it.
    EXPECT_NE(result.output.find("Finished"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("NewSessionTicket"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("Session-ID: \n"), std::string::npos) << result.output;
    EXPECT_FALSE(std::filesystem::exists(session)) << "a resumable session was handed out";
}

// The rule compares fingerprints and nothing else, so a pinned certificate must get through
// whatever its validity dates say.
TEST_F(OpenSSLClientTest, AnExpiredButPinnedCertificateIsAdmitted) {
    const auto expired = makeExpiredCertificate(dir.path(), "expired");
    auto client = startClient(withCertificate(expired.files));
    auto connection = acceptClient(expired.files.fingerprint);
    EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Ready{expired.files.fingerprint}});
    connection->close(ByeReason::normal, CloseReason::local());
    EXPECT_EQ(closeReason(eventsUntilClosed(*connection)), CloseReason::local());
    client->wait();
}

}  // namespace
