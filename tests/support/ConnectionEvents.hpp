#pragma once
// Waiting for a connection's events from a test's thread.

#include <chrono>
#include <optional>
#include <vector>

#include "Tessalink/Net/ConnectionEvent.hpp"
#include "Tessalink/Net/MessageConnection.hpp"

namespace Tessalink::Testing {

/// The next event; absent once the stream has ended. Throws when none comes for a long time,
/// so a broken connection fails its test rather than hanging it.
std::optional<ConnectionEvent> nextEvent(MessageConnection& connection);
/// The next event that is not a round-trip time: heartbeat pings start at the first real tick
/// after ready and may interleave with a test's own traffic on a slow (sanitizer) build.
std::optional<ConnectionEvent> nextEventSkippingRtt(MessageConnection& connection);
/// Every event up to and including `closed`, and checks that the stream ends after it.
std::vector<ConnectionEvent> eventsUntilClosed(MessageConnection& connection);
/// The reason of the `closed` event among `events`, if there is one.
std::optional<CloseReason> closeReason(const std::vector<ConnectionEvent>& events);

}  // namespace Tessalink::Testing
