/*
 * Opens a loopback TCP listener that sends nothing. accept() takes one client into peer_, and
 * seesClosed() then drains that connection until the client hangs up, so a test calls them in that
 * order. Without an accepted client peer_ is -1, which poll ignores, and seesClosed() waits out
 * its patience and returns false.
 */
#include "tests/support/SilentServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace Tessalink::Testing {

SilentServer::SilentServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed sin_port lets the kernel pick a free port; getsockname then writes the chosen one
    // back into `address`, so the port is known only after it.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    port_ = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
    if (peer_ >= 0) {
        ::close(peer_);
    }
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

std::string SilentServer::url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/feed.xml"; }

bool SilentServer::accept(std::chrono::milliseconds patience) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(patience.count())) != 1) {
        return false;
    }
    peer_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_ >= 0;
}

bool SilentServer::seesClosed(std::chrono::milliseconds patience) {
    char buffer[4096];
    for (;;) {
        pollfd readable{peer_, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(patience.count())) != 1) {
            return false;
        }
        const auto n = ::read(peer_, buffer, sizeof buffer);
        // A reset counts as a close too.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
        if (n < 0) {
            return false;
        }
    }
}

}  // namespace Tessalink::Testing
