/*
 * Opens a full-screen X window and turns the input events it receives into a plain list that tests
 * can examine. `open` returns only after the window is mapped, focused and its list emptied. After
 * that `waitUntil` and `sync` pull events off the connection and pass each to `take`, which
 * appends to `events_`; the list grows until `clear`. The remaining methods ask the server for its
 * current input state and wait for the reply, giving zeros or an empty list when none comes.
 */
#include "tests/support/RecordingWindow.hpp"

#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>

#include "host-app/X11/XReply.hpp"

namespace Tessalink::Testing {

using Pelmaris::XReply;

std::expected<std::unique_ptr<RecordingWindow>, std::string> RecordingWindow::open(const std::string& display) {
    // Held by the smart pointer from the start, so each early return below disconnects through the
    // destructor; xcb wants that even for a connection that failed.
    std::unique_ptr<RecordingWindow> w(new RecordingWindow());
    int screenNumber = 0;
    w->connection_ = xcb_connect(display.c_str(), &screenNumber);
    if (xcb_connection_has_error(w->connection_) != 0) {
        return std::unexpected("cannot connect to " + display);
    }
    auto screens = xcb_setup_roots_iterator(xcb_get_setup(w->connection_));
    // xcb_connect takes the screen number from the display name: for ":5.1" it is 1, and the
    // iterator moves on once.
    for (int i = 0; i < screenNumber; ++i) {
        xcb_screen_next(&screens);
    }
    const xcb_screen_t* screen = screens.data;
    w->root_ = screen->root;
    w->window_ = xcb_generate_id(w->connection_);
    const std::uint32_t mask = XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK;
    // Values follow the order of the mask bits, lowest first: override-redirect, then the event
    // mask. Override-redirect keeps a window manager from moving or framing the window; structure
    // events bring the MapNotify awaited below.
    const std::uint32_t values[] = {
        1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY,
    };
    xcb_create_window(w->connection_, XCB_COPY_FROM_PARENT, w->window_, w->root_, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    xcb_map_window(w->connection_, w->window_);
    xcb_flush(w->connection_);
    bool mapped = false;
    while (!mapped) {
        xcb_generic_event_t* event = xcb_wait_for_event(w->connection_);
        if (event == nullptr) {
            return std::unexpected(std::string("the X connection broke while the window opened"));
        }
        // The top bit marks events sent by another client and is masked off: 0x82 becomes 2, a key
        // press.
        mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
        std::free(event);
    }
    // Only a viewable window can take the focus, so this has to wait for the mapping.
    xcb_set_input_focus(w->connection_, XCB_INPUT_FOCUS_POINTER_ROOT, w->window_, XCB_CURRENT_TIME);
    w->sync();
    w->clear();
    return w;
}

RecordingWindow::~RecordingWindow() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

// Takes ownership of `raw` and frees it, whether or not the event was recorded. Types other than
// the five below are dropped.
void RecordingWindow::take(void* raw) {
    auto* event = static_cast<xcb_generic_event_t*>(raw);
    const std::uint8_t type = event->response_type & 0x7F;
    switch (type) {
    case XCB_KEY_PRESS:
    case XCB_KEY_RELEASE:
    case XCB_BUTTON_PRESS:
    case XCB_BUTTON_RELEASE:
    case XCB_MOTION_NOTIFY: {
        // The five share one layout.
        const auto* e = reinterpret_cast<const xcb_key_press_event_t*>(event);
        events_.push_back(Event{type, e->detail, e->root_x, e->root_y, e->state});
        break;
    }
    default:
        break;
    }
    std::free(event);
}

bool RecordingWindow::waitUntil(const std::function<bool(const Events&)>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Drain before polling: xcb may already have read events into its own queue, and the
        // descriptor would not signal those again. It also means `done` is tested at least once,
        // even with a limit of zero.
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
            take(event);
        }
        if (done(events_)) {
            return true;
        }
        // Cut to whole milliseconds, so with 0.4 ms left the wait is over.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || xcb_connection_has_error(connection_) != 0) {
            return false;
        }
        pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(left.count()));
    }
}

void RecordingWindow::sync() {
    // The server sends events and replies in order, so once this reply is here, earlier events are
    // already in xcb's queue.
    XReply<xcb_get_input_focus_reply_t>(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
        take(event);
    }
}

RecordingWindow::Pointer RecordingWindow::pointer() {
    XReply<xcb_query_pointer_reply_t> reply(xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
    if (!reply) {
        return {};
    }
    return {reply->root_x, reply->root_y, reply->mask};
}

std::array<std::uint8_t, 32> RecordingWindow::keysDown() {
    // One bit per keycode: keycode 38 is bit 6 of byte 4. All zeros also when the reply fails.
    std::array<std::uint8_t, 32> keys{};
    XReply<xcb_query_keymap_reply_t> reply(xcb_query_keymap_reply(connection_, xcb_query_keymap(connection_), nullptr));
    if (reply) {
        std::copy(std::begin(reply->keys), std::end(reply->keys), keys.begin());
    }
    return keys;
}

std::vector<std::uint32_t> RecordingWindow::keyboardMapping() {
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    // X keycodes run from 8 to 255 at most, so the count, at most 255 - 8 + 1 = 248, fits a byte.
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    XReply<xcb_get_keyboard_mapping_reply_t> reply(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr));
    if (!reply) {
        return {};
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
    std::vector<std::uint32_t> all(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply.get()));
    // The row width goes last, so mappings with the same keysyms but different rows compare
    // unequal.
    all.push_back(reply->keysyms_per_keycode);
    return all;
}

std::uint32_t RecordingWindow::keysym(std::uint8_t keycode, bool shifted) {
    XReply<xcb_get_keyboard_mapping_reply_t> reply(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, keycode, 1), nullptr));
    const int column = shifted ? 1 : 0;
    // One keycode was asked for, so the length is its number of columns; a missing second column
    // gives 0, which is NoSymbol.
    if (!reply || xcb_get_keyboard_mapping_keysyms_length(reply.get()) <= column) {
        return 0;
    }
    return xcb_get_keyboard_mapping_keysyms(reply.get())[column];
}

}  // namespace Tessalink::Testing
