#include "Tessalink/Net/Endpoint.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace Tessalink {

EndpointHost EndpointHost::fromText(std::string_view text) {
    // inet_pton reads a terminated string: text with an embedded NUL is never an address.
    const std::string copy(text);
    if (copy.find('\0') == std::string::npos) {
        IPv4 v4;
        if (inet_pton(AF_INET, copy.c_str(), v4.bytes.data()) == 1) {
            return {v4};
        }
        IPv6 v6;
        if (inet_pton(AF_INET6, copy.c_str(), v6.bytes.data()) == 1) {
            return {v6};
        }
    }
    return {Name{copy}};
}

std::string EndpointHost::text() const {
    if (const auto* name = std::get_if<Name>(&value)) {
        return name->value;
    }
    char buffer[INET6_ADDRSTRLEN] = {};
    if (const auto* v4 = std::get_if<IPv4>(&value)) {
        inet_ntop(AF_INET, v4->bytes.data(), buffer, sizeof buffer);
    } else {
        inet_ntop(AF_INET6, std::get<IPv6>(value).bytes.data(), buffer, sizeof buffer);
    }
    return buffer;
}

std::string Endpoint::description() const {
    if (const auto* hp = get<HostPort>()) {
        if (std::holds_alternative<EndpointHost::IPv6>(hp->host.value)) {
            return fmt::format("[{}]:{}", hp->host.text(), hp->port);
        }
        return fmt::format("{}:{}", hp->host.text(), hp->port);
    }
    if (const auto* s = get<Service>()) {
        return fmt::format("{}.{}.{}", s->name, s->type, s->domain);
    }
    if (const auto* p = get<UnixPath>()) {
        return p->path;
    }
    return std::get<Url>(value).url;
}

}  // namespace Tessalink
