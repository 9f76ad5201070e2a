/*
 * Opens the X display, has an earlier run's leftovers undone, then serves fitted displays that
 * share one RandrScreen. Calls go down on the main thread: create binds a RandrDisplay to a source
 * output, and mirror switches it on or off. Notices come up from the watcher's thread, which only
 * posts to the main thread; there checkForLoss compares the mirrored displays with their outputs'
 * present state. Without a usable RandR the object still exists, but offers no displays and
 * watches nothing.
 */
#include "host-app/X11/RandrVirtualDisplays.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

#include "host-app/X11/RandrDisplay.hpp"
#include "host-app/X11/RandrScreen.hpp"
#include "host-app/X11/RandrWatcher.hpp"
#include "host-app/X11/XConnection.hpp"

namespace Pelmaris {

// A missing or too old RandR is no failure: the caller still gets an object, and available()
// answers false. Only a connection that can't be opened gives an error.
std::expected<std::shared_ptr<RandrVirtualDisplays>, std::string> RandrVirtualDisplays::open(
    const std::string& displayName, MainScheduler& main, std::shared_ptr<Tessalink::UserDefaults> defaults) {
    auto screen = std::make_shared<RandrScreen>();
    screen->displayName = displayName;
    if (screen->displayName.empty()) {
        const char* environment = std::getenv("DISPLAY");
        screen->displayName = environment != nullptr ? environment : "";
    }
    screen->defaults = std::move(defaults);
    auto connection = XConnection::open(screen->displayName);
    if (!connection) {
        return std::unexpected(connection.error().description());
    }
    screen->x = std::move(*connection);
    screen->connection = screen->x->get();
    screen->root = screen->x->root();
    const auto* extension = xcb_get_extension_data(screen->connection, &xcb_randr_id);
    if (extension != nullptr && extension->present != 0) {
        XReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            screen->connection, xcb_randr_query_version(screen->connection, 1, 6), nullptr));
        // RandR 1.2 brought the CRTCs and outputs that the code here works on: 1.1 fails this
        // test, 1.2 and 2.0 pass, and no reply counts as unusable.
        screen->randrUsable =
            version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
    if (screen->randrUsable) {
        screen->recoverAfterCrash();
        // A run that died between making its mode and switching to it left the mode unused.
        screen->removeUnusedModes();
    }
    // The constructor is private, so make_shared can't reach it. Watching has to start after this
    // line: weak_from_this gives an empty pointer until a shared_ptr owns the object, and the
    // notices would then be dropped.
    std::shared_ptr<RandrVirtualDisplays> displays(new RandrVirtualDisplays(screen, main));
    if (screen->randrUsable) {
        displays->startWatching();
    }
    return displays;
}

RandrVirtualDisplays::RandrVirtualDisplays(std::shared_ptr<RandrScreen> screen, MainScheduler& main)
    : screen_(std::move(screen)), mainLink_(std::make_shared<MainLink>(main)) {}

RandrVirtualDisplays::~RandrVirtualDisplays() {
    // The weak pointers to this object no longer lock by now, so a notice still queued for the
    // main thread does nothing.
    mainLink_->close();
    watcher_.reset();
}

// Events come on a connection of the watcher's own; it hands each burst to the main thread,
// which judges the state there.
void RandrVirtualDisplays::startWatching() {
    // Wraps a handler for use on the watcher's thread. The outer closure runs there and touches
    // nothing of this object; the inner one takes hold of the object only while it handles the
    // notice, so a queued notice doesn't keep it alive.
    auto onMain = [link = std::weak_ptr(mainLink_), weak = weak_from_this()](void (*handle)(RandrVirtualDisplays&)) {
        return [link, weak, handle] {
            MainLink::post(link, [weak, handle] {
                if (auto self = weak.lock()) {
                    handle(*self);
                }
            });
        };
    };
    watcher_ = RandrWatcher::start(
        screen_->displayName,
        {onMain([](RandrVirtualDisplays& self) { self.checkForLoss(); }),
         onMain([](RandrVirtualDisplays& self) {
             if (auto handler = self.onScreensWake_) {
                 handler();
             }
         })});
}

