// The host server end to end: a real server on 127.0.0.1 with real TLS, devices that are real
// message connections, and plain TCP sockets from 127.0.0.2-6 as connections that never speak.

#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <map>

#include "Tessalink/Host/HostServer.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/Pairing.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RawTlsPeer.hpp"
#include "tests/support/WriteGate.hpp"

namespace Tessalink {
namespace {

using namespace std::chrono_literals;
using Testing::HostBench;
using Testing::LogCapture;
using Testing::makeIdentity;
using Testing::MuteSocket;
using Testing::TestDevice;

// Sends the pair request and answers the commitment; with `reveal`, also sends the iPad's nonce
// and returns the code it computes from the host's reveal (else an empty text).
std::optional<std::string> pairUpTo(HostBench& bench, TestDevice& device, const std::string& name,
                                      bool reveal = true) {
    auto pairing = ClientPairing::start(bench.identity.fingerprint(), device.fingerprint);
    device.send(Message(PairRequest{name}));
    auto commit = device.nextMessage();
    if (!commit || !commit->is<PairCommit>()) {
        ADD_FAILURE() << "no pairCommit";
        return std::nullopt;
    }
    auto nonce = pairing.receiveCommitment(commit->get<PairCommit>()->commitment);
    EXPECT_TRUE(nonce.has_value());
    if (!reveal) {
        return std::string();
    }
    device.send(Message(PairNonce{*nonce}));
    auto revealed = device.nextMessage();
    if (!revealed || !revealed->is<PairReveal>()) {
        ADD_FAILURE() << "no pairReveal";
        return std::nullopt;
    }
    auto code = pairing.receiveReveal(revealed->get<PairReveal>()->nonce);
    if (!code) {
        ADD_FAILURE() << "reveal does not match the commitment";
        return std::nullopt;
    }
    return *code;
}

// Server events up to the end of the active session, which is returned.
std::optional<CloseReason> sessionEndedReason(HostBench& bench) {
    while (auto event = bench.nextEvent()) {
        if (const auto* ended = event->get<HostServerEvent::SessionEnded>()) {
            return ended->reason;
        }
    }
    return std::nullopt;
}

// Reads server events up to and including `fence`'s clipboard message: everything the
// application saw before it.
std::vector<HostServerEvent> eventsUntilFence(HostBench& bench, TestDevice& active, const std::string& fence) {
    active.send(Message(Clipboard{fence}));
    std::vector<HostServerEvent> seen;
    while (auto event = bench.nextEvent()) {
        if (const auto* message = event->get<HostServerEvent::Message>()) {
            if (const auto* clip = message->message.get<Clipboard>(); clip && clip->text == fence) {
                return seen;
            }
        }
        seen.push_back(*event);
    }
    ADD_FAILURE() << "fence never arrived";
    return seen;
}

// Waits until the server has taken `count` connections off the listener: each session arms its
// set-up deadline on the host clock as it starts, and nothing else here sets a continuous timer.
void waitAccepted(HostBench& bench, int count) {
    ASSERT_TRUE(bench.hostClock.time()->waitForScheduled(Testing::ManualTime::On::continuous, count)) << count;
}

// Log records whose text is `text`.
std::int64_t logCount(const LogCapture& logs, const std::string& text) {
    const auto records = logs.records();
    return std::count_if(records.begin(), records.end(), [&text](const auto& r) { return r.text == text; });
}

const std::string droppedForRoom = "Dropping <private> to make room for a new connection";
const std::string setupTimedOut = "Session setup timed out after 30s";

// ------------------------------------------------------------------ the whole road

TEST(HostServer, PairsThenEstablishesOnTheSameConnectionAndCarriesTraffic) {
    for (const bool userFirst : {true, false}) {
        SCOPED_TRACE(userFirst ? "Mac user confirms first" : "iPad confirms first");
        HostBench bench;
        ASSERT_NE(bench.start(), 0);
        const auto ipad = makeIdentity("iPad");
        bench.server->pairingWindow()->open(PairingWindow::defaultDuration);

        auto device = bench.connect(ipad);
        const auto clientCode = pairUpTo(bench, *device, "Ana’s iPad");
        ASSERT_TRUE(clientCode);

        auto shown = bench.expectEvent<HostServerEvent::PairingCode>();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->deviceName, "Ana’s iPad");
        EXPECT_EQ(shown->device, ipad.fingerprint());
        EXPECT_EQ(shown->code, *clientCode);  // both sides show the same code
        ASSERT_EQ(shown->code.size(), 6u);
        EXPECT_EQ(shown->code.find_first_not_of("0123456789"), std::string::npos);

        if (userFirst) {
            bench.server->confirmPairing(true);
            auto confirm = device->nextMessage();
            ASSERT_TRUE(confirm && confirm->is<PairConfirm>());
            EXPECT_TRUE(confirm->get<PairConfirm>()->accepted);
            // The host waits for the iPad's own confirmation before storing anything.
            EXPECT_FALSE(bench.trust->isTrusted(ipad.fingerprint()));
            device->send(Message(PairConfirm{true}));
        } else {
            device->send(Message(PairConfirm{true}));
            bench.server->confirmPairing(true);
            auto confirm = device->nextMessage();
            ASSERT_TRUE(confirm && confirm->is<PairConfirm>());
        }

        auto paired = bench.expectEvent<HostServerEvent::Paired>();
        ASSERT_TRUE(paired);
        EXPECT_EQ(paired->device.fingerprint, ipad.fingerprint());
        EXPECT_EQ(paired->device.name, "Ana’s iPad");
        EXPECT_EQ(bench.trust->device(ipad.fingerprint()), paired->device);
        EXPECT_FALSE(bench.server->pairingWindow()->isOpen());

        // The iPad stores the host the same way on its side.
        auto clientTrust = TrustStore::open(std::make_shared<InMemorySecretStore>());
        ASSERT_TRUE(clientTrust);
        ASSERT_TRUE((*clientTrust)->add(PairedDevice{bench.identity.fingerprint(), "Test Host", 1}, asio::use_future).get().has_value());
        EXPECT_TRUE((*clientTrust)->isTrusted(bench.identity.fingerprint()));

        // The hello on the same connection now finds the device paired.
        device->send(Message(HostBench::helloFrom("Ana’s iPad")));
        auto ack = device->nextMessage();
        ASSERT_TRUE(ack && ack->is<HelloAck>());
        EXPECT_EQ(*ack->get<HelloAck>(), (HelloAck{7, "Test Host"}));
        auto started = bench.expectEvent<HostServerEvent::SessionStarted>();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->device, paired->device);
        EXPECT_EQ(started->hello, HostBench::helloFrom("Ana’s iPad"));

