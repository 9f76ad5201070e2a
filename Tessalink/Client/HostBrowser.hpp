#pragma once
// Finds hosts on the local network: a DNS-SD browse for "_pelmaris._tcp" through the Avahi
// daemon, with each service's TXT record read.
//
// Two streams carry the results: `hosts`, the whole current list after every change, and
// `status`, the state of the browse. Both keep only the newest element: a consumer that falls
// behind sees the latest list and the latest status, not every one. The streams are shared, so
// a consumer may hold one past the browser's life; they end at `stop`.
//
// Avahi's callbacks run on the browser's own poll thread, one at a time; they touch the
// browser's state only there. `start` and `stop` may be called from any other thread.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "Tessalink/Client/BrowseResults.hpp"
#include "Tessalink/Client/DiscoveredHost.hpp"
#include "Tessalink/Core/EventStream.hpp"
#include "Tessalink/Core/TaggedVariant.hpp"

struct AvahiThreadedPoll;
struct AvahiClient;
struct AvahiServiceBrowser;
struct AvahiServiceResolver;

namespace Tessalink {

class HostBrowser {
public:
    struct StatusCases {
        /// The browse failed or is waiting, with the error's description.
        struct Failed {
            static constexpr std::string_view name = "failed";
            std::string description;
            std::string details() const { return inQuotes(description); }
            bool operator==(const Failed&) const = default;
        };
        struct Browsing {
            static constexpr std::string_view name = "browsing";
            bool operator==(const Browsing&) const = default;
        };
        /// The system refused access to local network discovery.
        struct LocalNetworkDenied {
            static constexpr std::string_view name = "localNetworkDenied";
            bool operator==(const LocalNetworkDenied&) const = default;
        };
        using Variant = std::variant<Failed, Browsing, LocalNetworkDenied>;
    };
    /// A value; any thread. `toString()`: `failed("Daemon not running")`, `browsing`,
    /// `localNetworkDenied`.
    struct Status : TaggedVariant<StatusCases> {
        using TaggedVariant::TaggedVariant;
        static Status failed(std::string description) { return Failed{std::move(description)}; }
        static Status browsing() { return Browsing{}; }
        static Status localNetworkDenied() { return LocalNetworkDenied{}; }
    };

    using HostList = std::vector<DiscoveredHost>;

    /// Makes the streams; does not browse yet. Any thread.
    HostBrowser();
    /// Stops the browse (see `stop`). Not from the browser's own callbacks.
    ~HostBrowser();
    HostBrowser(const HostBrowser&) = delete;
    HostBrowser& operator=(const HostBrowser&) = delete;

    /// Starts browsing. While the Avahi daemon is not running the status is
    /// `failed("Daemon not running")`, and browsing begins once it appears. Once only; a
    /// stopped browser does not start again. Any thread.
    void start();
    /// Cancels the browse and ends both streams; nothing is delivered afterwards. Any thread
    /// but the browser's own.
    void stop();

    std::shared_ptr<EventStream<HostList>> hosts() const { return hosts_; }
    std::shared_ptr<EventStream<Status>> status() const { return status_; }

    /// How an Avahi error code shows on the status stream: a refusal by the system's policy
    /// is `localNetworkDenied`, anything else `failed` with the error's description.
    static Status statusForError(int avahiError);

private:
    struct ResolverContext;
    using InstanceKey = std::tuple<std::string, std::string, std::string, int, int>;

    // On the poll thread (and in `start`, before it runs).
    void connect();
    void reconnectSoon();
    void clientChanged(AvahiClient* client, int state);
    void browseEvent(int interface, int protocol, int event, const char* name, const char* type, const char* domain);
    void resolverEvent(ResolverContext& context, int event, const std::vector<std::string>* txt);
    void reportError(int avahiError);
    void dropBrowse();
    void publish();

    std::shared_ptr<EventStream<HostList>> hosts_;
    std::shared_ptr<EventStream<Status>> status_;

    std::mutex control_;  // start and stop
    bool started_ = false;
    bool stopped_ = false;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;

    // Poll thread only.
    AvahiServiceBrowser* browser_ = nullptr;
    std::map<InstanceKey, std::unique_ptr<ResolverContext>> resolvers_;
    BrowseResults results_;
    std::optional<HostList> lastPublished_;
};

}  // namespace Tessalink
