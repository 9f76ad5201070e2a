#include <gtest/gtest.h>

#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Net/ConnectionEvent.hpp"
#include "Tessalink/Net/Endpoint.hpp"

using namespace Tessalink;

namespace {

Fingerprint fingerprint() {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    return Fingerprint{bytes};
}

struct Row {
    CloseReason reason;
    std::string text;
    bool versionMismatch;
};

}  // namespace

TEST(CloseReason, TextFormAndVersionMismatch) {
    const Row rows[] = {
        {CloseReason::peerSaidBye(ByeReason::versionMismatch), "peerSaidBye(versionMismatch)", true},
        {CloseReason::peerSaidBye(ByeReason::timeout), "peerSaidBye(timeout)", false},
        {CloseReason::protocolError(ProtocolError::unsupportedVersion(6)), "protocolError(unsupportedVersion(6))", true},
        {CloseReason::protocolError(ProtocolError::unsupportedVersion(8)), "protocolError(unsupportedVersion(8))", true},
        {CloseReason::protocolError(ProtocolError::unknownMessageType(99)), "protocolError(unknownMessageType(99))",
         false},
        {CloseReason::protocolError(ProtocolError::invalidValue("bool 2")), "protocolError(invalidValue(\"bool 2\"))",
         false},
        {CloseReason::untrustedPeer(fingerprint()), "untrustedPeer(a0a1a2a3a4a5a6a7)", false},
        {CloseReason::failed("The other device stopped receiving data."),
         "failed(\"The other device stopped receiving data.\")", false},
        {CloseReason::local(), "local", false},
        {CloseReason::peerClosed(), "peerClosed", false},
        {CloseReason::timedOut(), "timedOut", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.reason.toString(), row.text);
        EXPECT_EQ(row.reason.isVersionMismatch(), row.versionMismatch) << row.text;
    }
}

TEST(CloseReason, EqualityLooksAtThePayload) {
    EXPECT_EQ(CloseReason::failed("a"), CloseReason::failed("a"));
    EXPECT_NE(CloseReason::failed("a"), CloseReason::failed("b"));
    EXPECT_NE(CloseReason::protocolError(ProtocolError::unsupportedVersion(6)),
              CloseReason::protocolError(ProtocolError::unsupportedVersion(8)));
    auto other = fingerprint();
    other.bytes.back() ^= 1;
    EXPECT_NE(CloseReason::untrustedPeer(fingerprint()), CloseReason::untrustedPeer(other));
    EXPECT_NE(CloseReason::local(), CloseReason::peerClosed());
}

TEST(ConnectionEvent, TextFormNamesTheCase) {
    EXPECT_EQ(ConnectionEvent{ConnectionEvent::Ready{fingerprint()}}.toString(), "ready(a0a1a2a3a4a5a6a7)");
    EXPECT_EQ(ConnectionEvent{ConnectionEvent::Message{Message(Text{"hi"})}}.toString(), "message(text)");
    EXPECT_EQ(ConnectionEvent{ConnectionEvent::Rtt{std::chrono::nanoseconds(1500)}}.toString(), "rtt(1500 ns)");
    EXPECT_EQ(ConnectionEvent{ConnectionEvent::Closed{CloseReason::peerClosed()}}.toString(), "closed(peerClosed)");
}

TEST(Endpoint, Descriptions) {
    EXPECT_EQ(Endpoint::hostPort("192.168.1.20", 51920).description(), "192.168.1.20:51920");
    EXPECT_EQ(Endpoint::hostPort("fe80::1", 51920).description(), "[fe80::1]:51920");
    EXPECT_EQ(Endpoint::service("Studio", "_pelmaris._tcp", "local.").description(), "Studio._pelmaris._tcp.local.");
    EXPECT_EQ(Endpoint::service("Studio", "_pelmaris._tcp", "").description(), "Studio._pelmaris._tcp.local.");
}
