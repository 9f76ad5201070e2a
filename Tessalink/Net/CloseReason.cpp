#include "Tessalink/Net/CloseReason.hpp"

namespace Tessalink {

bool CloseReason::isVersionMismatch() const {
    if (const auto* bye = get<PeerSaidBye>()) {
        return bye->reason == ByeReason::versionMismatch;
    }
    if (const auto* error = get<ProtocolErrorCase>()) {
        return error->error.is<ProtocolError::UnsupportedVersion>();
    }
    return false;
}

// Every case is judged here: a new one must be placed on one side or the other.
bool CloseReason::isTransient() const {
    return visit([](const PeerSaidBye& c) { return c.reason == ByeReason::busy || c.reason == ByeReason::timeout; },
                 [](const ProtocolErrorCase&) { return false; },  //
                 [](const UntrustedPeer&) { return false; },      //
                 [](const Failed&) { return true; },              //
                 [](const Local&) { return false; },              //
                 [](const PeerClosed&) { return true; },          //
                 [](const TimedOut&) { return true; });
}

}  // namespace Tessalink
