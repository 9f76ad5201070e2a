// The input path on a private Xvfb: the time from a key message handed to the injector to the
// key press seen by a window, beside a bare XTEST key press on its own connection (the floor of
// any XTEST poster), and the text typing rate beside bare XTEST key strokes on keys the keyboard
// already has (no remapping).
//
// Then typing as a user sees it, on the Xorg dummy desktop `make run` starts: a 5,000-character
// text of 200 distinct characters, and a line of characters whose legacy keysyms Xlib reads as
// others, typed into an Xlib window with an input context, by the injector and by `xdotool type`
// on the same display. Each reports the characters per second that arrived right, the
// characters that arrived wrong (an edit distance from the text sent) and the keymap changes
// the clients saw per 1,000 characters.
//
// Last, what waits behind a long text: 9,000 characters the layout has, then `[é✓ß]`, a pointer
// move and a key, from the reader holding the 9,000 to it holding the rest, beside the same
// rest typed by xdotool into the idle reader.

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Tessalink/Core/Text.hpp"
#include "bench/support/RatioReporter.hpp"
#include "host-app/input/InputInjector.hpp"
#include "host-app/X11/XReply.hpp"
#include "host-app/X11/XTestEventPoster.hpp"
#include "tests/support/RecordingWindow.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TextClient.hpp"
#include "tests/support/XServer.hpp"

using Clock = std::chrono::steady_clock;
using Pelmaris::InputInjector;
using Pelmaris::XReply;
using Pelmaris::XTestEventPoster;
using Tessalink::Testing::RecordingWindow;
using Tessalink::Testing::TextClient;
using Tessalink::Testing::codePoints;
using Tessalink::Testing::wrongCharacters;
using Tessalink::Testing::XServer;

namespace {

constexpr std::uint16_t usageA = 4;
constexpr std::uint8_t keycodeA = 30 + 8;  // KEY_A + 8

struct Bench {
    std::unique_ptr<XServer> server;
    std::unique_ptr<RecordingWindow> window;
    std::shared_ptr<XTestEventPoster> poster;
    std::unique_ptr<InputInjector> injector;
    xcb_connection_t* bare = nullptr;
    xcb_window_t bareRoot = 0;
};

Bench& bench() {
    static Bench* b = [] {
        auto* b = new Bench;
        auto server = XServer::start();
        if (!server) {
            fmt::print(stderr, "no X server: {}\n", server.error());
            std::exit(1);
        }
        b->server = std::move(*server);
        auto window = RecordingWindow::open(b->server->display());
        auto poster = XTestEventPoster::connect(b->server->display());
        if (!window || !poster) {
            fmt::print(stderr, "cannot open the window or the poster\n");
            std::exit(1);
        }
        b->window = std::move(*window);
        b->poster = std::move(*poster);
        b->injector = std::make_unique<InputInjector>(b->poster, InputInjector::Options{.mainDisplay = b->poster->mainDisplay()});
        b->bare = xcb_connect(b->server->display().c_str(), nullptr);
        b->bareRoot = xcb_setup_roots_iterator(xcb_get_setup(b->bare)).data->root;
        return b;
    }();
    return *b;
}

bool waitForEvents(RecordingWindow& window, std::size_t count) {
    return window.waitUntil([count](const RecordingWindow::Events& e) { return e.size() >= count; });
}

void reportPercentiles(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty()) {
        return;
    }
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p95_us"] = micros[std::min(micros.size() - 1, micros.size() * 95 / 100)];
}

// Reference: one XTEST key press on a bare connection until the window sees it.
void BareXTestKeyToWindow(benchmark::State& state) {
    auto& b = bench();
    std::vector<double> micros;
    for (auto _ : state) {
        b.window->clear();
        const auto start = Clock::now();
        xcb_test_fake_input(b.bare, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, b.bareRoot, 0, 0, 0);
        xcb_flush(b.bare);
        waitForEvents(*b.window, 1);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        xcb_test_fake_input(b.bare, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, b.bareRoot, 0, 0, 0);
        xcb_flush(b.bare);
        waitForEvents(*b.window, 2);
    }
    reportPercentiles(state, micros);
}
BENCHMARK(BareXTestKeyToWindow)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

