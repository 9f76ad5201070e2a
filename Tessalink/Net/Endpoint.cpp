#include "Tessalink/Net/Endpoint.hpp"

#include <fmt/format.h>

namespace Tessalink {

std::string Endpoint::description() const {
    if (const auto* hp = get<HostPort>()) {
        // An IPv6 literal needs brackets, or its colons run into the port's.
        if (hp->host.find(':') != std::string::npos) {
            return fmt::format("[{}]:{}", hp->host, hp->port);
        }
        return fmt::format("{}:{}", hp->host, hp->port);
    }
    const auto& s = std::get<Service>(value);
    std::string domain = s.domain.empty() ? "local." : s.domain;
    if (domain.back() != '.') {
        domain += '.';
    }
    return fmt::format("{}.{}.{}", s.name, s.type, domain);
}

}  // namespace Tessalink
