/*
 * Runs MessageConnection over loopback sockets, against a second connection of the same kind or
 * against a raw TLS peer that the test scripts step by step. Heartbeats, deadlines and grace
 * periods follow a manual clock, so time passes only when a test advances it, while the network
 * traffic itself is real. Results are read from two sides, the connection's event stream and the
 * messages the peer receives. Several tests hold data back, by not starting the connection or by
 * using small buffers, to bring the back-log to an exact size.
 */
#include <thread>

#include "tests/Tessalink/Net/NetTestFixture.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/SizedMessage.hpp"

using namespace Tessalink;
using namespace Tessalink::Testing;
using namespace std::chrono_literals;

namespace {

// The size is that of the data alone; the encoded payload is larger by the other fields, which the
// frame-limit test relies on.
VideoFrame videoFrame(std::size_t size, std::uint8_t fill = 0x5A) {
    VideoFrame frame;
    frame.timestamp = 33'000;
    frame.isKeyframe = true;
    frame.data = Bytes(size, fill);
    return frame;
}

class MessageConnectionTest : public NetTest {
protected:
    /// Our client and our host, connected and both ready.
    std::pair<std::shared_ptr<MessageConnection>, std::shared_ptr<MessageConnection>> readyPair() {
        // The client starts first, so that there is a connection for acceptOne to take. The Ready
        // events are left unread in both streams, and a test must read them before it expects
        // messages.
        auto client = connectTo(listenPort(), oursTLS.fingerprint);
        client->start();
        auto host = acceptOne(only(oursTLS.fingerprint));
        host->start();
        return {client, host};
    }
};

TEST_F(MessageConnectionTest, TwoEndsExchangeMessagesInOrderAndKnowEachOther) {
    auto [client, host] = readyPair();
    // Both ends use the same identity, so each one sees the same fingerprint.
    EXPECT_EQ(nextEvent(*client), ConnectionEvent{ConnectionEvent::Ready{oursTLS.fingerprint}});
    EXPECT_EQ(nextEvent(*host), ConnectionEvent{ConnectionEvent::Ready{oursTLS.fingerprint}});
    EXPECT_EQ(client->endpoint(), Endpoint::hostPort("127.0.0.1", listenPort()));
    ASSERT_TRUE(host->endpoint().has_value());
    // Compares just the host, since the client's port is picked by the kernel.
    EXPECT_EQ(host->endpoint()->get<Endpoint::HostPort>()->host, "127.0.0.1");
    EXPECT_FALSE(client->usesCellular());

    // The 1 MiB frame in the middle spans many TLS records, so the order is also tested across a
    // frame that arrives in pieces.
    const std::vector<Message> toHost = {Message(Text{"first"}), Message(videoFrame(1 << 20)),
                                         Message(Clipboard{"last"})};
    for (const auto& m : toHost) {
        client->send(m);
    }
    host->send(Message(Text{"reply"}));
    for (const auto& m : toHost) {
        EXPECT_EQ(nextEventSkippingRtt(*host), ConnectionEvent{ConnectionEvent::Message{m}});
    }
    EXPECT_EQ(nextEventSkippingRtt(*client), ConnectionEvent{ConnectionEvent::Message{Message(Text{"reply"})}});

    client->close(ByeReason::normal, CloseReason::local());
    EXPECT_EQ(closeReason(eventsUntilClosed(*client)), CloseReason::local());
    EXPECT_EQ(closeReason(eventsUntilClosed(*host)), CloseReason::peerSaidBye(ByeReason::normal));
}

TEST_F(MessageConnectionTest, MessagesSentBeforeReadyGoOutOnceSecured) {
    RawTlsPeer peer(theirsTLS);
    const auto port = peer.listen();
    auto connection = connectTo(port, theirsTLS.fingerprint);
    // Sent before start, the message is counted as pending and has to survive the handshake.
    connection->send(Message(Text{"early"}));
    EXPECT_GT(connection->pendingSendBytes(), 0);
    connection->start();
    ASSERT_TRUE(peer.acceptTls());
    EXPECT_EQ(readNonHeartbeat(peer), Message(Text{"early"}));
    EXPECT_EQ(peer.peerFingerprint(), oursTLS.fingerprint);
}

TEST_F(MessageConnectionTest, PingsAreAnsweredAndOnlyRealEchoesGiveARoundTripTime) {
    RawTlsPeer peer(theirsTLS);
    auto connection = readyClientWith(peer);

    peer.writeMessage(Message(Ping{42, 99}));
    std::optional<Message> reply;
    do {
        // Our own pings may arrive ahead of the answer and are passed over.
        reply = peer.readMessage();
    } while (reply && reply->is<Ping>());
    EXPECT_EQ(reply, Message(Pong{Ping{42, 99}}));

    // The first tick, 250 ms on, pings.
    clock.advance(MessageConnection::tickInterval);
    // Read after the advance, so it equals the timestamp of the ping sent by that tick; the loop
    // below uses it to tell this ping from earlier ones.
    const auto due = static_cast<std::uint64_t>(clock.now());
    std::optional<Message> ours;
    do {
        ours = peer.readMessage();
    } while (ours && !(ours->is<Ping>() && ours->get<Ping>()->timestamp == due));
    ASSERT_TRUE(ours.has_value());
    const Ping ping = *ours->get<Ping>();
    clock.advance(7ms);
    // The timestamp is right and the id is not, so the id must be part of the match.
    peer.writeMessage(Message(Pong{Ping{ping.id + 100, ping.timestamp}}));  // never sent
    peer.writeMessage(Message(Pong{ping}));
    peer.writeMessage(Message(Pong{ping}));  // already answered
    // Messages are handled in order, so once the marker arrives all three pongs have been dealt
    // with. A single Rtt event before it means that the unknown and the repeated pong gave
    // nothing.
    peer.writeMessage(Message(Text{"marker"}));
    EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Rtt{7ms}});
    EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Message{Message(Text{"marker"})}});
}