        // Input goes to the sink, everything else to the application.
        const KeyEvent key{4, true, KeyModifiers::shift};
        device->send(Message(key));
        device->send(Message(Text{"é"}));
        device->send(Message(RequestKeyframe{}));
        auto request = bench.expectEvent<HostServerEvent::Message>();
        ASSERT_TRUE(request);
        EXPECT_TRUE(request->message.is<RequestKeyframe>());
        EXPECT_EQ(bench.inputs(), (std::vector<Message>{Message(key), Message(Text{"é"})}));

        // The application reaches the device through the outbound path.
        const DisplayList displays{{DisplayInfo{1, "Built-in", 1512, 982, 2}}};
        EXPECT_TRUE(bench.server->outbound()->send(Message(displays)));
        auto received = device->nextMessage();
        ASSERT_TRUE(received);
        EXPECT_EQ(*received, Message(displays));

        // A second's pause on the host's clock makes the heartbeat ping; the pong gives a time.
        bench.hostClock.advance(1100ms);
        auto rtt = bench.expectEvent<HostServerEvent::Rtt>();
        EXPECT_TRUE(rtt.has_value());
    }
}

TEST(HostServer, WhileTheUsersAnswerIsBeingStoredTheDeviceIsHeardAfterIt) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.server->pairingWindow()->open(120s);
    auto device = bench.connect(ipad);
    ASSERT_TRUE(pairUpTo(bench, *device, "Ana’s iPad"));
    ASSERT_TRUE(bench.expectEvent<HostServerEvent::PairingCode>());
    Testing::WriteGate gate;
    bench.secrets->beforeWrite = [&gate](std::string_view) { gate.pass(); };
    // The iPad's first heartbeat goes out at its first tick; its next one follows the
    // confirmation, and its answer shows that the session got the confirmation before the
    // user's answer.
    bench.clientClock.advance(MessageConnection::tickInterval);
    ASSERT_TRUE(device->waitForRtt());
    device->send(Message(PairConfirm{true}));
    bench.clientClock.advance(1100ms);
    ASSERT_TRUE(device->waitForRtt());

    bench.server->confirmPairing(true);
    ASSERT_TRUE(gate.holds(1));
    // The confirmation went out before the store began; the iPad's hello, sent at once, waits
    // until the store is done instead of meeting a session still pairing.
    auto confirm = device->nextMessage();
    ASSERT_TRUE(confirm && confirm->is<PairConfirm>());
    device->send(Message(HostBench::helloFrom("Ana’s iPad")));
    gate.open();
    ASSERT_TRUE(bench.expectEvent<HostServerEvent::Paired>());
    auto ack = device->nextMessage();
    ASSERT_TRUE(ack && ack->is<HelloAck>());
    EXPECT_TRUE(bench.expectEvent<HostServerEvent::SessionStarted>());
}

