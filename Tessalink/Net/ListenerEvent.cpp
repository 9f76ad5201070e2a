#include "Tessalink/Net/ListenerEvent.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string ListenerEvent::toString() const {
    if (const auto* ready = get<Ready>()) {
        return fmt::format("ready({})", ready->port);
    }
    if (const auto* failed = get<Failed>()) {
        return fmt::format("failed(\"{}\")", failed->description);
    }
    return "connection";
}

}  // namespace Tessalink