TEST_F(MessageConnectionTest, PingsGoUnansweredFromAQuarterMebibyteOfBacklog) {
    struct Row {
        std::int64_t pending;
        bool answered;
    };
    // The limit itself already silences the pong; one byte less and the ping is answered.
    for (const Row row : {Row{MessageConnection::pongBacklogLimit, false}, Row{MessageConnection::pongBacklogLimit - 1, true}}) {
        SCOPED_TRACE(row.pending);
        // With normal buffers the kernel could take the whole frame at once, and the back-log
        // would drop before the ping arrived.
        RawTlsPeer peer(theirsTLS, smallBuffer);
        auto connection = readyHostWithSmallBuffers(peer);
        // The peer does not read yet: the frame stays in flight, the whole back-log.
        const Message backlog = messageOfSize(static_cast<std::size_t>(row.pending));
        connection->send(backlog);
        EXPECT_EQ(connection->pendingSendBytes(), row.pending);
        peer.writeMessage(Message(Ping{7, 7}));
        peer.writeMessage(Message(Text{"after the ping"}));
        // The text is handled after the ping: once it is delivered, any pong has been queued.
        EXPECT_EQ(nextEvent(*connection), ConnectionEvent{ConnectionEvent::Message{Message(Text{"after the ping"})}});
        connection->close(ByeReason::normal, CloseReason::local());
        // No tick ran, so the only ping or pong on the wire is the answer, if any.
        const auto received = peer.readMessagesUntilClosed();
        const bool gotPong = std::find(received.begin(), received.end(), Message(Pong{Ping{7, 7}})) != received.end();
        EXPECT_EQ(gotPong, row.answered);
        std::vector<Message> expected = {backlog, Message(Bye{ByeReason::normal})};
        if (row.answered) {
            // The pong goes between the frame and the bye, because it was queued before close was
            // called.
            expected.insert(expected.begin() + 1, Message(Pong{Ping{7, 7}}));
        }
        EXPECT_EQ(received.size(), expected.size());
        // Compared as a bool, so a failure does not print the whole back-log byte by byte.
        EXPECT_TRUE(received == expected) << "not the back-log, any pong, then the bye";
    }
}

TEST_F(MessageConnectionTest, OneByteUnderTheSendLimitALargeFrameIsStillAccepted) {
    RawTlsPeer peer(theirsTLS);
    const auto port = peer.listen();
    auto connection = connectTo(port, theirsTLS.fingerprint);
    // Not started yet: nothing leaves, so the back-log is exactly what was sent.
    const auto fillers = messagesTotalling(MessageConnection::sendBacklogLimit - 1);
    for (const auto& m : fillers) {
        connection->send(m);
    }
    ASSERT_EQ(connection->pendingSendBytes(), MessageConnection::sendBacklogLimit - 1);
    // The limit is tested against what is pending before the send, not against the sum: one byte
    // below it, 10 MB more are still taken.
    const Message big(videoFrame(10'000'000));
    connection->send(big);
    connection->start();
    ASSERT_TRUE(peer.acceptTls());
    for (const auto& m : fillers) {
        ASSERT_TRUE(readNonHeartbeat(peer) == m);
    }
    EXPECT_TRUE(readNonHeartbeat(peer) == big);
    EXPECT_TRUE(nextEvent(*connection)->is<ConnectionEvent::Ready>());
    // After Ready nothing more may come, in particular no Closed.
    EXPECT_FALSE(connection->events().tryNext().has_value());
}

TEST_F(MessageConnectionTest, AMessageOverTheFrameLimitIsDroppedAndTheConnectionStaysUsable) {
    LogCapture log;
    RawTlsPeer peer(theirsTLS);
    auto connection = readyClientWith(peer);
    // The data alone fills the largest payload, so any further field exceeds it.
    connection->send(Message(videoFrame(Framing::maxPayloadSize)));  // the header fields push it over
    EXPECT_TRUE(log.contains("Dropped a videoFrame message over the size limit"));
    EXPECT_EQ(connection->pendingSendBytes(), 0);
    connection->send(Message(Text{"still here"}));
    EXPECT_EQ(readNonHeartbeat(peer), Message(Text{"still here"}));
    EXPECT_FALSE(connection->events().tryNext().has_value());
}