TEST(HostServer, APairedDeviceMayPairAgainAndReplacesItsEntry) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "Old name", 1);
    bench.server->pairingWindow()->open(120s);
    auto device = bench.connect(ipad);
    ASSERT_TRUE(pairUpTo(bench, *device, "New name"));
    ASSERT_TRUE(bench.expectEvent<HostServerEvent::PairingCode>());
    device->send(Message(PairConfirm{true}));
    bench.server->confirmPairing(true);
    auto paired = bench.expectEvent<HostServerEvent::Paired>();
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->device.name, "New name");
    EXPECT_EQ(bench.trust->all(), std::vector<PairedDevice>{paired->device});
}

// ------------------------------------------------------------------ the one active slot

TEST(HostServer, RefusesNewcomersWithBusy) {
    struct Case {
        const char* name;
        // Brings the first device into the state in which the newcomer arrives.
        std::function<void(HostBench&, TestDevice&)> holdSlot;
        bool sameDevice;
    };
    const std::vector<Case> cases{
        {"another device while one is established",
         [](HostBench& bench, TestDevice& first) {
             first.send(Message(HostBench::helloFrom("First")));
             ASSERT_TRUE(first.nextMessage());
             ASSERT_TRUE(bench.expectEvent<HostServerEvent::SessionStarted>());
         },
         false},
        {"the same device while the first still awaits its hello",
         [](HostBench&, TestDevice& first) { ASSERT_TRUE(first.next()->is<ConnectionEvent::Ready>()); }, true},
        {"another device while the first is pairing",
         [](HostBench& bench, TestDevice& first) {
             bench.server->pairingWindow()->open(120s);
             ASSERT_TRUE(pairUpTo(bench, first, "First", true));
             ASSERT_TRUE(bench.expectEvent<HostServerEvent::PairingCode>());
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostBench bench;
        ASSERT_NE(bench.start(), 0);
        const auto firstID = makeIdentity("First");
        const auto secondID = makeIdentity("Second");
        bench.trustDevice(firstID, "First");
        bench.trustDevice(secondID, "Second");

        auto first = bench.connect(firstID);
        c.holdSlot(bench, *first);

        auto newcomer = bench.connect(c.sameDevice ? firstID : secondID);
        newcomer->send(Message(HostBench::helloFrom("Newcomer")));
        EXPECT_EQ(newcomer->closedReason(), CloseReason::peerSaidBye(ByeReason::busy));

        // The first session is untouched and nothing of the newcomer reached the application.
        if (c.sameDevice) {
            first->send(Message(HostBench::helloFrom("First")));
            ASSERT_TRUE(first->nextMessage());
            ASSERT_TRUE(bench.expectEvent<HostServerEvent::SessionStarted>());
        }
        if (bench.server->outbound()->hasConnection()) {
            const auto before = eventsUntilFence(bench, *first, "fence");
            EXPECT_TRUE(before.empty()) << before.front().toString();
        }
    }
}

TEST(HostServer, ReplacesTheSessionOfAReconnectingDevice) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "Stored name", 4242);
    auto old = bench.establish(ipad, "Hello name");

    auto fresh = bench.connect(ipad);
    fresh->send(Message(HostBench::helloFrom("Hello name")));
    auto ack = fresh->nextMessage();
    ASSERT_TRUE(ack && ack->is<HelloAck>());

    // The old session ends for the application before anything of the new one.
    auto ended = bench.expectEvent<HostServerEvent::SessionEnded>();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->reason, CloseReason::peerClosed());
    auto started = bench.expectEvent<HostServerEvent::SessionStarted>();
    ASSERT_TRUE(started);
    // The stored entry, not the hello's name.
    EXPECT_EQ(started->device, (PairedDevice{ipad.fingerprint(), "Stored name", 4242}));
    EXPECT_EQ(old->closedReason(), CloseReason::peerSaidBye(ByeReason::normal));

    // The outbound path now leads to the new connection, and the old session's own end is
    // never reported.
    EXPECT_TRUE(bench.server->outbound()->send(Message(HostStatus{})));
    auto status = fresh->nextMessage();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->is<HostStatus>());
    const auto before = eventsUntilFence(bench, *fresh, "after replacement");
    EXPECT_TRUE(before.empty()) << before.front().toString();
}

