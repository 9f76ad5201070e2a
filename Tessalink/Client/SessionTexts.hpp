#pragma once
// What the client's user is told when a session ends: fixed English texts chosen from the
// connection's `CloseReason`. Pure functions of the value; any thread.

#include <optional>
#include <string_view>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Net/CloseReason.hpp"

namespace Tessalink {

/// True when the ending means the two devices are not paired: the host's certificate was
/// refused (whatever its fingerprint), or the host said the pairing was rejected.
bool meansNotPaired(const CloseReason& reason);

/// The text for an ending in general; absent only for `local`, an ending this side chose.
std::optional<std::string_view> userMessage(const CloseReason& reason);

/// As `userMessage`, except that a normal ending while the host reports Screen Recording
/// missing explains that the permission was turned off. Other status bits play no part.
std::optional<std::string_view> userMessage(const CloseReason& reason, HostStatus hostStatus);

/// The text for an ending that happened during pairing; never absent.
std::string_view pairingMessage(const CloseReason& reason);

}  // namespace Tessalink
