/*
 * Turns address text into bytes and back with inet_pton and inet_ntop, trying IPv4 first, so
 * different spellings of one address come out of a parse and text round trip alike.
 */
#include "Tessalink/Client/IPAddress.hpp"

#include <arpa/inet.h>

namespace Tessalink {

std::optional<IPAddress> IPAddress::parse(std::string_view text) {
    // inet_pton reads a terminated string: text with an embedded NUL is never an address.
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) {
        return std::nullopt;
    }
    IPAddress address;
    if (inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
        address.family = Family::v4;
        return address;
    }
    if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
        address.family = Family::v6;
        return address;
    }
    return std::nullopt;
}

std::string IPAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    // INET6_ADDRSTRLEN has room for the longest text of either family with its terminator.
    inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

}  // namespace Tessalink
