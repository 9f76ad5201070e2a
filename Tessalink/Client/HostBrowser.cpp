#include "Tessalink/Client/HostBrowser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

struct HostBrowser::ResolverContext {
    HostBrowser* browser;
    Endpoint::Service service;
    BrowseResults::Instance instance;
    AvahiServiceResolver* resolver = nullptr;
};

namespace {

// Keeps the newest element only: whatever the consumer has not taken yet is stale.
template <typename T>
void yieldNewest(EventStream<T>& stream, T value) {
    while (stream.tryNext()) {
    }
    stream.yield(std::move(value));
}

std::vector<std::string> txtStrings(AvahiStringList* list) {
    std::vector<std::string> strings;
    for (auto* item = list; item; item = avahi_string_list_get_next(item)) {
        strings.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(item)),
                             avahi_string_list_get_size(item));
    }
    // Avahi keeps the record's strings in reverse order of the wire; the first occurrence of a
    // key is the one that counts, so restore the record's order.
    std::reverse(strings.begin(), strings.end());
    return strings;
}

const std::string serviceType(bonjourServiceType);

}  // namespace

HostBrowser::Status HostBrowser::statusForError(int avahiError) {
    if (avahiError == AVAHI_ERR_ACCESS_DENIED || avahiError == AVAHI_ERR_NOT_PERMITTED) {
        return Status::localNetworkDenied();
    }
    return Status::failed(avahi_strerror(avahiError));
}

HostBrowser::HostBrowser()
    : hosts_(std::make_shared<EventStream<HostList>>()), status_(std::make_shared<EventStream<Status>>()) {}

HostBrowser::~HostBrowser() { stop(); }

void HostBrowser::start() {
    std::lock_guard lock(control_);
    if (started_ || stopped_) {
        return;
    }
    started_ = true;
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
        reportError(AVAHI_ERR_NO_MEMORY);
        return;
    }
    connect();
    if (!client_) {
        return;
    }
    if (avahi_threaded_poll_start(poll_) < 0) {
        reportError(AVAHI_ERR_FAILURE);
    }
}

void HostBrowser::stop() {
    {
        std::lock_guard lock(control_);
        if (!stopped_) {
            stopped_ = true;
            if (poll_) {
                // Joins the poll thread: no callback runs after this.
                avahi_threaded_poll_stop(poll_);
            }
            // Freeing the client frees its browser and resolvers.
            resolvers_.clear();
            browser_ = nullptr;
            if (client_) {
                avahi_client_free(client_);
                client_ = nullptr;
            }
            if (poll_) {
                avahi_threaded_poll_free(poll_);
                poll_ = nullptr;
            }
        }
    }
    hosts_->finish();
    status_->finish();
}

void HostBrowser::connect() {
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    client_ = avahi_client_new(
        avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* client, AvahiClientState state, void* self) {
            static_cast<HostBrowser*>(self)->clientChanged(client, state);
        },
        this, &error);
    if (!client_) {
        reportError(error);
    }
}

void HostBrowser::reconnectSoon() {
    // A client that lost its daemon is dead and must be replaced, but not from inside its own
    // callback: the replacement runs from the poll loop right after it.
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    const timeval due{0, 0};
    api->timeout_new(
        api, &due,
        [](AvahiTimeout* timeout, void* self) {
            auto* browser = static_cast<HostBrowser*>(self);
            const AvahiPoll* api = avahi_threaded_poll_get(browser->poll_);
            api->timeout_free(timeout);
            if (browser->client_) {
                avahi_client_free(browser->client_);
                browser->client_ = nullptr;
            }
            browser->connect();
        },
        this);
}

void HostBrowser::reportError(int avahiError) {
    const char* description = avahi_strerror(avahiError);
    Log::net().error("Browser: {}", description);
    yieldNewest(*status_, statusForError(avahiError));
}

