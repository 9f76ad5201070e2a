// Typing into a slow reader on the desktop `make run` starts (the Xorg dummy with openbox): a
// 3,000-character text with 500 distinct characters a US layout lacks, and a line of characters
// whose legacy keysyms Xlib reads as others, typed into an Xlib window
// that takes 15 ms over each key press before it looks the key up, as a busy program does. The
// injector types it, and `xdotool type` for reference, on the same display in the same run.
//
// Each reports the characters per second that arrived right, the characters that arrived wrong
// (an edit distance from the text sent), the keymap changes per 1,000 characters (the notices a
// connection of its own is sent: every client on the display is woken as often), and how long a
// new window takes to become active under openbox while the text types, beside the same on the
// idle desktop. Wrong characters are reported, never a failure: the figures are what a user
// would see.
//
// A window that becomes active is told so by openbox (WM_TAKE_FOCUS), and it keeps no focus of
// its own (its input hint is off), so the keys typed meanwhile still reach the reader.
//
// Each text starts on a fresh openbox and reader. The run takes the reader's own time twice over
// at least, about 50 s per text (15 ms for each of its 3,000-odd key presses), whoever types.

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Tessalink/Core/Message.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/X11/XReply.hpp"
#include "host-app/X11/XTestEventPoster.hpp"
#include "host-app/input/InputInjector.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TextClient.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelmaris::InputInjector;
using Pelmaris::XReply;
using Pelmaris::XTestEventPoster;
using Tessalink::Testing::ChildProcess;
using Tessalink::Testing::TempFolder;
using Tessalink::Testing::TextClient;
using Tessalink::Testing::XServer;

namespace {

constexpr auto pressDelay = 15ms;
constexpr std::uint16_t usageF12 = 69;
// A guard against a hung run, not a measure.
constexpr auto startLimit = 60s;
// How long a window opened while the text typed may still take once the text has arrived: openbox
// took minutes to work through a backlog of keymap changes. Past it the time so far is reported
// as a lower bound.
constexpr auto lateLimit = 5s;

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
    XReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

struct Activation {
    /// From the map to the window becoming active, or to `stop` when it did not.
    double seconds = 0;
    bool active = false;
};

// Maps a new window, as a program starting up does, and returns how long openbox took to make it
// active, waiting until `stop` says so. The window takes no keyboard focus (input hint off,
// WM_TAKE_FOCUS offered): openbox activates it by sending WM_TAKE_FOCUS, the step it takes for any
// window once it has handled the map, and the reader keeps the keys.
template <typename Stop>
Activation activation(const std::string& display, Stop stop) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection) != 0) {
        xcb_disconnect(connection);
        return {};
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const xcb_atom_t protocols = atomNamed(connection, "WM_PROTOCOLS");
    const xcb_atom_t takeFocus = atomNamed(connection, "WM_TAKE_FOCUS");
    const xcb_window_t window = xcb_generate_id(connection);
    const std::uint32_t events = XCB_EVENT_MASK_FOCUS_CHANGE;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, root, 100, 100, 320, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
    // WM_HINTS: flags = InputHint, input = False.
    const std::uint32_t hints[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 32, 9, hints);
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, protocols, XCB_ATOM_ATOM, 32, 1, &takeFocus);
    XReply<xcb_get_input_focus_reply_t> sync(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    const auto start = Clock::now();
    xcb_map_window(connection, window);
    xcb_flush(connection);
    Activation took;
    while (!took.active && !stop() && xcb_connection_has_error(connection) == 0) {
        while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(connection)}) {
            const auto type = event->response_type & 0x7F;
            const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event.get());
            const bool told = type == XCB_CLIENT_MESSAGE && message->type == protocols &&
                              message->data.data32[0] == takeFocus;
            took.active = took.active || told || type == XCB_FOCUS_IN;
        }
        took.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        pollfd fd{xcb_get_file_descriptor(connection), POLLIN, 0};
        ::poll(&fd, 1, 5);
    }
    xcb_destroy_window(connection, window);
    xcb_disconnect(connection);
    return took;
}

