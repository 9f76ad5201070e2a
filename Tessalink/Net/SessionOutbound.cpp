#include "Tessalink/Net/SessionOutbound.hpp"

#include <utility>

#include "Tessalink/Net/MessageConnection.hpp"

namespace Tessalink {

bool SessionOutbound::send(const Message& message) {
    std::shared_ptr<MessageConnection> connection;
    {
        std::lock_guard lock(mutex_);
        connection = connection_;
    }
    // Outside the lock: framing a video frame takes a while and must not hold up the server.
    if (!connection) {
        return false;
    }
    connection->send(message);
    return true;
}

std::int64_t SessionOutbound::pendingBytes() const {
    std::lock_guard lock(mutex_);
    return connection_ ? connection_->pendingSendBytes() : 0;
}

bool SessionOutbound::hasConnection() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

void SessionOutbound::setConnection(std::shared_ptr<MessageConnection> connection) {
    std::shared_ptr<MessageConnection> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(connection_, std::move(connection));
    }
    // The last reference may go here, and releasing a connection closes it: not under the lock.
}

}  // namespace Tessalink