// ------------------------------------------------------------------ waiting connections

TEST(HostServer, MakesRoomForNewConnections) {
    struct Case {
        const char* name;
        std::vector<std::string> sources;  // in connection order
        bool withActive;
        std::optional<std::size_t> dropped;  // index into sources
    };
    const std::vector<Case> cases{
        {"third from one host drops that host's oldest", {"127.0.0.2", "127.0.0.3", "127.0.0.2", "127.0.0.2"}, false, 0},
        {"fifth from a new host drops the oldest of four",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}, false, 0},
        {"four in all is no crowd", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, false, std::nullopt},
        {"the active session does not count",
         {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        HostBench bench;
        ASSERT_NE(bench.start(), 0);
        std::unique_ptr<TestDevice> active;
        int accepted = 0;
        if (c.withActive) {
            const auto ipad = makeIdentity("iPad");
            bench.trustDevice(ipad, "iPad");
            active = bench.establish(ipad, "iPad");
            accepted = 1;
        }
        std::vector<std::unique_ptr<MuteSocket>> sockets;
        for (const auto& source : c.sources) {
            sockets.push_back(std::make_unique<MuteSocket>(source, bench.port));
            ASSERT_TRUE(sockets.back()->isConnected());
            waitAccepted(bench, ++accepted);
        }
        // The server drops a connection as it takes the newcomer, so every drop is logged by now,
        // and a dropped one is closed while no time passes.
        EXPECT_EQ(logCount(logs, droppedForRoom), c.dropped ? 1 : 0);
        if (c.dropped) {
            EXPECT_TRUE(sockets[*c.dropped]->waitClosedByHost());
        }
        if (active) {
            EXPECT_TRUE(bench.server->outbound()->hasConnection());
            const auto before = eventsUntilFence(bench, *active, "still here");
            EXPECT_TRUE(before.empty());
        }
        // The others were still waiting: each ends at its set-up deadline.
        const int waiting = static_cast<int>(sockets.size()) - (c.dropped ? 1 : 0);
        ASSERT_TRUE(bench.hostClock.time()->waitForAtMostTimers(Testing::ManualTime::On::continuous, waiting));
        bench.hostClock.sleep(30s);
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (i != c.dropped) {
                EXPECT_TRUE(sockets[i]->waitClosedByHost()) << i;
            }
        }
        EXPECT_EQ(logCount(logs, setupTimedOut), waiting);
        EXPECT_EQ(logCount(logs, droppedForRoom), c.dropped ? 1 : 0);
        if (active) {
            EXPECT_TRUE(bench.server->outbound()->hasConnection());
        }
    }
}