// The whole host path from the message to the window: injector queue, synthesizer, poster.
void InjectorKeyToWindow(benchmark::State& state) {
    auto& b = bench();
    std::vector<double> micros;
    for (auto _ : state) {
        b.window->clear();
        const auto start = Clock::now();
        b.injector->handle(Tessalink::KeyEvent{usageA, true, {}});
        waitForEvents(*b.window, 1);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        micros.push_back(took.count() * 1e6);
        b.injector->handle(Tessalink::KeyEvent{usageA, false, {}});
        waitForEvents(*b.window, 2);
    }
    reportPercentiles(state, micros);
}
BENCHMARK(InjectorKeyToWindow)->UseManualTime()->Iterations(3000)->Unit(benchmark::kMicrosecond);

std::string sampleText(std::size_t characters) {
    // Mostly English, with accented Latin, CJK and an emoji: spare keys are few (16 on Xvfb),
    // so this remaps keys often.
    const std::string phrase = "The quick brown fox jumps over the lazy dog, caf\u00E9 na\u00EFve \u4E2D\u6587 \U0001F600 ";
    std::string text;
    std::size_t count = 0;
    while (count < characters) {
        for (std::size_t i = 0; i < phrase.size() && count < characters;) {
            const auto lead = static_cast<unsigned char>(phrase[i]);
            const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            text.append(phrase, i, length);
            i += length;
            ++count;
        }
    }
    return text;
}

constexpr std::size_t typedCharacters = 2000;

