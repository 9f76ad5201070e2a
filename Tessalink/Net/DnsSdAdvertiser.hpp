#pragma once
// Publishes the host as a DNS-SD service through the Avahi daemon.
//
// Advertising is a courtesy: a client can always connect by address. Every failure here is
// logged and never stops the listener. The service is renamed on a name collision and
// republished when the daemon restarts; destroying the advertiser withdraws it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Tessalink {

class DnsSdAdvertiser {
public:
    struct Options {
        std::string serviceType;                 // "_pelmaris._tcp"
        std::uint16_t port = 0;
        std::map<std::string, std::string> txt;  // one key=value entry each
        std::string instanceName;                // empty: named after the computer
    };

    /// Starts advertising on Avahi's own thread. Never fails; problems are logged.
    explicit DnsSdAdvertiser(Options options);
    /// Withdraws the service. Any thread but Avahi's.
    ~DnsSdAdvertiser();
    DnsSdAdvertiser(const DnsSdAdvertiser&) = delete;
    DnsSdAdvertiser& operator=(const DnsSdAdvertiser&) = delete;

    /// The instance name in use (after any rename); empty until published. Any thread.
    std::string publishedName() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace Tessalink
