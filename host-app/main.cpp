// The host program's entry point. For now it says what it is; the host controller and its
// tray menu take over here once they stand.

#include <cstdio>
#include <cstring>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/Version.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("pelmaris-host %s (protocol v%u)\n", Tessalink::version(),
                        static_cast<unsigned>(Tessalink::protocolVersion));
            return 0;
        }
    }
    std::printf("Pelmaris host %s: shows and controls this computer from a paired tablet.\n", Tessalink::version());
    std::printf("The server, tray menu and streaming are not built yet; this build holds the wire protocol.\n");
    Tessalink::Log::net().info("Pelmaris (Linux) launched, protocol v{}", Tessalink::protocolVersion);
    return 0;
}
