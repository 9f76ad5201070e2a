/*
 * Waits on a thread of its own for RandR and screen saver events and turns each batch into at most
 * one `changed` and one `woke` call. Starting sets up the connection, the event selection and a
 * stop pipe before the thread exists; from then on the thread alone reads the events. The handlers
 * run on that thread, so they must not destroy the watcher, whose destructor joins it.
 */
#include "host-app/X11/RandrWatcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdlib>

#include "Tessalink/Core/Log.hpp"
#include "host-app/X11/XConnection.hpp"

namespace Pelmaris {

std::unique_ptr<RandrWatcher> RandrWatcher::start(const std::string& displayName, Handlers handlers) {
    std::unique_ptr<RandrWatcher> watcher(new RandrWatcher());
    auto opened = XConnection::open(displayName);
    if (!opened || ::pipe2(watcher->stopPipe_, O_CLOEXEC) != 0) {
        Tessalink::Log::capture().error("Can't watch display changes on \"{}\"", displayName);
        return nullptr;
    }
    std::shared_ptr<XConnection> watched = std::move(*opened);
    auto* events = watched->get();
    // RandR expects a client to announce its version before it makes other requests. Only the
    // exchange matters, so the reply is freed unread.
    std::free(xcb_randr_query_version_reply(events, xcb_randr_query_version(events, 1, 6), nullptr));
    xcb_randr_select_input(events, watched->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    const auto* randr = xcb_get_extension_data(events, &xcb_randr_id);
    // Zero can stand for "no RandR" because extension events are numbered from 64 up.
    const std::uint8_t randrEvent = randr != nullptr && randr->present != 0 ? randr->first_event : 0;
    // The screens waking from sleep: the screen saver (which DPMS drives too) turning off after
    // it was on. Every reset of the saver (the host's own at each session start among them) is
    // told as the saver going off, also when it was off already: that is no wake.
    std::uint8_t saverEvent = 0;
    bool saverOn = false;
    if (const auto* saver = xcb_get_extension_data(events, &xcb_screensaver_id); saver != nullptr && saver->present != 0) {
        std::free(xcb_screensaver_query_version_reply(events, xcb_screensaver_query_version(events, 1, 1), nullptr));
        xcb_screensaver_select_input(events, watched->root(), XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        saverEvent = saver->first_event;
        // The state is asked after the events are selected, so a change in between still arrives
        // as an event. If the saver is already on at the start, the first "off" counts as a wake.
        XReply<xcb_screensaver_query_info_reply_t> info(
            xcb_screensaver_query_info_reply(events, xcb_screensaver_query_info(events, watched->root()), nullptr));
        saverOn = info && info->state != XCB_SCREENSAVER_STATE_OFF && info->state != XCB_SCREENSAVER_STATE_DISABLED;
    }
    // Without a saver extension nothing after the selection waits for a reply, so it could stay in
    // the output buffer while the thread sleeps in poll.
    xcb_flush(events);
    // `events` is a raw pointer into the connection; capturing `watched` keeps that connection
    // open as long as the thread uses it.
    watcher->thread_ = std::thread([watched, events, randrEvent, saverEvent, saverOn, stop = watcher->stopPipe_[0],
                                    handlers = std::move(handlers)]() mutable {
        for (;;) {
            pollfd fds[2] = {{xcb_get_file_descriptor(events), POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                break;
            }
            bool changed = false;
            bool woke = false;
            // The queue is emptied completely: events xcb has already read from the socket would
            // not make the next poll return.
            while (auto* event = xcb_poll_for_event(events)) {
                // Every client hears of keymap changes and the like: only the screen's and the
                // outputs' own notices are display changes.
                const std::uint8_t type = event->response_type & 0x7F;
                if (randrEvent != 0 && (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                        type == randrEvent + XCB_RANDR_NOTIFY)) {
                    changed = true;
                } else if (saverEvent != 0 && type == saverEvent + XCB_SCREENSAVER_NOTIFY) {
                    const auto state = reinterpret_cast<const xcb_screensaver_notify_event_t*>(event)->state;
                    // The old `saverOn` is needed here, so it is updated only afterwards. For on,
                    // off, off, the first "off" is a wake and the second is not.
                    woke = woke || (saverOn && state == XCB_SCREENSAVER_STATE_OFF);
                    saverOn = state == XCB_SCREENSAVER_STATE_ON || state == XCB_SCREENSAVER_STATE_CYCLE;
                }
                std::free(event);
            }
            // A broken connection is reported once as a change, so that the owner looks at the
            // state, and the thread ends.
            if (xcb_connection_has_error(events) != 0) {
                handlers.changed();
                break;
            }
            if (changed) {
                handlers.changed();
            }
            if (woke) {
                handlers.woke();
            }
        }
    });
    return watcher;
}

RandrWatcher::~RandrWatcher() {
    if (thread_.joinable()) {
        // The byte makes poll return even when no X event comes. The pipe is closed only after the
        // join, since the thread polls its other end until then.
        const char stop = 1;
        [[maybe_unused]] auto written = ::write(stopPipe_[1], &stop, 1);
        thread_.join();
    }
    for (int fd : stopPipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

}  // namespace Pelmaris
