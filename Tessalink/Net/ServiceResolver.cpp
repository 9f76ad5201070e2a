/*
 * Looks up one named DNS-SD service through Avahi and reports each distinct address as it arrives.
 * A zero timer moves the work onto Avahi's thread, where the client is made and a browser lists
 * instances; each matching instance gets a resolver, whose first answer goes to `found`. The end
 * comes when the list is complete and no resolver is pending, or early when the client or browser
 * fails. Once started, the shared state is touched on that thread alone until the destructor has
 * joined it, so it needs no lock.
 */
#include "Tessalink/Net/ServiceResolver.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <set>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "Tessalink/Core/StableSort.hpp"

namespace Tessalink {

std::string serviceAddressText(std::span<const std::uint8_t> address, std::uint32_t interfaceIndex) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.size() == 4) {
        ::inet_ntop(AF_INET, address.data(), text, sizeof text);
        return text;
    }
    // Any other length gives an empty text, which resolved() does not report.
    if (address.size() != 16) {
        return {};
    }
    in6_addr v6{};
    std::memcpy(&v6, address.data(), sizeof v6);
    ::inet_ntop(AF_INET6, &v6, text, sizeof text);
    std::string result = text;
    // fe80::/10 exists on every link at once: only the interface says which one is meant.
    if (IN6_IS_ADDR_LINKLOCAL(&v6)) {
        // Appended piece by piece: g++ 12 at -O3 warns falsely (restrict) on "%" + string.
        result += '%';
        result += std::to_string(interfaceIndex);
    }
    return result;
}