TEST(HostServer, AFloodOfMuteConnectionsLeavesRoomForAPairedDevice) {
    LogCapture logs;
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    // Five hosts in turn: the four waiting are always from four hosts, so each newcomer drops
    // the oldest and the last four stay.
    std::vector<std::unique_ptr<MuteSocket>> flood;
    for (int i = 0; i < 200; ++i) {
        flood.push_back(std::make_unique<MuteSocket>("127.0.0." + std::to_string(2 + i % 5), bench.port));
        ASSERT_TRUE(flood.back()->isConnected()) << i;
        waitAccepted(bench, i + 1);
    }
    EXPECT_EQ(logCount(logs, droppedForRoom), 196);
    for (int i = 0; i < 196; ++i) {
        EXPECT_TRUE(flood[i]->waitClosedByHost()) << i;
    }

    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    EXPECT_TRUE(bench.server->outbound()->hasConnection());
    // The paired device took the place of the oldest waiting connection.
    EXPECT_EQ(logCount(logs, droppedForRoom), 197);
    EXPECT_TRUE(flood[196]->waitClosedByHost());

    // The three left wait for their set-up deadline; the session is not touched by it.
    ASSERT_TRUE(bench.hostClock.time()->waitForAtMostTimers(Testing::ManualTime::On::continuous, 3));
    bench.hostClock.sleep(30s);
    for (int i = 197; i < 200; ++i) {
        EXPECT_TRUE(flood[i]->waitClosedByHost()) << i;
    }
    EXPECT_EQ(logCount(logs, setupTimedOut), 3);
    EXPECT_TRUE(bench.server->outbound()->hasConnection());
    const auto before = eventsUntilFence(bench, *device, "still in session");
    EXPECT_TRUE(before.empty());
}

// ------------------------------------------------------------------ rejections

