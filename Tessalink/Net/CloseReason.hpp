#pragma once
// How a connection ended. Not an error: every connection ends with exactly one of these.

#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/ProtocolError.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

/// An immutable value; any thread.
struct CloseReason {
    /// The peer sent a bye.
    struct PeerSaidBye {
        ByeReason reason;
        bool operator==(const PeerSaidBye&) const = default;
    };
    /// Received bytes did not decode as a frame or a message (or an owner rejected one).
    struct ProtocolErrorCase {
        ProtocolError error;
        bool operator==(const ProtocolErrorCase&) const = default;
    };
    /// TLS refused the peer's certificate with this fingerprint.
    struct UntrustedPeer {
        Fingerprint fingerprint;
        bool operator==(const UntrustedPeer&) const = default;
    };
    /// The transport failed; the text says how.
    struct Failed {
        std::string description;
        bool operator==(const Failed&) const = default;
    };
    /// Ended on this side for an ordinary reason.
    struct Local {
        bool operator==(const Local&) const = default;
    };
    /// The peer ended the byte stream.
    struct PeerClosed {
        bool operator==(const PeerClosed&) const = default;
    };
    /// Set-up took too long, or the peer fell silent.
    struct TimedOut {
        bool operator==(const TimedOut&) const = default;
    };

    using Case = std::variant<PeerSaidBye, ProtocolErrorCase, UntrustedPeer, Failed, Local, PeerClosed, TimedOut>;
    Case value;

    static CloseReason peerSaidBye(ByeReason r) { return {PeerSaidBye{r}}; }
    static CloseReason protocolError(ProtocolError e) { return {ProtocolErrorCase{std::move(e)}}; }
    static CloseReason untrustedPeer(Fingerprint f) { return {UntrustedPeer{std::move(f)}}; }
    static CloseReason failed(std::string description) { return {Failed{std::move(description)}}; }
    static CloseReason local() { return {Local{}}; }
    static CloseReason peerClosed() { return {PeerClosed{}}; }
    static CloseReason timedOut() { return {TimedOut{}}; }

    /// The text of `failed` when the peer's back-log reached the send limit.
    static constexpr std::string_view stoppedReceivingText = "The other device stopped receiving data.";
    /// The text of `failed` when TLS completed without a peer certificate.
    static constexpr std::string_view noCertificateText = "Peer presented no certificate";

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    /// True when the two sides speak different protocol versions: the peer said so, or its
    /// frame carried another version byte.
    bool isVersionMismatch() const;

    /// "peerSaidBye", "protocolError", ...
    std::string_view name() const;
    /// The case name with its payload in parentheses: `peerSaidBye(timeout)`,
    /// `protocolError(unsupportedVersion(6))`, `failed("Connection refused")`, `local`.
    std::string toString() const;

    bool operator==(const CloseReason&) const = default;
};

}  // namespace Tessalink
