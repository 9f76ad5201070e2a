#include "Tessalink/Net/CloseReason.hpp"

#include <fmt/format.h>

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

std::string_view CloseReason::name() const {
    static constexpr std::string_view names[] = {"peerSaidBye", "protocolError", "untrustedPeer", "failed",
                                                 "local",       "peerClosed",    "timedOut"};
    return names[value.index()];
}

std::string CloseReason::toString() const {
    struct Visitor {
        std::string_view name;
        std::string operator()(const PeerSaidBye& c) const {
            return fmt::format("{}({})", name, Tessalink::name(c.reason));
        }
        std::string operator()(const ProtocolErrorCase& c) const {
            return fmt::format("{}({})", name, c.error.toString());
        }
        std::string operator()(const UntrustedPeer& c) const {
            return fmt::format("{}({})", name, c.fingerprint.description());
        }
        std::string operator()(const Failed& c) const { return fmt::format("{}(\"{}\")", name, c.description); }
        std::string operator()(const Local&) const { return std::string(name); }
        std::string operator()(const PeerClosed&) const { return std::string(name); }
        std::string operator()(const TimedOut&) const { return std::string(name); }
    };
    return std::visit(Visitor{name()}, value);
}

}  // namespace Tessalink
