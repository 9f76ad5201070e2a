#pragma once
// A window that covers the whole screen of a test X server, holds the keyboard focus and records
// every key, button and motion event it receives; with the server's input state read back
// (pointer, keys down, keyboard mapping) for tests and benchmarks of input posting.
//
//     auto window = RecordingWindow::open(server->display());
//     ...post something...
//     window->waitUntil([](auto& events) { return events.size() >= 2; });
//
// Its own connection; one thread uses a RecordingWindow.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace Tessalink::Testing {

class RecordingWindow {
public:
    struct Event {
        /// XCB_KEY_PRESS, XCB_KEY_RELEASE, XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE or XCB_MOTION_NOTIFY.
        std::uint8_t type = 0;
        /// The keycode or button; 0 for motion.
        std::uint8_t detail = 0;
        std::int16_t rootX = 0;
        std::int16_t rootY = 0;
        /// Modifier and button mask at the time of the event.
        std::uint16_t state = 0;
    };
    using Events = std::vector<Event>;

    /// Opens, maps and focuses the window and waits until it is on screen.
    static std::expected<std::unique_ptr<RecordingWindow>, std::string> open(const std::string& display);
    ~RecordingWindow();
    RecordingWindow(const RecordingWindow&) = delete;
    RecordingWindow& operator=(const RecordingWindow&) = delete;

    /// Reads events as they come until `done` holds for all recorded so far, or `limit` passed
    /// (a safety bound, not a measure). Returns whether `done` held.
    bool waitUntil(const std::function<bool(const Events&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Takes in every event the server sent before a round trip on this connection. After a round
    /// trip on the posting connection, that is everything the posting caused.
    void sync();
    const Events& events() const { return events_; }
    void clear() { events_.clear(); }

    /// Where the pointer is on the root window, and which buttons and modifiers are down.
    struct Pointer {
        std::int16_t x = 0;
        std::int16_t y = 0;
        std::uint16_t mask = 0;
    };
    Pointer pointer();
    /// The keys down, as the server's 256-bit key vector.
    std::array<std::uint8_t, 32> keysDown();
    /// The whole keyboard mapping, row by row.
    std::vector<std::uint32_t> keyboardMapping();
    /// The keysym of `keycode` in the current mapping: its first, or with Shift its second
    /// (core columns 0 and 1: a key's two levels in its first group).
    std::uint32_t keysym(std::uint8_t keycode, bool shifted = false);

    /// The window's own connection, for a benchmark's own requests.
    xcb_connection_t* connection() const { return connection_; }

private:
    RecordingWindow() = default;
    void take(void* event);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
    std::uint32_t window_ = 0;
    Events events_;
};

}  // namespace Tessalink::Testing
