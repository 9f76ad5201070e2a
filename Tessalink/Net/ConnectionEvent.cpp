/*
 * Turns a connection event into one line of log text by visiting its variant; messages show just
 * their type, never their content, and with no catch-all overload each new case needs its own line
 * here.
 */
#include "Tessalink/Net/ConnectionEvent.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string ConnectionEvent::toString() const {
    struct Visitor {
        std::string operator()(const Ready& e) const { return fmt::format("ready({})", e.peer.description()); }
        std::string operator()(const Message& e) const {
            return fmt::format("message({})", name(e.message.type()));
        }
        std::string operator()(const Rtt& e) const { return fmt::format("rtt({} ns)", e.duration.count()); }
        std::string operator()(const Closed& e) const { return fmt::format("closed({})", e.reason.toString()); }
    };
    return std::visit(Visitor{}, value);
}

}  // namespace Tessalink
