#pragma once
// The one path from the application to whichever session is established.

#include <cstdint>
#include <memory>
#include <mutex>

#include "Tessalink/Core/Message.hpp"

namespace Tessalink {

class MessageConnection;

/// Shared by the host server, which points it at the established session's connection, and
/// the application, which sends through it from any thread (video, display list, status,
/// clipboard).
class SessionOutbound {
public:
    SessionOutbound() = default;
    SessionOutbound(const SessionOutbound&) = delete;
    SessionOutbound& operator=(const SessionOutbound&) = delete;

    /// Hands `message` to the current connection. True when a connection took it (it may still
    /// drop an oversized message or give up on a stalled peer); false when no session is
    /// established. Any thread.
    bool send(const Message& message);
    /// The current connection's bytes not yet taken by the transport; 0 without one. Any thread.
    std::int64_t pendingBytes() const;
    /// Whether a connection is set. Any thread.
    bool hasConnection() const;

    /// Points the path at `connection`, or at nothing. The host server alone calls it.
    void setConnection(std::shared_ptr<MessageConnection> connection);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<MessageConnection> connection_;
};

}  // namespace Tessalink