TEST(HostServer, RejectsWhatASessionMayNotDo) {
    struct Case {
        const char* name;
        bool paired;
        bool windowOpen;
        std::function<void(HostBench&, TestDevice&)> act;
        std::optional<ByeReason> bye;  // absent: the host closes without one
        std::function<CloseReason(const Fingerprint&)> hostReason;
        std::function<std::string(const Fingerprint&)> log;
        bool windowClosedAfter = false;
    };
    const auto none = [](const Fingerprint&) { return std::string(); };
    const auto unexpected = [](const char* type) {
        return [type](const Fingerprint&) {
            return CloseReason::protocolError(ProtocolError::invalidValue(std::string("unexpected ") + type));
        };
    };
    const auto bothConfirm = [](HostBench& bench, TestDevice& device) {
        ASSERT_TRUE(pairUpTo(bench, device, "iPad"));
        ASSERT_TRUE(bench.expectEvent<HostServerEvent::PairingCode>());
        device.send(Message(PairConfirm{true}));
        bench.server->confirmPairing(true);
    };
    const std::vector<Case> cases{
        {"hello from an unpaired device", false, true,
         [](HostBench&, TestDevice& d) { d.send(Message(HostBench::helloFrom("iPad"))); }, ByeReason::pairingRejected,
         [](const Fingerprint& fp) { return CloseReason::untrustedPeer(fp); },
         [](const Fingerprint& fp) { return "Hello from unpaired device " + fp.shortHex(); }},
        {"a paired device with another protocol version", true, false,
         [](HostBench&, TestDevice& d) { d.send(Message(HostBench::helloFrom("iPad", 6))); },
         ByeReason::versionMismatch,
         [](const Fingerprint&) { return CloseReason::protocolError(ProtocolError::unsupportedVersion(6)); },
         [](const Fingerprint&) { return std::string("Rejecting <private>: protocol v6"); }},
        {"a pair request while the window is closed", true, false,
         [](HostBench&, TestDevice& d) { d.send(Message(PairRequest{"iPad"})); }, ByeReason::pairingRejected,
         [](const Fingerprint& fp) { return CloseReason::untrustedPeer(fp); }, none},
        {"a pair nonce of the wrong length", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad", false));
             d.send(Message(PairNonce{Bytes(5, 1)}));
         },
         ByeReason::protocolError,
         [](const Fingerprint&) {
             return CloseReason::protocolError(validatePairingNonce(Bytes(5, 1)).error());
         },
         none, true},
        {"a message before the hello", true, false,
         [](HostBench&, TestDevice& d) { d.send(Message(Clipboard{"early"})); }, ByeReason::protocolError,
         unexpected("clipboard"), none},
        {"a hello before pairing completed", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad", false));
             d.send(Message(HostBench::helloFrom("iPad")));
         },
         ByeReason::protocolError, unexpected("hello"), none, true},
        {"a second pair nonce", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad"));
             d.send(Message(PairNonce{Bytes(32, 9)}));
         },
         ByeReason::protocolError, unexpected("pairNonce"), none, true},
        {"a confirmation before the code", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad", false));
             d.send(Message(PairConfirm{true}));
         },
         ByeReason::protocolError, unexpected("pairConfirm"), none, true},
        {"the iPad declines the code", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad"));
             d.send(Message(PairConfirm{false}));
         },
         std::nullopt, [](const Fingerprint&) { return CloseReason::peerSaidBye(ByeReason::pairingRejected); }, none,
         true},
        {"the Mac user declines the code", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad"));
             ASSERT_TRUE(bench.expectEvent<HostServerEvent::PairingCode>());
             bench.server->confirmPairing(false);
         },
         ByeReason::pairingRejected, [](const Fingerprint&) { return CloseReason::local(); }, none, true},
        {"the pairing cannot be stored", false, true,
         [bothConfirm](HostBench& bench, TestDevice& d) {
             bench.secrets->failWrites("paired-devices", SecurityError::keychain(-25293));
             bothConfirm(bench, d);
         },
         ByeReason::pairingRejected,
         [](const Fingerprint&) { return CloseReason::failed("Couldn't save pairing: secretService(-25293)"); }, none,
         true},
        {"no hello in time", true, false, [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(d.next()->is<ConnectionEvent::Ready>());
             bench.hostClock.sleep(30s);
         },
         ByeReason::timeout, [](const Fingerprint&) { return CloseReason::timedOut(); },
         [](const Fingerprint&) { return std::string("Session setup timed out after 30s"); }},
        {"pairing not finished in time", false, true,
         [](HostBench& bench, TestDevice& d) {
             ASSERT_TRUE(pairUpTo(bench, d, "iPad", false));
             bench.hostClock.sleep(120s);
         },
         ByeReason::timeout, [](const Fingerprint&) { return CloseReason::timedOut(); },
         [](const Fingerprint&) { return std::string("Session setup timed out after 120s"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture logs;
        HostBench bench;
        ASSERT_NE(bench.start(), 0);
        const auto ipad = makeIdentity("iPad");
        if (c.paired) {
            bench.trustDevice(ipad, "iPad");
        }
        if (c.windowOpen) {
            bench.server->pairingWindow()->open(120s);
        }
        auto device = bench.connect(ipad);
        c.act(bench, *device);

        const auto deviceReason = device->closedReason();
        ASSERT_TRUE(deviceReason);
        if (c.bye) {
            EXPECT_EQ(*deviceReason, CloseReason::peerSaidBye(*c.bye));
        } else {
            EXPECT_FALSE(deviceReason->is<CloseReason::PeerSaidBye>()) << deviceReason->toString();
        }
        EXPECT_EQ(sessionEndedReason(bench), c.hostReason(ipad.fingerprint()));
        if (const auto line = c.log(ipad.fingerprint()); !line.empty()) {
            EXPECT_TRUE(logs.contains(line)) << line;
        }
        if (c.windowClosedAfter) {
            EXPECT_FALSE(bench.server->pairingWindow()->isOpen());
        }
        // Nothing was paired by a rejected exchange, unless it was paired before.
        EXPECT_EQ(bench.trust->isTrusted(ipad.fingerprint()), c.paired);
    }
}

TEST(HostServer, SurvivesGarbageFromAnUnpairedPeer) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);

    // Bytes that are not TLS at all.
    MuteSocket raw("127.0.0.2", bench.port);
    const Bytes garbage{0x07, 0xEE, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x16, 0x03, 0x01, 0x00};
    EXPECT_TRUE(raw.write(garbage));
    EXPECT_TRUE(raw.waitClosedByHost());

    // An unpaired device that passes TLS while the window is open, then speaks nonsense.
    bench.server->pairingWindow()->open(120s);
    auto stranger = bench.connect(makeIdentity("Stranger"));
    stranger->send(Message(VideoFrame{1, true, 0, 0, Bytes(64, 0xAB)}));
    EXPECT_EQ(stranger->closedReason(), CloseReason::peerSaidBye(ByeReason::protocolError));
    EXPECT_EQ(sessionEndedReason(bench), CloseReason::protocolError(ProtocolError::invalidValue("unexpected videoFrame")));
    EXPECT_TRUE(bench.server->pairingWindow()->isOpen());

    // Frames that do not decode, written straight into TLS.
    const struct {
        Bytes bytes;
        ProtocolError error;
        ByeReason bye;
    } frames[] = {
        {{0x07, 0xEE, 0x00, 0x00, 0x00, 0x00}, ProtocolError::unknownMessageType(0xEE), ByeReason::protocolError},
        {{0x07, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, ProtocolError::frameTooLarge(0xFFFFFFFF), ByeReason::protocolError},
        {{0x06, 0x01, 0x00, 0x00, 0x00, 0x00}, ProtocolError::unsupportedVersion(6), ByeReason::versionMismatch},
        {{0x07, 0x01, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00}, ProtocolError::truncated(), ByeReason::protocolError},
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(frame.error.toString());
        Testing::RawTlsPeer peer(Testing::tlsIdentity(makeIdentity("Raw")));
        ASSERT_TRUE(peer.connectTls(bench.port));
        peer.write(frame.bytes);
        const auto received = peer.readMessagesUntilClosed();
        ASSERT_FALSE(received.empty());
        EXPECT_EQ(received.back(), Message(Bye{frame.bye}));
        EXPECT_EQ(sessionEndedReason(bench), CloseReason::protocolError(frame.error));
    }

    // The host goes on serving.
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    EXPECT_TRUE(bench.server->outbound()->hasConnection());
}

