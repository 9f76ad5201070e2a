// The input path on a private Xvfb: the time from a key message handed to the injector to the
// key press seen by a window, beside a bare XTEST key press on its own connection (the floor of
// any XTEST poster), and the text typing rate beside bare XTEST key strokes on keys the keyboard
// already has (no remapping).

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "Tessalink/Core/Text.hpp"
#include "bench/support/RatioReporter.hpp"
#include "host-app/InputInjector.hpp"
#include "host-app/X11/XTestEventPoster.hpp"
#include "tests/support/RecordingWindow.hpp"
#include "tests/support/XServer.hpp"

using Clock = std::chrono::steady_clock;
using Pelmaris::InputInjector;
using Pelmaris::XTestEventPoster;
using Tessalink::Testing::RecordingWindow;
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
        const auto repeat = b->poster->keyRepeat();
        b->injector = std::make_unique<InputInjector>(
            b->poster, InputInjector::Options{b->poster->mainDisplay(), repeat.delay, repeat.interval});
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
        if (!waitForEvents(*b.window, 2 * typedCharacters)) {
            state.SkipWithError("not every typed character arrived");
            break;
        }
        const std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
    }
    state.counters["chars_per_s"] = static_cast<double>(typedCharacters * state.iterations()) / seconds;
    b.injector->releaseAll();
    b.injector->drain();
}
BENCHMARK(InjectorTypesText)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PelmarisBench::RatioReporter reporter({{"InjectorKeyToWindow/iterations:3000/manual_time",
                                            "BareXTestKeyToWindow/iterations:3000/manual_time"},
                                           {"InjectorTypesText/iterations:5/manual_time",
                                            "BareXTestKeyStrokes/iterations:5/manual_time"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