// Whether, within `limit`, a window opened becomes active within a second: openbox runs and has
// no backlog. A window mapped before openbox took over the screen may never be activated, so a
// new one is opened each time.
bool activeWithin(const std::string& display, std::chrono::seconds limit) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
        const auto second = Clock::now() + 1s;
        if (activation(display, [second] { return Clock::now() > second; }).active) {
            return true;
        }
    }
    return false;
}

// The Xorg dummy with openbox, the slow reader holding the focus, the injector on the display as
// the host makes it, and a connection that counts keymap-change notices.
struct Desk {
    std::unique_ptr<XServer> server;
    std::unique_ptr<ChildProcess> windowManager;
    std::unique_ptr<TextClient> reader;
    TempFolder settings;
    std::shared_ptr<Tessalink::SerialQueue> storage = std::make_shared<Tessalink::SerialQueue>("storage");
    std::shared_ptr<XTestEventPoster> poster;
    std::unique_ptr<InputInjector> injector;
    xcb_connection_t* watch = nullptr;
};

[[noreturn]] void giveUp(const std::string& why) {
    fmt::print(stderr, "SlowReaderTyping: {}\n", why);
    std::exit(1);
}

// The keymap-change notices sent to the watching connection since the last call.
std::size_t keymapNotices(xcb_connection_t* watch) {
    // A round trip: every notice sent before it has arrived.
    XReply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(watch, xcb_get_input_focus(watch), nullptr));
    std::size_t notices = 0;
    while (XReply<xcb_generic_event_t> event{xcb_poll_for_event(watch)}) {
        const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event.get());
        if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY && mapping->request == XCB_MAPPING_KEYBOARD) {
            ++notices;
        }
    }
    return notices;
}

// Starts openbox afresh and a new reader that takes the focus, and returns once openbox makes a
// new window active and the reader has read a key. A window manager still working through the
// last text's keymap changes (minutes of them) is dropped with its backlog, so each text starts
// on an idle desktop.
void freshDesktop(Desk& d) {
    const auto& display = d.server->display();
    d.reader.reset();
    d.windowManager.reset();
    d.windowManager = std::make_unique<ChildProcess>(std::vector<std::string>{"env", "DISPLAY=" + display, "openbox"});
    if (!activeWithin(display, startLimit)) {
        giveUp("openbox never made a window active");
    }
    auto reader = TextClient::start(TextClient::Kind::xlib, display, pressDelay);
    if (!reader) {
        giveUp("cannot start the reader: " + reader.error());
    }
    d.reader = std::move(*reader);
    // The first key pressed through XTEST gives the core keyboard a new keymap, and openbox takes
    // its keys again: that happens here, not inside a measure.
    d.injector->handle(Tessalink::Message(Tessalink::KeyEvent{usageF12, true, {}}));
    d.injector->handle(Tessalink::Message(Tessalink::KeyEvent{usageF12, false, {}}));
    d.injector->drain();
    if (!d.reader->nextText(startLimit) || !activeWithin(display, startLimit)) {
        giveUp("the reader or openbox did not answer a key");
    }
    keymapNotices(d.watch);
}

Desk& desk() {
    static Desk* d = [] {
        auto* d = new Desk;
        auto server = XServer::start({.kind = XServer::Kind::xorgDummy});
        if (!server) {
            giveUp("no Xorg dummy: " + server.error());
        }
        d->server = std::move(*server);
        const auto& display = d->server->display();
        auto defaults = Tessalink::UserDefaults::open("bench", d->settings.path(), d->storage);
        auto poster = XTestEventPoster::connect(XTestEventPoster::Options{.display = display, .defaults = defaults});
        if (!poster) {
            giveUp("cannot connect the poster: " + poster.error());
        }
        d->poster = std::move(*poster);
        d->injector = std::make_unique<InputInjector>(d->poster, InputInjector::Options{.mainDisplay = d->poster->mainDisplay()});
        d->watch = xcb_connect(display.c_str(), nullptr);
        freshDesktop(*d);
        return d;
    }();
    return *d;
}