TEST(HostServer, CutsSilentPeersAtTheirDeadlines) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");

    // A connection that never starts TLS is cut by the set-up deadline.
    {
        LogCapture logs;
        MuteSocket mute("127.0.0.3", bench.port);
        waitAccepted(bench, 1);
        ASSERT_TRUE(bench.hostClock.time()->waitForTimers(Testing::ManualTime::On::continuous, 1));
        bench.hostClock.sleep(30s);
        EXPECT_TRUE(mute.waitClosedByHost());
        EXPECT_TRUE(logs.contains("Session setup timed out after 30s"));
    }

    // An established device that falls silent for 2.5 s on the host's clock is cut.
    auto device = bench.establish(ipad, "iPad");
    // The device's clock stands still, so it never pings; the host is held up for 3 s, so its
    // own pings draw nothing from the device before its next tick finds the silence.
    bench.hostClock.jump(3s);
    EXPECT_EQ(device->closedReason(), CloseReason::peerSaidBye(ByeReason::timeout));
    EXPECT_EQ(sessionEndedReason(bench), CloseReason::timedOut());
    EXPECT_FALSE(bench.server->outbound()->hasConnection());
}

TEST(HostServer, SetupDeadlineAfterTheHelloDoesNothing) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    bench.hostClock.sleep(30s);
    const auto before = eventsUntilFence(bench, *device, "alive");
    EXPECT_TRUE(before.empty());
    // An established session hands over messages of every kind, a second hello included.
    device->send(Message(HostBench::helloFrom("again")));
    auto again = bench.expectEvent<HostServerEvent::Message>();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->message.is<Hello>());
}

TEST(HostServer, WithoutAnInputSinkInputReachesTheApplication) {
    HostBench::Options options;
    options.inputSink = false;
    HostBench bench(options);
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    const PointerEvent pointer{0.25, 0.75};
    device->send(Message(pointer));
    auto event = bench.expectEvent<HostServerEvent::Message>();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message, Message(pointer));
}

TEST(HostServer, ReportsRoundTripsOnlyOnceEstablished) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.connect(ipad);
    ASSERT_TRUE(device->next()->is<ConnectionEvent::Ready>());
    // The host pings before the hello (at its first tick); the device answers, and that time is
    // not reported. Two round trips of the device's own, on its own clock, are not reported
    // either.
    bench.hostClock.advance(1100ms);
    for (const auto pause : {std::chrono::nanoseconds(MessageConnection::tickInterval), std::chrono::nanoseconds(1s)}) {
        bench.clientClock.advance(pause);
        ASSERT_TRUE(device->waitForRtt());
    }
    device->send(Message(HostBench::helloFrom("iPad")));
    ASSERT_TRUE(bench.expectEvent<HostServerEvent::SessionStarted>());
    bench.hostClock.advance(1100ms);
    EXPECT_TRUE(bench.expectEvent<HostServerEvent::Rtt>());
}

