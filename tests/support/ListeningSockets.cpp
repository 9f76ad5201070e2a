/*
 * Walks this process's open descriptors in /proc/self/fd and shuts down the listening sockets
 * bound to one port, leaving each descriptor open for its owner to close.
 */
#include "tests/support/ListeningSockets.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <string>

namespace Tessalink::Testing {

int shutDownListeningSockets(std::uint16_t port) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t size = sizeof listening;
        // A descriptor that is no socket, such as the one this directory walk itself holds, makes
        // getsockopt fail and is passed over like a connected socket.
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0) {
            continue;
        }
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            continue;
        }
        // Stays 0 for other families such as AF_UNIX, so those never match a nonzero port.
        std::uint16_t bound = 0;
        if (address.ss_family == AF_INET) {
            bound = ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
        } else if (address.ss_family == AF_INET6) {
            bound = ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
        }
        if (bound == port && ::shutdown(fd, SHUT_RDWR) == 0) {
            ++count;
        }
    }
    return count;
}

}  // namespace Tessalink::Testing