TEST_F(MessageConnectionTest, APeerThatStopsReadingIsGivenUpAtTheBacklogLimit) {
    RawTlsPeer peer(theirsTLS, 64 * 1024);
    auto connection = readyClientWith(peer);
    const Message frame(videoFrame(10'000'000));
    std::int64_t highest = 0;
    // Stops as soon as the connection has finished; the count of 20, or 200 MB, bounds the loop if
    // it never does.
    for (int i = 0; i < 20 && !connection->events().isFinished(); ++i) {
        connection->send(frame);
        // The highest value is kept, since the count after giving up need not show how far the
        // back-log had grown.
        highest = std::max(highest, connection->pendingSendBytes());
    }
    EXPECT_GE(highest, MessageConnection::sendBacklogLimit);
    EXPECT_EQ(closeReason(eventsUntilClosed(*connection)),
              CloseReason::failed("The other device stopped receiving data."));
}

TEST_F(MessageConnectionTest, AByeStuckBehindAFrameThePeerDoesNotTakeIsCutAfterTheGracePeriod) {
    struct Row {
        std::chrono::nanoseconds waited;
        bool cut;
    };
    // The last nanosecond of the grace and its end: in the first row the stream is still whole, in
    // the second it has been cut.
    for (const Row row : {Row{MessageConnection::byeGrace - 1ns, false}, Row{MessageConnection::byeGrace, true}}) {
        SCOPED_TRACE(row.waited.count());
        RawTlsPeer peer(theirsTLS, smallBuffer);
        auto connection = readyHostWithSmallBuffers(peer);
        const Message stuck = messageOfSize(1 << 20);
        connection->send(stuck);
        connection->close(ByeReason::normal, CloseReason::local());
        // The owner hears of the close at once; the bye waits behind the frame.
        EXPECT_EQ(closeReason(eventsUntilClosed(*connection)), CloseReason::local());
        // Advanced after close was called, because the grace period starts there.
        clock.advance(row.waited);
        // Within the grace the peer that reads at last gets everything; after it, the stream
        // was cut short: the frame never completes and no bye comes.
        const auto received = withoutHeartbeat(peer.readMessagesUntilClosed());
        EXPECT_TRUE(received == (row.cut ? std::vector<Message>{} : std::vector<Message>{stuck, Message(Bye{ByeReason::normal})}))
            << received.size() << " messages";
        EXPECT_TRUE(peer.sawEnd());
    }
}

TEST_F(MessageConnectionTest, ReleasingTheConnectionClosesIt) {
    RawTlsPeer peer(theirsTLS);
    auto connection = readyClientWith(peer);
    // Drops the test's reference without calling close. The peer sees the stream end with no bye
    // before it.
    connection.reset();
    EXPECT_EQ(withoutHeartbeat(peer.readMessagesUntilClosed()), std::vector<Message>{});
    EXPECT_TRUE(peer.sawEnd());
}

TEST_F(MessageConnectionTest, CloseBeforeStartStillEmitsClosed) {
    auto connection = connectTo(listenPort(), theirsTLS.fingerprint);
    connection->close(std::nullopt, CloseReason::local());
    connection->start();
    // The full list is compared: one Closed, no Ready, and nothing added by the later start.
    EXPECT_EQ(eventsUntilClosed(*connection), std::vector<ConnectionEvent>{ConnectionEvent{
                                                  ConnectionEvent::Closed{CloseReason::local()}}});
}

TEST_F(MessageConnectionTest, TheSetUpDeadlineCountsFromConstructionNotStart) {
    RawTlsPeer peer(theirsTLS);
    peer.connectTcp(listenPort());
    auto connection = acceptOne(only(theirsTLS.fingerprint));
    // 3 s before start and 2 s after make the 5 s since construction. Counted from start, only 2 s
    // would have passed and no timeout would come.
    clock.advance(3s);
    connection->start();
    ASSERT_TRUE(clock.time()->waitForTimers(ManualTime::On::monotonic, 1));
    clock.advance(2s);
    EXPECT_EQ(closeReason(eventsUntilClosed(*connection)), CloseReason::timedOut());
}

TEST_F(MessageConnectionTest, NoListenerIsAFailureWithTheSystemsText) {
    // The port is read while the acceptor is still open; once it is closed, nothing listens there
    // and the connect is refused.
    const auto port = listenPort();
    acceptor.close();
    auto connection = connectTo(port, theirsTLS.fingerprint);
    connection->start();
    EXPECT_EQ(closeReason(eventsUntilClosed(*connection)), CloseReason::failed("Connection refused"));
}

}  // namespace