// ------------------------------------------------------------------ application commands

TEST(HostServer, RevokesDevices) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto connected = makeIdentity("Connected");
    const auto absent = makeIdentity("Absent");
    bench.trustDevice(connected, "Connected");
    bench.trustDevice(absent, "Absent");
    auto device = bench.establish(connected, "Connected");

    const auto revoke = [&](const Fingerprint& fp) {
        std::promise<std::expected<void, SecurityError>> result;
        bench.server->revoke(fp, [&](std::expected<void, SecurityError> r) { result.set_value(r); });
        return result.get_future().get();
    };

    // Not connected: only the trust store changes.
    LogCapture logs;
    EXPECT_TRUE(revoke(absent.fingerprint()).has_value());
    EXPECT_FALSE(bench.trust->isTrusted(absent.fingerprint()));
    EXPECT_TRUE(eventsUntilFence(bench, *device, "still connected").empty());

    // Connected: disconnected with bye revoked, then removed.
    EXPECT_TRUE(revoke(connected.fingerprint()).has_value());
    EXPECT_TRUE(logs.contains("Revoked " + connected.fingerprint().shortHex() + " while connected; disconnecting"));
    EXPECT_EQ(device->closedReason(), CloseReason::peerSaidBye(ByeReason::revoked));
    EXPECT_EQ(sessionEndedReason(bench), CloseReason::local());
    EXPECT_FALSE(bench.trust->isTrusted(connected.fingerprint()));

    // A store that cannot be written returns its error.
    bench.trustDevice(absent, "Absent");
    bench.secrets->failWrites("paired-devices", SecurityError::keychain(-1));
    EXPECT_EQ(revoke(absent.fingerprint()), std::unexpected(SecurityError::keychain(-1)));
    EXPECT_TRUE(bench.trust->isTrusted(absent.fingerprint()));
}

TEST(HostServer, EndsTheActiveSessionOnRequest) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    // Without a session these do nothing.
    bench.server->endSession(ByeReason::normal);
    bench.server->confirmPairing(true);

    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    bench.server->endSession(ByeReason::normal);
    EXPECT_EQ(device->closedReason(), CloseReason::peerSaidBye(ByeReason::normal));
    EXPECT_EQ(sessionEndedReason(bench), CloseReason::local());
    EXPECT_FALSE(bench.server->outbound()->send(Message(RequestKeyframe{})));
    EXPECT_EQ(bench.server->outbound()->pendingBytes(), 0);
}

TEST(HostServer, StopEndsEverythingWithoutReportingTheSession) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    bench.server->pairingWindow()->open(120s);

    bench.server->stop();
    EXPECT_EQ(device->closedReason(), CloseReason::peerSaidBye(ByeReason::normal));
    std::vector<std::string> after;
    while (auto event = bench.nextEvent()) {
        after.push_back(event->toString());
    }
    EXPECT_TRUE(after.empty()) << after.front();
    EXPECT_TRUE(bench.server->events().isFinished());
    EXPECT_FALSE(bench.server->pairingWindow()->isOpen());
    EXPECT_FALSE(bench.server->outbound()->hasConnection());
    // The listener is gone too.
    MuteSocket late("127.0.0.2", bench.port);
    EXPECT_FALSE(late.isConnected());
}

TEST(HostServer, LettingGoOfTheServerWithoutStopStillEndsItsSession) {
    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto ipad = makeIdentity("iPad");
    bench.trustDevice(ipad, "iPad");
    auto device = bench.establish(ipad, "iPad");
    std::weak_ptr<HostServer> weak = bench.server;
    bench.server.reset();
    ASSERT_TRUE(weak.expired()) << "something else still holds the server";
    // The tablet is told, rather than left talking to a session nobody serves.
    EXPECT_EQ(device->closedReason(), CloseReason::peerSaidBye(ByeReason::normal));
    MuteSocket late("127.0.0.2", bench.port);
    EXPECT_FALSE(late.isConnected());
}

}  // namespace
}  // namespace Tessalink