std::vector<Endpoint::HostPort> connectionOrder(std::vector<Endpoint::HostPort> addresses) {
    auto rank = [](const Endpoint::HostPort& address) {
        if (address.host.find(':') == std::string::npos) {
            return 2;  // IPv4
        }
        return address.host.find('%') != std::string::npos ? 0 : 1;
    };
    stableSort(addresses, [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    return addresses;
}

// Avahi's callbacks hold a raw pointer to this object, so it must stay at one address until the
// poll thread has stopped.
struct ServiceResolver::State {
    Endpoint::Service service;
    Callbacks callbacks;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    // Resolvers still waiting for their first answer; an empty set means none is pending.
    std::set<AvahiServiceResolver*> resolvers;
    // Host and port pairs already passed on. It filters duplicates and also tells finish() whether
    // the lookup succeeded.
    std::set<std::pair<std::string, std::uint16_t>> reported;
    std::optional<std::string> lastFailure;
    // Set when the browser has delivered all the instances known for now.
    bool listed = false;
    bool finished = false;

    // The order matters: the thread stops first, then the client goes while the poll it is
    // registered with still exists, and the poll goes last.
    ~State() {
        if (poll) {
            // Joins Avahi's thread: no callback runs after this.
            avahi_threaded_poll_stop(poll);
        }
        // Freeing the client frees its browser and resolvers.
        if (client) {
            avahi_client_free(client);
        }
        if (poll) {
            avahi_threaded_poll_free(poll);
        }
    }

    // A null domain makes Avahi use its default domain.
    const char* domain() const { return service.domain.empty() ? nullptr : service.domain.c_str(); }

    // The first call wins. A failure is passed on only if no address was reported, so one bad
    // instance does not spoil a lookup that found something.
    void finish(std::optional<std::string> failure) {
        if (finished) {
            return;
        }
        finished = true;
        // The browser and any resolver still running stay until the client is freed: this
        // may run inside the browser's own callback. Whatever they report now is ignored.
        callbacks.finished(reported.empty() ? std::move(failure) : std::nullopt);
    }

    // Both conditions are needed. With instances on interfaces 2 and 3, the list may complete
    // while both are pending: the set shrinks from 2 to 1 to 0, and only the last answer finishes.
    // If answers come first, the end of the list finishes instead. With no recorded failure, as
    // when no name matched, the result is "not found".
    void finishIfDone() {
        if (listed && resolvers.empty()) {
            finish(lastFailure.value_or(avahi_strerror(AVAHI_ERR_NOT_FOUND)));
        }
    }

    void browseEvent(AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event, const char* name) {
        if (finished) {
            return;
        }
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                // The browser reports every instance of the service type, so other names are
                // skipped here.
                if (name == nullptr || service.name != name) {
                    return;
                }
                // One instance per interface and family: each gives the address of its own
                // family on its own interface.
                auto* resolver = avahi_service_resolver_new(
                    client, interface, protocol, service.name.c_str(), service.type.c_str(), domain(), protocol,
                    AvahiLookupFlags(0), &State::resolverCallback, this);
                if (resolver) {
                    resolvers.insert(resolver);
                } else {
                    // Only remembered: another instance may still resolve.
                    lastFailure = avahi_strerror(avahi_client_errno(client));
                }
                return;
            }
            case AVAHI_BROWSER_ALL_FOR_NOW:
                listed = true;
                finishIfDone();
                return;
            case AVAHI_BROWSER_FAILURE:
                finish(avahi_strerror(avahi_client_errno(client)));
                return;
            case AVAHI_BROWSER_REMOVE:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                return;
        }
    }

    void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiResolverEvent event,
                  const AvahiAddress* address, std::uint16_t port) {
        if (finished || !resolvers.contains(resolver)) {
            return;
        }
        // The first answer of each instance is all that is wanted of it.
        resolvers.erase(resolver);
        if (event == AVAHI_RESOLVER_FOUND && address) {
            std::span<const std::uint8_t> bytes;
            if (address->proto == AVAHI_PROTO_INET) {
                bytes = std::span(reinterpret_cast<const std::uint8_t*>(&address->data.ipv4.address), 4);
            } else {
                bytes = std::span(address->data.ipv6.address, 16);
            }
            Endpoint::HostPort found{serviceAddressText(bytes, static_cast<std::uint32_t>(interface)), port};
            // An IPv4 address seen through two interfaces gives the same pair and is reported
            // once. A link-local address differs by its interface suffix and counts separately.
            if (!found.host.empty() && reported.insert({found.host, found.port}).second) {
                callbacks.found({std::move(found)});
            }
        } else {
            lastFailure = avahi_strerror(avahi_client_errno(client));
        }
        avahi_service_resolver_free(resolver);
        // Comes after the erase, so that the last pending answer finds the set empty.
        finishIfDone();
    }

    static void resolverCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                 AvahiResolverEvent event, const char*, const char*, const char*, const char*,
                                 const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                 AvahiLookupResultFlags, void* self) {
        static_cast<State*>(self)->resolved(resolver, interface, event, address, port);
    }

    // On Avahi's thread, first of all.
    void begin() {
        int error = 0;
        // The client callback can already run inside this call, while `client` is still null;
        // clientCallback tests for that.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AvahiClientFlags(0), &State::clientCallback, this,
                                  &error);
        if (!client) {
            finish(avahi_strerror(error));
            return;
        }
        // Unspecified interface and protocol make Avahi report an instance once for each interface
        // and family it is seen on.
        browser = avahi_service_browser_new(
            client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.type.c_str(), domain(), AvahiLookupFlags(0),
            [](AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char*, const char*, AvahiLookupResultFlags, void* self) {
                static_cast<State*>(self)->browseEvent(interface, protocol, event, name);
            },
            this);
        if (!browser) {
            finish(avahi_strerror(avahi_client_errno(client)));
        }
    }

    static void clientCallback(AvahiClient* client, AvahiClientState state, void* self) {
        // The daemon went away mid-way (a failure before the client exists is reported by
        // avahi_client_new itself).
        auto* me = static_cast<State*>(self);
        if (state == AVAHI_CLIENT_FAILURE && me->client) {
            me->finish(avahi_strerror(avahi_client_errno(client)));
        }
    }
};

std::unique_ptr<ServiceResolver> ServiceResolver::start(Endpoint::Service service, Callbacks callbacks) {
    auto state = std::make_unique<State>();
    state->service = std::move(service);
    state->callbacks = std::move(callbacks);
    std::unique_ptr<ServiceResolver> resolver(new ServiceResolver(std::move(state)));
    State& s = *resolver->state_;
    s.poll = avahi_threaded_poll_new();
    if (!s.poll) {
        s.finish(avahi_strerror(AVAHI_ERR_NO_MEMORY));
        return resolver;
    }
    // Talking to the daemon waits on its answers: that happens on Avahi's thread, never on
    // the caller's (the network thread).
    const AvahiPoll* api = avahi_threaded_poll_get(s.poll);
    // Time zero has long passed, so the timer fires as soon as the loop runs.
    const timeval now{0, 0};
    // Added before the thread starts, so the poll needs no locking here.
    api->timeout_new(api, &now, [](AvahiTimeout*, void* self) { static_cast<State*>(self)->begin(); }, &s);
    // From here on callbacks may run, even before the caller has received the returned resolver.
    // If the thread cannot start, `finished` runs on the calling thread.
    if (avahi_threaded_poll_start(s.poll) < 0) {
        s.finish(avahi_strerror(AVAHI_ERR_FAILURE));
    }
    return resolver;
}

ServiceResolver::ServiceResolver(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Defaulted here because State is complete only in this file; ~State does the stopping.
ServiceResolver::~ServiceResolver() = default;

}  // namespace Tessalink