void RandrVirtualDisplays::checkForLoss() {
    std::vector<std::pair<std::shared_ptr<bool>, std::function<void()>>> terminated;
    const bool broken = screen_->broken();
    for (auto* display : screen_->live) {
        if (!display->mirrored()) {
            continue;
        }
        // Whatever the output says of its connection (the dummy driver's outputs all say
        // disconnected, and a monitor unplugged keeps its CRTC until someone switches it off):
        // while it shows our mode, the fit holds.
        const auto crtc = broken ? std::nullopt : screen_->outputCrtc(display->source());
        // With a broken connection no output can be asked, so the mirrored displays all count as
        // lost, as does one whose output has no CRTC.
        if (!crtc || crtc->mode != display->mode()) {
            display->lost();
            terminated.emplace_back(display->alive(), display->terminationHandler());
        }
    }
    // Handlers may drop displays: call them once the walk over the live ones is over.
    for (auto& [alive, handler] : terminated) {
        // The flag is shared, so it can still be read when an earlier handler in this loop has
        // destroyed the display.
        if (*alive && handler) {
            handler();
        }
    }
    if (onScreenChange_) {
        auto handler = onScreenChange_;
        handler();
    }
}

void RandrVirtualDisplays::undoFitsBeforeExit() {
    if (!screen_->randrUsable || !screen_->answers()) {
        return;
    }
    for (auto* display : screen_->live) {
        display->undoNow();
    }
}

bool RandrVirtualDisplays::available() { return screen_->randrUsable && !screen_->broken(); }

std::unique_ptr<VirtualDisplays::Display> RandrVirtualDisplays::create(const Descriptor& descriptor,
                                                                       std::uint32_t source) {
    if (!available() || descriptor.maxPixelsWide == 0 || descriptor.maxPixelsHigh == 0) {
        return nullptr;
    }
    // A source that shows nothing now is refused. If the resources can't be read the list is
    // empty, and any source is refused.
    auto online = onlineDisplayIDs();
    if (std::find(online.begin(), online.end(), source) == online.end()) {
        return nullptr;
    }
    return std::make_unique<RandrDisplay>(screen_, source, descriptor);
}

std::vector<std::uint32_t> RandrVirtualDisplays::onlineDisplayIDs() {
    std::vector<std::uint32_t> online;
    if (!available()) {
        return online;
    }
    auto resources = screen_->resources();
    if (!resources) {
        return online;
    }
    // The pointer leads into the reply, so `resources` must live until the loop ends.
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        // Online as capture sees it: showing part of the screen, whatever the connection says.
        auto info = screen_->outputInfo(outputs[i], resources->config_timestamp);
        if (info && info->crtc != 0) {
            online.push_back(outputs[i]);
        }
    }
    return online;
}

std::expected<void, VirtualDisplays::MirrorError> RandrVirtualDisplays::mirror(std::uint32_t source, Display* display) {
    // Null ends the mirror of this source. Finding none in force is a success, so asking twice
    // does no harm.
    if (display == nullptr) {
        for (auto* live : screen_->live) {
            if (live->source() == source && live->mirrored()) {
                if (auto unmirrored = live->unmirror(); !unmirrored) {
                    return std::unexpected(MirrorError::systemError(unmirrored.error().code));
                }
                return {};
            }
        }
        return {};
    }
    auto* ours = dynamic_cast<RandrDisplay*>(display);
    // The cast gives null for a display of another implementation. A display fits only its own
    // source: one created for output 66 is refused for output 70.
    if (ours == nullptr || ours->source() != source) {
        return std::unexpected(MirrorError::systemError(XError::badMatch));
    }
    return ours->mirror();
}

}  // namespace Pelmaris
