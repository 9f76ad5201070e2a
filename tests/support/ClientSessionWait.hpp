#pragma once
// Reading a client session's events from a test's thread, and printing them in failures.

#include <ostream>

#include <gtest/gtest.h>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Net/CloseReason.hpp"
#include "tests/support/StreamWait.hpp"

namespace Tessalink {
inline void PrintTo(const ClientSessionEvent& event, std::ostream* os) { *os << event.toString(); }
inline void PrintTo(const CloseReason& reason, std::ostream* os) { *os << reason.toString(); }
}  // namespace Tessalink

namespace Tessalink::Testing {

/// The session's next event; a test failure (and a stand-in ending) when the stream ended or
/// stalled instead.
inline ClientSessionEvent nextSessionEvent(ClientSession& session) {
    auto read = readNext(session.events());
    if (read.outcome != StreamRead::element) {
        ADD_FAILURE() << "no session event: the stream " << (read.outcome == StreamRead::ended ? "ended" : "stalled");
        return ClientSessionEvent{ClientSessionEvent::Disconnected{CloseReason::failed("no event")}};
    }
    return *read.value;
}

/// The next event other than a round-trip time. A real host answers the heartbeat's first ping,
/// which goes out at the first tick after TLS, so its time may come before or after any other
/// event.
inline ClientSessionEvent nextSessionEventBesidesRtt(ClientSession& session) {
    while (true) {
        auto event = nextSessionEvent(session);
        if (!event.is<ClientSessionEvent::Rtt>()) {
            return event;
        }
    }
}

/// How the session ended: `disconnected` must be its next event (round-trip times aside) and
/// the stream must end there.
inline CloseReason sessionEnding(ClientSession& session) {
    const auto last = nextSessionEventBesidesRtt(session);
    EXPECT_TRUE(last.is<ClientSessionEvent::Disconnected>()) << last.toString();
    EXPECT_EQ(readNext(session.events()).outcome, StreamRead::ended);
    const auto* disconnected = last.get<ClientSessionEvent::Disconnected>();
    return disconnected != nullptr ? disconnected->reason : CloseReason::failed("no ending");
}

}  // namespace Tessalink::Testing
