#pragma once
// What the host listener tells its owner.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace Tessalink {

class MessageConnection;

/// A value; any thread.
struct ListenerEvent {
    /// The listener is accepting; the port actually bound.
    struct Ready {
        std::uint16_t port = 0;
        bool operator==(const Ready&) const = default;
    };
    /// A peer connected. The connection is not started; its session starts it.
    struct Connection {
        std::shared_ptr<MessageConnection> connection;
        bool operator==(const Connection&) const = default;
    };
    /// The listener cannot accept; the system's description of why.
    struct Failed {
        std::string description;
        bool operator==(const Failed&) const = default;
    };

    using Case = std::variant<Ready, Connection, Failed>;
    Case value;

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <typename T>
    const T* get() const {
        return std::get_if<T>(&value);
    }

    /// For logs and test output: `ready(51920)`, `connection`, `failed("Address already in use")`.
    std::string toString() const;

    bool operator==(const ListenerEvent&) const = default;
};

}  // namespace Tessalink