struct Figures {
    double rightPerSecond = 0;
    double wrong = 0;
    double changesPer1000 = 0;
    /// The median time a window took to become active; while the text typed, for a text.
    double activation = 0;
    /// Whether a window was still not active `lateLimit` after the text arrived: `activation`
    /// is then the least it took.
    bool activationAtLeast = false;
    bool measured = false;
};

// The shared text of characters a US layout lacks, and those Xlib reads wrong as legacy keysyms.
std::string benchText() {
    return Tessalink::Testing::lackingText() + "\n" + Tessalink::Testing::legacyKeysymLine();
}

Figures idle;
Figures byXdotool;
Figures byInjector;

double median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Types the text with `type` (which also presses F12 after it) on a fresh desktop, reads what the
// reader made of it, and opens windows one after another while it types.
template <typename Type>
void typeIntoSlowReader(benchmark::State& state, Figures& figures, Type type) {
    auto& d = desk();
    const std::string text = benchText();
    const auto characters = static_cast<double>(Tessalink::Testing::codePoints(text).size());
    for (auto _ : state) {
        freshDesktop(d);
        std::atomic<bool> typing{true};
        std::atomic<std::int64_t> arrivedAt{0};
        std::vector<Activation> activations;
        std::thread opener([&] {
            // The first window a second into the text, when typing runs at its own pace.
            for (auto until = Clock::now() + 1s; typing && Clock::now() < until;) {
                std::this_thread::sleep_for(10ms);
            }
            const auto late = [&] {
                return !typing && Clock::now().time_since_epoch().count() > arrivedAt + std::chrono::nanoseconds(lateLimit).count();
            };
            while (typing) {
                activations.push_back(activation(d.server->display(), late));
                std::this_thread::sleep_for(500ms);
            }
        });
        const auto start = Clock::now();
        type(text);
        const auto arrived = d.reader->nextText(600s);
        const std::chrono::duration<double> took = Clock::now() - start;
        arrivedAt = Clock::now().time_since_epoch().count();
        typing = false;
        opener.join();
        if (!arrived) {
            state.SkipWithError("the reader said nothing");
            return;
        }
        state.SetIterationTime(took.count());
        figures.wrong = static_cast<double>(Tessalink::Testing::wrongCharacters(text, *arrived));
        figures.rightPerSecond = std::max(0.0, characters - figures.wrong) / took.count();
        figures.changesPer1000 = static_cast<double>(keymapNotices(d.watch)) * 1000 / characters;
        std::vector<double> seconds;
        for (const auto& a : activations) {
            seconds.push_back(a.seconds);
            figures.activationAtLeast = figures.activationAtLeast || !a.active;
        }
        figures.activation = median(seconds);
        figures.measured = !activations.empty();
    }
    state.counters["right_chars_per_s"] = figures.rightPerSecond;
    state.counters["wrong_chars"] = figures.wrong;
    state.counters["keymap_changes_per_1000"] = figures.changesPer1000;
    state.counters["activation_ms"] = figures.activation * 1000;
}

