#pragma once
// How a connection ended. Not an error: every connection ends with exactly one of these.

#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/ProtocolError.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

struct CloseReasonCases {
    /// The peer sent a bye.
    struct PeerSaidBye {
        static constexpr std::string_view name = "peerSaidBye";
        ByeReason reason;
        std::string details() const { return std::string(Tessalink::name(reason)); }
        bool operator==(const PeerSaidBye&) const = default;
    };
    /// Received bytes did not decode as a frame or a message (or an owner rejected one).
    struct ProtocolErrorCase {
        static constexpr std::string_view name = "protocolError";
        ProtocolError error;
        std::string details() const { return error.toString(); }
        bool operator==(const ProtocolErrorCase&) const = default;
    };
    /// TLS refused the peer's certificate with this fingerprint.
    struct UntrustedPeer {
        static constexpr std::string_view name = "untrustedPeer";
        Fingerprint fingerprint;
        std::string details() const { return fingerprint.description(); }
        bool operator==(const UntrustedPeer&) const = default;
    };
    /// The transport failed; the text says how.
    struct Failed {
        static constexpr std::string_view name = "failed";
        std::string description;
        std::string details() const { return inQuotes(description); }
        bool operator==(const Failed&) const = default;
    };
    /// Ended on this side for an ordinary reason.
    struct Local {
        static constexpr std::string_view name = "local";
        bool operator==(const Local&) const = default;
    };
    /// The peer ended the byte stream.
    struct PeerClosed {
        static constexpr std::string_view name = "peerClosed";
        bool operator==(const PeerClosed&) const = default;
    };
    /// Set-up took too long, or the peer fell silent.
    struct TimedOut {
        static constexpr std::string_view name = "timedOut";
        bool operator==(const TimedOut&) const = default;
    };

    using Variant = std::variant<PeerSaidBye, ProtocolErrorCase, UntrustedPeer, Failed, Local, PeerClosed, TimedOut>;
};

/// An immutable value; any thread. `toString()`: the case name with its payload in
/// parentheses, `peerSaidBye(timeout)`, `protocolError(unsupportedVersion(6))`,
/// `failed("Connection refused")`, `local`.
struct CloseReason : TaggedVariant<CloseReasonCases> {
    using TaggedVariant::TaggedVariant;

    static CloseReason peerSaidBye(ByeReason r) { return PeerSaidBye{r}; }
    static CloseReason protocolError(ProtocolError e) { return ProtocolErrorCase{std::move(e)}; }
    static CloseReason untrustedPeer(Fingerprint f) { return UntrustedPeer{std::move(f)}; }
    static CloseReason failed(std::string description) { return Failed{std::move(description)}; }
    static CloseReason local() { return Local{}; }
    static CloseReason peerClosed() { return PeerClosed{}; }
    static CloseReason timedOut() { return TimedOut{}; }

    /// The text of `failed` when the peer's back-log reached the send limit.
    static constexpr std::string_view stoppedReceivingText = "The other device stopped receiving data.";
    /// The text of `failed` when TLS completed without a peer certificate.
    static constexpr std::string_view noCertificateText = "Peer presented no certificate";

    /// True when the two sides speak different protocol versions: the peer said so, or its
    /// frame carried another version byte.
    bool isVersionMismatch() const;
    /// True for endings worth reconnecting after: the host was busy or timed out, the
    /// transport failed, the peer closed, or set-up or the heartbeat timed out.
    bool isTransient() const;
};

/// The case that ends a stream of events, with why it ended; `Name` is its case name (the
/// connection's `closed`, the sessions' `disconnected`, the server's `sessionEnded`).
template <CaseName Name>
struct EndedCase {
    static constexpr std::string_view name = Name.view();
    CloseReason reason;
    std::string details() const { return reason.toString(); }
    bool operator==(const EndedCase&) const = default;
};

}  // namespace Tessalink