void HostBrowser::clientChanged(AvahiClient* client, int state) {
    // `client` rather than client_: the first call can come from inside avahi_client_new.
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING: {
            if (browser_) {
                return;
            }
            browser_ = avahi_service_browser_new(
                client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, serviceType.c_str(), nullptr, AvahiLookupFlags(0),
                [](AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                   const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* self) {
                    static_cast<HostBrowser*>(self)->browseEvent(interface, protocol, event, name, type, domain);
                },
                this);
            if (!browser_) {
                reportError(avahi_client_errno(client));
                return;
            }
            yieldNewest(*status_, Status::browsing());
            return;
        }
        case AVAHI_CLIENT_CONNECTING:
            // The daemon is gone or not there yet: what it told us no longer holds.
            dropBrowse();
            reportError(AVAHI_ERR_NO_DAEMON);
            return;
        case AVAHI_CLIENT_FAILURE: {
            const int error = avahi_client_errno(client);
            dropBrowse();
            reportError(error);
            // The daemon went away (stopped or restarted): wait for the next one.
            if (error == AVAHI_ERR_DISCONNECTED) {
                reconnectSoon();
            }
            return;
        }
        default:
            // Registering or a host-name collision of the daemon: the browse is unaffected.
            return;
    }
}

void HostBrowser::dropBrowse() {
    for (auto& [key, context] : resolvers_) {
        if (context->resolver) {
            avahi_service_resolver_free(context->resolver);
        }
    }
    resolvers_.clear();
    if (browser_) {
        avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }
    results_.clear();
    if (lastPublished_ && !lastPublished_->empty()) {
        publish();
    }
}

void HostBrowser::browseEvent(int interface, int protocol, int event, const char* name, const char* type,
                              const char* domain) {
    switch (event) {
        case AVAHI_BROWSER_NEW:
        case AVAHI_BROWSER_REMOVE: {
            const auto service = Endpoint::Service{name, type, domain};
            const BrowseResults::Instance instance{interface, protocol};
            InstanceKey key{service.name, service.type, service.domain, interface, protocol};
            if (event == AVAHI_BROWSER_REMOVE) {
                if (auto it = resolvers_.find(key); it != resolvers_.end()) {
                    if (it->second->resolver) {
                        avahi_service_resolver_free(it->second->resolver);
                    }
                    resolvers_.erase(it);
                }
                results_.remove(service, instance);
                publish();
                return;
            }
            if (!results_.add(service, instance)) {
                return;
            }
            auto context = std::make_unique<ResolverContext>(ResolverContext{this, service, instance});
            // Only the TXT record is wanted, not the host's addresses: the endpoint stays a service.
            context->resolver = avahi_service_resolver_new(
                avahi_service_browser_get_client(browser_), interface, protocol, name, type, domain,
                AVAHI_PROTO_UNSPEC, AVAHI_LOOKUP_NO_ADDRESS,
                [](AvahiServiceResolver*, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event, const char*,
                   const char*, const char*, const char*, const AvahiAddress*, uint16_t, AvahiStringList* txt,
                   AvahiLookupResultFlags, void* context) {
                    auto* c = static_cast<ResolverContext*>(context);
                    if (event == AVAHI_RESOLVER_FOUND) {
                        const auto strings = txtStrings(txt);
                        c->browser->resolverEvent(*c, event, &strings);
                    } else {
                        c->browser->resolverEvent(*c, event, nullptr);
                    }
                },
                context.get());
            if (!context->resolver) {
                // Listed without what its record says, as a service whose record cannot be read.
                results_.resolved(service, instance, std::nullopt);
                publish();
            }
            resolvers_[key] = std::move(context);
            return;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // The first answer of a browse, even an empty one, is worth telling.
            if (!lastPublished_) {
                publish();
            }
            return;
        case AVAHI_BROWSER_FAILURE:
            reportError(avahi_client_errno(avahi_service_browser_get_client(browser_)));
            return;
        default:
            return;
    }
}

void HostBrowser::resolverEvent(ResolverContext& context, int event, const std::vector<std::string>* txt) {
    if (event == AVAHI_RESOLVER_FOUND && txt) {
        results_.resolved(context.service, context.instance, TxtRecord::fromStrings(*txt));
    } else {
        // A resolver that failed is finished; the service stays listed without its record.
        avahi_service_resolver_free(context.resolver);
        context.resolver = nullptr;
        results_.resolved(context.service, context.instance, std::nullopt);
    }
    publish();
}

void HostBrowser::publish() {
    auto list = results_.hosts();
    if (lastPublished_ && *lastPublished_ == list) {
        return;
    }
    lastPublished_ = list;
    yieldNewest(*hosts_, std::move(list));
}

}  // namespace Tessalink
