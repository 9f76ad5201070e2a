/*
 * Keeps one DNS-SD service registered with the Avahi daemon, driven by the daemon's state
 * callbacks. The constructor creates the client and starts Avahi's thread; once the client reports
 * that it is running, the service is added to an entry group and committed, and the group's
 * callback then confirms the name or reports a collision. A collision leads to a new name and
 * another attempt, and a lost daemon to a new client. The callbacks share the state under the
 * poll's lock, while the confirmed name has its own mutex for outside readers.
 */
#include "Tessalink/Net/DnsSdAdvertiser.hpp"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

// Avahi's callbacks receive a raw pointer to this object, so it must keep its address and outlive
// the client and the group.
struct DnsSdAdvertiser::State {
    Options options;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    std::string name;  // the name we try to publish; guarded by the poll's lock
    mutable std::mutex publishedMutex;
    std::string published;

    void setPublished(const std::string& value) {
        std::lock_guard lock(publishedMutex);
        published = value;
    }

    // Runs on Avahi's thread (or under its lock).
    void publish() {
        if (client == nullptr) {
            return;
        }
        // The group is created once per client and reused after a reset; only `dropClient` clears
        // it.
        if (group == nullptr) {
            group = avahi_entry_group_new(client, &State::groupCallback, this);
            if (group == nullptr) {
                Log::net().error("DNS-SD advertising failed: {}", avahi_strerror(avahi_client_errno(client)));
                return;
            }
        }
        // The running state can be reported again while the service is still registered; a group
        // that has entries is left alone so the service isn't added twice.
        if (!avahi_entry_group_is_empty(group)) {
            return;
        }
        // Chosen only while empty, so a name changed by a collision survives later resets and
        // reconnects.
        if (name.empty()) {
            // Named after the computer, as the daemon knows it, unless a name was given.
            const char* host = avahi_client_get_host_name(client);
            name = !options.instanceName.empty() ? options.instanceName : (host != nullptr ? host : "Pelmaris");
        }
        AvahiStringList* txt = nullptr;
        for (const auto& [key, value] : options.txt) {
            txt = avahi_string_list_add_pair(txt, key.c_str(), value.c_str());
        }
        for (;;) {
            const int rc = avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                                AvahiPublishFlags(0), name.c_str(),
                                                                options.serviceType.c_str(), nullptr, nullptr,
                                                                options.port, txt);
            // A clash the daemon already knows of is returned here at once; one found on the
            // network after the commit arrives through `groupCallback` instead.
            if (rc == AVAHI_ERR_COLLISION) {
                rename();
                continue;
            }
            if (rc < 0) {
                Log::net().error("DNS-SD advertising failed: {}", avahi_strerror(rc));
                break;
            }
            if (const int commit = avahi_entry_group_commit(group); commit < 0) {
                Log::net().error("DNS-SD advertising failed: {}", avahi_strerror(commit));
            }
            break;
        }
        // The group doesn't take over the list, so every way out of the loop must reach this call.
        avahi_string_list_free(txt);
    }

    // Derives the next candidate from the current name, so repeated collisions count up: "Studio"
    // becomes "Studio #2", then "Studio #3".
    void rename() {
        char* alternative = avahi_alternative_service_name(name.c_str());
        Log::net().info("DNS-SD name collision, renaming to {}", Log::priv(std::string(alternative)));
        name = alternative;
        avahi_free(alternative);
    }

    static void groupCallback(AvahiEntryGroup* g, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // Avahi may call back before `avahi_entry_group_new` has returned, when the field is still
        // unset.
        self->group = g;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // A commit only begins registration; the name counts as published from this state
                // on.
                self->setPublished(self->name);
                Log::net().info("Advertising {} as {}", self->options.serviceType, Log::priv(self->name));
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                self->setPublished({});
                self->rename();
                // The reset must come before `publish`, which returns early on a group that still
                // has entries.
                avahi_entry_group_reset(g);
                self->publish();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                Log::net().error("DNS-SD advertising failed: {}",
                                 avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(g))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    static void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
        auto* self = static_cast<State*>(userdata);
        // The first callback can run inside `avahi_client_new`, before `connect` has assigned the
        // result, and `publish` needs the client.
        self->client = c;
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                self->publish();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name itself is being (re)registered: withdraw and publish again later.
                self->setPublished({});
                if (self->group != nullptr) {
                    // The reset empties the group but keeps it, so the next running state passes
                    // the emptiness check in `publish`.
                    avahi_entry_group_reset(self->group);
                }
                break;
            case AVAHI_CLIENT_FAILURE:
                self->setPublished({});
                if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                    // The daemon went away: start over and wait for it to come back.
                    self->dropClient();
                    self->connect();
                } else {
                    Log::net().error("DNS-SD advertising failed: {}", avahi_strerror(avahi_client_errno(c)));
                }
                break;
            case AVAHI_CLIENT_CONNECTING:
                break;
        }
    }

    void connect() {
        int error = 0;
        // With the no-fail flag a missing daemon is no error: the client waits in the connecting
        // state and reports running once the daemon appears.
        client = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, &State::clientCallback, this,
                                  &error);
        if (client == nullptr) {
            Log::net().error("DNS-SD advertising failed: {}", avahi_strerror(error));
        }
    }

    // The group goes first because freeing the client also frees its groups, which would leave
    // `group` dangling. Clearing both pointers lets `publish` build a new group on the next
    // client.
    void dropClient() {
        if (group != nullptr) {
            avahi_entry_group_free(group);
            group = nullptr;
        }
        if (client != nullptr) {
            avahi_client_free(client);
            client = nullptr;
        }
    }
};

DnsSdAdvertiser::DnsSdAdvertiser(Options options) : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->poll = avahi_threaded_poll_new();
    if (state_->poll == nullptr) {
        Log::net().error("DNS-SD advertising failed: cannot start the Avahi event loop");
        return;
    }
    avahi_threaded_poll_lock(state_->poll);
    state_->connect();
    avahi_threaded_poll_unlock(state_->poll);
    if (avahi_threaded_poll_start(state_->poll) < 0) {
        Log::net().error("DNS-SD advertising failed: cannot start the Avahi event loop");
    }
}

DnsSdAdvertiser::~DnsSdAdvertiser() {
    if (state_->poll == nullptr) {
        return;
    }
    // Stopping joins Avahi's thread, so no callback can run while the client is torn down without
    // the lock. The poll is freed last because the client is still attached to it.
    avahi_threaded_poll_stop(state_->poll);
    state_->dropClient();  // freeing the group withdraws the service
    avahi_threaded_poll_free(state_->poll);
}

std::string DnsSdAdvertiser::publishedName() const {
    std::lock_guard lock(state_->publishedMutex);
    return state_->published;
}

}  // namespace Tessalink