// Reference for the window: the idle desktop, the median of a few windows.
void WindowActivationIdle(benchmark::State& state) {
    auto& d = desk();
    for (auto _ : state) {
        std::vector<double> seconds;
        for (int i = 0; i < 7; ++i) {
            const auto end = Clock::now() + startLimit;
            const auto took = activation(d.server->display(), [end] { return Clock::now() > end; });
            if (!took.active) {
                state.SkipWithError("a window never became active");
                return;
            }
            seconds.push_back(took.seconds);
        }
        idle.activation = median(seconds);
        idle.measured = true;
        state.SetIterationTime(idle.activation);
    }
    state.counters["activation_ms"] = idle.activation * 1000;
}
BENCHMARK(WindowActivationIdle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Reference for typing: xdotool's own (one spare key remapped for each character it lacks, with
// its default 12 ms between keys).
void XdotoolTypesIntoSlowReader(benchmark::State& state) {
    TempFolder folder;
    const auto file = (folder / "text").string();
    const auto& display = desk().server->display();
    typeIntoSlowReader(state, byXdotool, [&](const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
        for (const auto& argv : {std::vector<std::string>{"xdotool", "type", "--file", file},
                                 std::vector<std::string>{"xdotool", "key", "F12"}}) {
            if (auto ran = Tessalink::Testing::runOnDisplay(display, argv); !ran) {
                fmt::print(stderr, "xdotool failed: {}\n", ran.error());
            }
        }
    });
}
BENCHMARK(XdotoolTypesIntoSlowReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void InjectorTypesIntoSlowReader(benchmark::State& state) {
    auto& d = desk();
    typeIntoSlowReader(state, byInjector, [&](const std::string& text) {
        d.injector->handle(Tessalink::Message(Tessalink::Text{text}));
        d.injector->handle(Tessalink::Message(Tessalink::KeyEvent{usageF12, true, {}}));
        d.injector->handle(Tessalink::Message(Tessalink::KeyEvent{usageF12, false, {}}));
    });
    d.injector->drain();
}
BENCHMARK(InjectorTypesIntoSlowReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// "higher is better": ours / reference for rates, reference / ours for times and counts; none
// where ours is nothing to divide by.
std::string ratio(double numerator, double denominator) {
    return denominator > 0 ? fmt::format("{:.3f}", numerator / denominator) : std::string("-");
}

void printSummary() {
    if (!byInjector.measured || !byXdotool.measured || !idle.measured) {
        return;
    }
    fmt::print("\nslow reader ({} ms per key press), {}-character text; ratios: higher is better, {} cores\n",
               pressDelay.count(), Tessalink::Testing::codePoints(benchText()).size(),
               std::thread::hardware_concurrency());
    fmt::print("  {:<34} {:>12} {:>14} {:>8}\n", "figure", "injector", "reference", "ratio");
    fmt::print("  {:<34} {:>12.1f} {:>14.1f} {:>8}   (reference: xdotool type)\n", "right characters per second",
               byInjector.rightPerSecond, byXdotool.rightPerSecond, ratio(byInjector.rightPerSecond, byXdotool.rightPerSecond));
    fmt::print("  {:<34} {:>12.0f} {:>14.0f} {:>8}   (reference: xdotool type; goal 0)\n", "wrong characters",
               byInjector.wrong, byXdotool.wrong, ratio(byXdotool.wrong, byInjector.wrong));
    fmt::print("  {:<34} {:>12.1f} {:>14.1f} {:>8}   (reference: xdotool type; goal <= 20)\n",
               "keymap changes per 1,000 chars", byInjector.changesPer1000, byXdotool.changesPer1000,
               ratio(byXdotool.changesPer1000, byInjector.changesPer1000));
    const auto atLeast = [](const Figures& f) { return f.activationAtLeast ? ">=" : ""; };
    fmt::print("  {:<34} {:>12} {:>14.1f} {:>8}   (reference: idle desktop; goal ratio >= 0.67)\n",
               "window active while typing, ms", fmt::format("{}{:.1f}", atLeast(byInjector), byInjector.activation * 1000),
               idle.activation * 1000, ratio(idle.activation, byInjector.activation));
    fmt::print("  {:<34} {:>12} {:>14.1f} {:>8}   (xdotool typing, reference: idle desktop)\n",
               "  the same while xdotool types, ms", fmt::format("{}{:.1f}", atLeast(byXdotool), byXdotool.activation * 1000),
               idle.activation * 1000, ratio(idle.activation, byXdotool.activation));
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    printSummary();
    benchmark::Shutdown();
    return 0;
}
