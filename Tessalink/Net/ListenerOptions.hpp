#pragma once
// How the host listens: which port, whether it is advertised, which interfaces it accepts on.

#include <cstdint>

namespace Tessalink {

/// A plain value; every field is given when it is made. The application uses
/// `{defaultPort, true, false}`.
struct ListenerOptions {
    /// TCP port to listen on; 0 lets the system pick a free one.
    std::uint16_t port;
    /// Publish the DNS-SD service.
    bool advertise;
    /// Accept connections over the loopback interface only: 127.0.0.1 and ::1.
    bool loopbackOnly;

    bool operator==(const ListenerOptions&) const = default;
};

}  // namespace Tessalink
