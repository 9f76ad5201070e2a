#pragma once
// What a connection tells its owner, in order: ready, then messages and round-trip times,
// then exactly one `closed`.

#include <chrono>
#include <string>
#include <variant>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

/// An immutable value; any thread.
struct ConnectionEvent {
    /// TLS completed; the fingerprint of the peer's leaf certificate.
    struct Ready {
        Fingerprint peer;
        bool operator==(const Ready&) const = default;
    };
    /// A received message other than ping, pong and bye.
    struct Message {
        Tessalink::Message message;
        bool operator==(const Message&) const = default;
    };
    /// A round-trip time measured by the heartbeat.
    struct Rtt {
        std::chrono::nanoseconds duration;
        bool operator==(const Rtt&) const = default;
    };
    /// The last event; the stream ends after it.
    struct Closed {
        CloseReason reason;
        bool operator==(const Closed&) const = default;
    };

    using Case = std::variant<Ready, Message, Rtt, Closed>;
    Case value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    /// For logs and test output: `ready(0123456789abcdef)`, `message(text)`, `rtt(1500000 ns)`,
    /// `closed(peerClosed)`.
    std::string toString() const;

    bool operator==(const ConnectionEvent&) const = default;
};

}  // namespace Tessalink
