#pragma once
// The cases that the host's and the client's session events share.

#include <string>
#include <string_view>

#include "Tessalink/Net/CloseReason.hpp"
#include "Tessalink/Net/ConnectionEvent.hpp"

namespace Tessalink {

struct SessionEventCases {
    /// A message of the established session, as the connection received it.
    using Message = ConnectionEvent::Message;
    /// A heartbeat round-trip time, only while established.
    using Rtt = ConnectionEvent::Rtt;
    /// The connection has closed; always the session's last event.
    using Disconnected = EndedCase<"disconnected">;
};

}  // namespace Tessalink
