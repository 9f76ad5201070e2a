// A call into Tessalink/Host, for the test of the layering check: built into a library that
// declares it uses Host it links; built into one that declares only Core, as a Core file would
// be, the check must fail to link it.

#include <optional>
#include <string>

#include "Tessalink/Host/HostServer.hpp"

namespace Tessalink::LayeringProbe {

std::string hostOfNoEndpoint();

std::string hostOfNoEndpoint() {
    return hostKey(std::nullopt);
}

}  // namespace Tessalink::LayeringProbe
