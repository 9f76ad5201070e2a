#pragma once
// What the host listener tells its owner.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "Tessalink/Core/TaggedVariant.hpp"

namespace Tessalink {

class MessageConnection;

struct ListenerEventCases {
    /// The listener is accepting; the port actually bound.
    struct Ready {
        static constexpr std::string_view name = "ready";
        std::uint16_t port = 0;
        std::string details() const { return std::to_string(port); }
        bool operator==(const Ready&) const = default;
    };
    /// A peer connected. The connection is not started; its session starts it.
    struct Connection {
        static constexpr std::string_view name = "connection";
        std::shared_ptr<MessageConnection> connection;
        bool operator==(const Connection&) const = default;
    };
    /// The listener cannot accept; the system's description of why.
    struct Failed {
        static constexpr std::string_view name = "failed";
        std::string description;
        std::string details() const { return inQuotes(description); }
        bool operator==(const Failed&) const = default;
    };

    using Variant = std::variant<Ready, Connection, Failed>;
};

/// A value; any thread. `toString()` for logs and test output: `ready(51920)`, `connection`,
/// `failed("Port 51920 is in use by another program")`.
struct ListenerEvent : TaggedVariant<ListenerEventCases> {
    using TaggedVariant::TaggedVariant;
};

}  // namespace Tessalink
