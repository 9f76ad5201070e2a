#pragma once
// What a connection tells its owner, in order: ready, then messages and round-trip times,
// then exactly one `closed`.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"
#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

struct ConnectionEventCases {
    /// TLS completed; the fingerprint of the peer's leaf certificate.
    struct Ready {
        static constexpr std::string_view name = "ready";
        Fingerprint peer;
        std::string details() const { return peer.description(); }
        bool operator==(const Ready&) const = default;
    };
    /// A received message other than ping, pong and bye. The sessions pass it on as it is.
    struct Message {
        static constexpr std::string_view name = "message";
        Tessalink::Message message;
        std::string details() const { return std::string(Tessalink::name(message.type())); }
        bool operator==(const Message&) const = default;
    };
    /// A round-trip time measured by the heartbeat. The sessions pass it on as it is.
    struct Rtt {
        static constexpr std::string_view name = "rtt";
        std::chrono::nanoseconds duration;
        std::string details() const { return std::to_string(duration.count()) + " ns"; }
        bool operator==(const Rtt&) const = default;
    };
    /// The last event; the stream ends after it.
    using Closed = EndedCase<"closed">;

    using Variant = std::variant<Ready, Message, Rtt, Closed>;
};

/// An immutable value; any thread. `toString()` for logs and test output:
/// `ready(0123456789abcdef)`, `message(text)`, `rtt(1500000 ns)`, `closed(peerClosed)`.
struct ConnectionEvent : TaggedVariant<ConnectionEventCases> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace Tessalink