// Reference: the same number of key strokes on a key the keyboard has, on a bare connection.
void BareXTestKeyStrokes(benchmark::State& state) {
    auto& b = bench();
    double seconds = 0;
    for (auto _ : state) {
        b.window->clear();
        const auto start = Clock::now();
        for (std::size_t i = 0; i < typedCharacters; ++i) {
            xcb_test_fake_input(b.bare, XCB_KEY_PRESS, keycodeA, XCB_CURRENT_TIME, b.bareRoot, 0, 0, 0);
            xcb_test_fake_input(b.bare, XCB_KEY_RELEASE, keycodeA, XCB_CURRENT_TIME, b.bareRoot, 0, 0, 0);
        }
        xcb_flush(b.bare);
        waitForEvents(*b.window, 2 * typedCharacters);
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    state.counters["chars_per_s"] = static_cast<double>(typedCharacters * state.iterations()) / seconds;
}
BENCHMARK(BareXTestKeyStrokes)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void InjectorTypesText(benchmark::State& state) {
    auto& b = bench();
    const std::string text = sampleText(typedCharacters);
    // Messages as a client sends them: well under the 10,000-character limit each.
    const std::size_t perMessage = 500;
    std::vector<std::string> messages;
    for (std::size_t at = 0, n = 0; at < text.size();) {
        std::size_t end = at;
        for (n = 0; end < text.size() && n < perMessage; ++n) {
            const auto lead = static_cast<unsigned char>(text[end]);
            end += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        }
        messages.push_back(text.substr(at, end - at));
        at = end;
    }
    double seconds = 0;
    for (auto _ : state) {
        b.window->clear();
        const auto start = Clock::now();
        for (const auto& m : messages) {
            b.injector->handle(Tessalink::Text{m});
        }
        // Shift presses come between the characters: the injector's own wait (a round trip
        // once everything is posted) tells when the server has every key.
        b.injector->drain();
        b.window->sync();
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    state.counters["chars_per_s"] = static_cast<double>(typedCharacters * state.iterations()) / seconds;
    b.injector->releaseAll();
    b.injector->drain();
}
BENCHMARK(InjectorTypesText)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// The Xorg dummy desktop with an Xlib reader, the injector on it, and a connection that counts
// keymap-change notices.
struct Desktop {
    std::unique_ptr<XServer> server;
    std::unique_ptr<TextClient> client;
    std::shared_ptr<XTestEventPoster> poster;
    std::unique_ptr<InputInjector> injector;
    xcb_connection_t* watch = nullptr;
};

Desktop* newDesktop() {
    auto* d = new Desktop;
    auto server = XServer::start({.kind = XServer::Kind::xorgDummy});
    if (!server) {
        fmt::print(stderr, "no Xorg dummy: {}\n", server.error());
        std::exit(1);
    }
    d->server = std::move(*server);
    auto client = TextClient::start(TextClient::Kind::xlib, d->server->display());
    auto poster = XTestEventPoster::connect(d->server->display());
    if (!client || !poster) {
        fmt::print(stderr, "cannot start the Xlib reader or the poster\n");
        std::exit(1);
    }
    d->client = std::move(*client);
    d->poster = std::move(*poster);
    d->injector = std::make_unique<InputInjector>(d->poster, InputInjector::Options{d->poster->mainDisplay()});
    d->watch = xcb_connect(d->server->display().c_str(), nullptr);
    return d;
}

Desktop& desktop() {
    static Desktop* d = newDesktop();
    return *d;
}

// A desktop of its own for what waits behind a long text, so that neither it nor the texts
// below find keys the other borrowed.
Desktop& restDesktop() {
    static Desktop* d = newDesktop();
    return *d;
}

std::size_t keymapNotices(xcb_connection_t* watch) {
    XReply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(watch, xcb_get_input_focus(watch), nullptr));
    std::size_t notices = 0;
    while (xcb_generic_event_t* event = xcb_poll_for_event(watch)) {
        const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
        notices += (event->response_type & 0x7F) == XCB_MAPPING_NOTIFY && mapping->request == XCB_MAPPING_KEYBOARD;
        std::free(event);
    }
    return notices;
}

// The rest that follows 9,000 characters the layout has: a character it lacks among others, a
// pointer move and a key (F12 then asks for the text).
constexpr const char* restOfText = "[é✓ß]";
constexpr std::uint16_t usageF12 = 69;

// Reference: the rest typed by xdotool into the reader, which has nothing else to read.
void XdotoolTypesTheRest(benchmark::State& state) {
    auto& d = restDesktop();
    const auto& display = d.server->display();
    for (auto _ : state) {
        const auto start = Clock::now();
        for (const auto& argv : {std::vector<std::string>{"xdotool", "type", restOfText},
                                 std::vector<std::string>{"xdotool", "mousemove", "300", "200", "key", "a", "F12"}}) {
            if (auto ran = Tessalink::Testing::runOnDisplay(display, argv); !ran) {
                fmt::print(stderr, "xdotool failed: {}\n", ran.error());
            }
        }
        const auto arrived = d.client->nextText(std::chrono::seconds(60));
        if (!arrived) {
            state.SkipWithError("the reader said nothing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}
BENCHMARK(XdotoolTypesTheRest)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// From the reader holding 9,000 characters the layout has (F12 after them) to it holding the
// rest handed over at once behind them: what the long text makes the rest wait.
void InjectorTypesTheRestAfterALongText(benchmark::State& state) {
    auto& d = restDesktop();
    std::string ascii;
    for (int i = 0; i < 9000; ++i) {
        ascii += static_cast<char>(i % 71 == 70 ? '\n' : 0x21 + (i * 37) % 94);
    }
    double wrong = 0;
    for (auto _ : state) {
        d.injector->handle(Tessalink::Text{ascii});
        d.injector->handle(Tessalink::KeyEvent{usageF12, true, {}});
        d.injector->handle(Tessalink::KeyEvent{usageF12, false, {}});
        d.injector->handle(Tessalink::Text{restOfText});
        d.injector->handle(Tessalink::PointerEvent{0.25, 0.5});
        for (const std::uint16_t usage : {usageA, usageF12}) {
            d.injector->handle(Tessalink::KeyEvent{usage, true, {}});
            d.injector->handle(Tessalink::KeyEvent{usage, false, {}});
        }
        const auto first = d.client->nextText(std::chrono::seconds(600));
        const auto start = Clock::now();
        const auto rest = d.client->nextText(std::chrono::seconds(600));
        if (!first || !rest) {
            state.SkipWithError("the reader said nothing");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        wrong += static_cast<double>(wrongCharacters(ascii, *first) + wrongCharacters(std::string(restOfText) + "a", *rest));
    }
    state.counters["wrong_chars"] = wrong / static_cast<double>(state.iterations());
}
// Once: a second run would find the keys given.
BENCHMARK(InjectorTypesTheRestAfterALongText)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Types the mixed text with `type`, asks the client for what it read, and reports.
template <typename Type, typename AskForText>
void typeIntoReader(benchmark::State& state, Type type, AskForText ask) {
    auto& d = desktop();
    const std::string text = Tessalink::Testing::mixedText() + "\n" + Tessalink::Testing::legacyKeysymLine();
    const auto characters = static_cast<double>(codePoints(text).size());
    double seconds = 0;
    double wrong = 0;
    double notices = 0;
    for (auto _ : state) {
        keymapNotices(d.watch);
        const auto start = Clock::now();
        type(text);
        ask();
        const auto arrived = d.client->nextText(std::chrono::seconds(600));
        const std::chrono::duration<double> took = Clock::now() - start;
        if (!arrived) {
            state.SkipWithError("the client said nothing");
            return;
        }
        state.SetIterationTime(took.count());
        seconds += took.count();
        wrong += static_cast<double>(wrongCharacters(text, *arrived));
        notices += static_cast<double>(keymapNotices(d.watch));
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["right_chars_per_s"] = std::max(0.0, characters * runs - wrong) / seconds;
    state.counters["wrong_chars"] = wrong / runs;
    state.counters["keymap_changes_per_1000"] = notices / runs * 1000 / characters;
}

// Reference: xdotool's own typing (one spare key remapped for each character it lacks, with its
// default 12 ms between keys).
void XdotoolTypesIntoReader(benchmark::State& state) {
    Tessalink::Testing::TempFolder folder;
    const auto file = (folder.path() / "text").string();
    typeIntoReader(
        state,
        [&](const std::string& text) {
            std::FILE* out = std::fopen(file.c_str(), "wb");
            std::fwrite(text.data(), 1, text.size(), out);
            std::fclose(out);
            auto typed = Tessalink::Testing::runOnDisplay(desktop().server->display(), {"xdotool", "type", "--file", file});
            if (!typed) {
                fmt::print(stderr, "xdotool type failed: {}\n", typed.error());
            }
        },
        [] { Tessalink::Testing::runOnDisplay(desktop().server->display(), {"xdotool", "key", "F12"}); });
}
BENCHMARK(XdotoolTypesIntoReader)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void InjectorTypesIntoReader(benchmark::State& state) {
    auto& d = desktop();
    typeIntoReader(
        state, [&](const std::string& text) { d.injector->handle(Tessalink::Text{text}); },
        [&] {
            d.injector->handle(Tessalink::KeyEvent{69, true, {}});  // F12
            d.injector->handle(Tessalink::KeyEvent{69, false, {}});
            d.injector->drain();
        });
    d.injector->releaseAll();
    d.injector->drain();
}
BENCHMARK(InjectorTypesIntoReader)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PelmarisBench::RatioReporter reporter({{"InjectorKeyToWindow/iterations:3000/manual_time",
                                            "BareXTestKeyToWindow/iterations:3000/manual_time"},
                                           {"InjectorTypesText/iterations:5/manual_time",
                                            "BareXTestKeyStrokes/iterations:5/manual_time"},
                                           {"InjectorTypesIntoReader/iterations:3/manual_time",
                                            "XdotoolTypesIntoReader/iterations:1/manual_time"},
                                           {"InjectorTypesTheRestAfterALongText/iterations:1/manual_time",
                                            "XdotoolTypesTheRest/iterations:3/manual_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
