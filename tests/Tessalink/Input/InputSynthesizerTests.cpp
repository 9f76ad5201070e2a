// The synthesizer is the whole meaning of the host's input: every value a poster sends comes
// from here. The cases follow the synthesizer's rules one by one, with the odd inputs a client (or a
// hostile peer) can send.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "Tessalink/Core/Text.hpp"
#include "Tessalink/Input/InputSynthesizer.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"

using namespace Tessalink;
using namespace std::chrono_literals;
using Testing::LogCapture;
using Testing::ManualClock;

namespace Tessalink {
// Readable failures: the fields that matter for the event's type.
void PrintTo(const SystemEvent& e, std::ostream* os) {
    *os << name(e.type) << " flags=0x" << std::hex << e.flags.rawValue << std::dec;
    switch (e.type) {
    case SystemEventType::keyDown:
    case SystemEventType::keyUp:
    case SystemEventType::flagsChanged:
        *os << " key=" << e.keyCode << " usage=" << e.usage << " down=" << e.keyIsDown << " repeat=" << e.autoRepeat
            << " text=" << e.text.size() << " units";
        break;
    case SystemEventType::scrollWheel:
        *os << " wheel1=" << e.wheel1 << " wheel2=" << e.wheel2 << " phase=" << e.scrollPhase
            << " momentum=" << e.momentumPhase;
        break;
    default:
        *os << " at (" << e.location.x << ", " << e.location.y << ") button=" << e.mouseButton
            << " clicks=" << e.clickState << " delta=(" << e.deltaX << ", " << e.deltaY << ")";
        break;
    }
}
}  // namespace Tessalink

namespace {

constexpr DisplayRect fullHD{0, 0, 1920, 1080};

struct Harness {
    ManualClock clock;
    std::optional<DisplayPoint> realPointer = DisplayPoint{100, 100};
    int locationReads = 0;
    InputSynthesizer synth;

    explicit Harness(DisplayRect bounds = fullHD)
        : synth(bounds,
                [this]() -> std::optional<DisplayPoint> {
                    ++locationReads;
                    return realPointer;
                },
                clock.time()) {}

    std::vector<SystemEvent> pointer(double x, double y) { return synth.events(Message(PointerEvent{x, y})); }
    std::vector<SystemEvent> button(MouseButton b, bool down, std::uint8_t clicks = 1) {
        return synth.events(Message(ButtonEvent{b, down, clicks}));
    }
    std::vector<SystemEvent> scroll(double dx, double dy, ScrollPhase phase = ScrollPhase::changed) {
        return synth.events(Message(ScrollEvent{dx, dy, phase}));
    }
    std::vector<SystemEvent> key(std::uint16_t usage, bool down, KeyModifiers modifiers = {}) {
        return synth.events(Message(KeyEvent{usage, down, modifiers}));
    }
    std::vector<SystemEvent> text(const std::string& t) { return synth.events(Message(Text{t})); }
};

const SystemEvent& only(const std::vector<SystemEvent>& events) {
    static const SystemEvent none{};
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? none : events.front();
}

constexpr std::uint64_t command = 0x100000;
constexpr std::uint64_t shift = 0x20000;
constexpr std::uint64_t fn = 0x800000;
constexpr std::uint64_t pad = 0x200000;

}  // namespace

TEST(InputSynthesizer, MapsNormalisedPointsIntoTheDisplayAndClampsThem) {
    struct Case {
        DisplayRect bounds;
        double x, y;
        DisplayPoint expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {fullHD, 0.5, 0.5, {960, 540}},
        {fullHD, 1.0, 1.0, {1919, 1079}},    // one point inside the far edges
        {fullHD, -0.2, 2.0, {0, 1079}},
        {fullHD, 0, 0, {0, 0}},
        {{1920, -200, 1280, 800}, 0.25, 0.5, {2240, 200}},  // a display right of and above the main one
        {{1920, -200, 1280, 800}, 1.0, 0.0, {3199, -200}},
        {fullHD, nan, 0.5, {0, 540}},        // globalPoint alone treats NaN as 0
    };
    for (const auto& c : cases) {
        Harness h(c.bounds);
        EXPECT_EQ(h.synth.globalPoint(PointerEvent{c.x, c.y}), c.expected) << c.x << ", " << c.y;
    }
}

TEST(InputSynthesizer, APointerMessageMovesTheCursorWithRoundedDeltas) {
    Harness h({0, 0, 2048, 1024});  // powers of two keep the half points below exact
    EXPECT_EQ(h.synth.cursor(), (DisplayPoint{1024, 512}));  // starts in the middle

    // The first move measures from the real pointer (100, 100).
    const auto first = only(h.pointer(0.25, 0.25));
    EXPECT_EQ(first.type, SystemEventType::mouseMoved);
    EXPECT_EQ(first.location, (DisplayPoint{512, 256}));
    EXPECT_EQ(first.deltaX, 412);
    EXPECT_EQ(first.deltaY, 156);
    EXPECT_EQ(first.mouseButton, 0);
    EXPECT_EQ(h.synth.cursor(), (DisplayPoint{512, 256}));

    // Halves round away from zero in both directions.
    h.clock.advance(10ms);
    const auto half = only(h.pointer(0.25 + 0.5 / 2048, 0.25 - 0.5 / 1024));
    EXPECT_EQ(half.location, (DisplayPoint{512.5, 255.5}));
    EXPECT_EQ(half.deltaX, 1);
    EXPECT_EQ(half.deltaY, -1);
}

TEST(InputSynthesizer, NonFinitePointerCoordinatesProduceNothingAndChangeNothing) {
    Harness h;
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [x, y] : {std::pair{nan, 0.5}, {0.5, nan}, {inf, 0.5}, {0.5, -inf}}) {
        EXPECT_TRUE(h.pointer(x, y).empty());
    }
    EXPECT_EQ(h.synth.cursor(), (DisplayPoint{960, 540}));
    EXPECT_EQ(h.locationReads, 0);
    // Nothing was recorded as a move either: the next one still reads the real pointer.
    h.pointer(0.5, 0.5);
    EXPECT_EQ(h.locationReads, 1);
}

TEST(InputSynthesizer, ReReadsTheRealPointerOnlyAfterTheSettleTime) {
    Harness h;
    h.pointer(0.5, 0.5);  // first: reads (100, 100)
    EXPECT_EQ(h.locationReads, 1);

    h.realPointer = DisplayPoint{0, 0};
    h.clock.advance(50ms);
    auto e = only(h.pointer(0.6, 0.5));  // uses the stored cursor (960, 540)
    EXPECT_EQ(h.locationReads, 1);
    EXPECT_EQ(e.deltaX, 192);
    EXPECT_EQ(e.deltaY, 0);

    h.clock.advance(99ms);  // 99 ms after the last move: still settled on the stored cursor
    e = only(h.pointer(0.6, 0.6));
    EXPECT_EQ(h.locationReads, 1);
    EXPECT_EQ(e.deltaY, 108);

    h.clock.advance(100ms);  // exactly the settle time: the real pointer counts again
    e = only(h.pointer(0.1, 0.1));
    EXPECT_EQ(h.locationReads, 2);
    EXPECT_EQ(e.deltaX, 192);
    EXPECT_EQ(e.deltaY, 108);

    // A real pointer that cannot be read leaves the stored cursor as the start.
    h.realPointer.reset();
    h.clock.advance(1s);
    e = only(h.pointer(0.2, 0.1));
    EXPECT_EQ(e.deltaX, 192);

    // A clock that went back is treated as a long pause.
    h.realPointer = DisplayPoint{0, 0};
    h.clock.advance(-5s);
    e = only(h.pointer(0.2, 0.2));
    EXPECT_EQ(e.deltaX, 384);
    EXPECT_EQ(e.deltaY, 216);
}

TEST(InputSynthesizer, DragsFollowTheFirstHeldButtonInLeftRightMiddleOrder) {
    struct Case {
        std::vector<MouseButton> pressed;
        SystemEventType type;
        std::int64_t button;
    };
    const Case cases[] = {
        {{}, SystemEventType::mouseMoved, 0},
        {{MouseButton::left}, SystemEventType::leftMouseDragged, 0},
        {{MouseButton::right}, SystemEventType::rightMouseDragged, 1},
        {{MouseButton::middle}, SystemEventType::otherMouseDragged, 2},
        {{MouseButton::left, MouseButton::right}, SystemEventType::leftMouseDragged, 0},
        {{MouseButton::middle, MouseButton::right}, SystemEventType::rightMouseDragged, 1},
    };
    for (const auto& c : cases) {
        Harness h;
        for (auto b : c.pressed) {
            h.button(b, true);
        }
        const auto e = only(h.pointer(0.3, 0.3));
        EXPECT_EQ(e.type, c.type) << c.pressed.size();
        EXPECT_EQ(e.mouseButton, c.button);
    }
}

TEST(InputSynthesizer, ButtonsCarryTypesNumbersAndClickCountsAtTheCursor) {
    struct Case {
        MouseButton button;
        SystemEventType down, up;
        std::int64_t number;
    };
    const Case cases[] = {
        {MouseButton::left, SystemEventType::leftMouseDown, SystemEventType::leftMouseUp, 0},
        {MouseButton::right, SystemEventType::rightMouseDown, SystemEventType::rightMouseUp, 1},
        {MouseButton::middle, SystemEventType::otherMouseDown, SystemEventType::otherMouseUp, 2},
    };
    for (const auto& c : cases) {
        Harness h;
        h.pointer(0.25, 0.75);
        const auto down = only(h.button(c.button, true, 2));
        EXPECT_EQ(down.type, c.down);
        EXPECT_EQ(down.mouseButton, c.number);
        EXPECT_EQ(down.clickState, 2);
        EXPECT_EQ(down.location, (DisplayPoint{480, 810}));
        EXPECT_TRUE(h.synth.pressedButtons().contains(c.button));
        const auto up = only(h.button(c.button, false, 0));
        EXPECT_EQ(up.type, c.up);
        EXPECT_EQ(up.clickState, 2);  // the count of the press, not of the release
        EXPECT_TRUE(h.synth.pressedButtons().empty());
    }
}

TEST(InputSynthesizer, AClickCountOfZeroCountsAsOneAndAnUnmatchedReleaseIsIgnored) {
    Harness h;
    EXPECT_TRUE(h.button(MouseButton::left, false).empty());
    EXPECT_EQ(only(h.button(MouseButton::left, true, 0)).clickState, 1);
    EXPECT_EQ(only(h.button(MouseButton::left, false)).clickState, 1);
    EXPECT_TRUE(h.button(MouseButton::left, false).empty());
}

TEST(InputSynthesizer, ScrollDeliversWholePixelsAndCarriesTheFraction) {
    struct Step {
        double dx, dy;
        ScrollPhase phase;
        std::int32_t wheel2, wheel1;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"0.4 three times", {{0, 0.4, ScrollPhase::changed, 0, 0}, {0, 0.4, ScrollPhase::changed, 0, 0},
                             {0, 0.4, ScrollPhase::changed, 0, 1}}},
        {"truncation toward zero", {{-0.6, -0.6, ScrollPhase::changed, 0, 0}, {-0.6, -0.6, ScrollPhase::changed, -1, -1}}},
        {"ended resets", {{0.6, 0.6, ScrollPhase::changed, 0, 0}, {0, 0, ScrollPhase::ended, 0, 0},
                          {0.6, 0.6, ScrollPhase::changed, 0, 0}}},
        {"cancelled resets", {{0.6, 0, ScrollPhase::changed, 0, 0}, {0, 0, ScrollPhase::cancelled, 0, 0},
                              {0.6, 0, ScrollPhase::changed, 0, 0}}},
        {"momentum ended resets", {{0, 0.9, ScrollPhase::momentumChanged, 0, 0},
                                   {0, 0, ScrollPhase::momentumEnded, 0, 0}, {0, 0.9, ScrollPhase::none, 0, 0}}},
        {"began keeps", {{0, 0.9, ScrollPhase::changed, 0, 0}, {0, 0.2, ScrollPhase::began, 0, 1}}},
        {"whole and fraction", {{12.75, -3.5, ScrollPhase::changed, 12, -3}, {0.25, -0.5, ScrollPhase::changed, 1, -1}}},
        {"beyond 32 bits clamps and is not carried",
         {{1e12, -1e12, ScrollPhase::changed, 2147483647, -2147483648}, {0, 0, ScrollPhase::changed, 0, 0}}},
    };
    for (const auto& c : cases) {
        Harness h;
        int i = 0;
        for (const auto& s : c.steps) {
            const auto e = only(h.scroll(s.dx, s.dy, s.phase));
            EXPECT_EQ(e.wheel2, s.wheel2) << c.what << " step " << i;
            EXPECT_EQ(e.wheel1, s.wheel1) << c.what << " step " << i;
            ++i;
        }
    }
}

TEST(InputSynthesizer, ScrollPhasesMapToTheirFieldsAndNonFiniteDeltasAreDropped) {
    struct Case {
        ScrollPhase phase;
        std::int64_t scroll, momentum;
    };
    const Case cases[] = {
        {ScrollPhase::none, 0, 0},          {ScrollPhase::began, 1, 0},         {ScrollPhase::changed, 2, 0},
        {ScrollPhase::ended, 4, 0},         {ScrollPhase::cancelled, 8, 0},     {ScrollPhase::momentumBegan, 0, 1},
        {ScrollPhase::momentumChanged, 0, 2}, {ScrollPhase::momentumEnded, 0, 3},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto e = only(h.scroll(1, 2, c.phase));
        EXPECT_EQ(e.type, SystemEventType::scrollWheel);
        EXPECT_EQ(e.scrollPhase, c.scroll) << name(c.phase);
        EXPECT_EQ(e.momentumPhase, c.momentum) << name(c.phase);
        EXPECT_TRUE(e.continuous);
        EXPECT_EQ(e.location, h.synth.cursor());
    }

    Harness h;
    h.scroll(0, 0.5);
    EXPECT_TRUE(h.scroll(std::numeric_limits<double>::quiet_NaN(), 1).empty());
    EXPECT_TRUE(h.scroll(1, std::numeric_limits<double>::infinity()).empty());
    EXPECT_EQ(only(h.scroll(0, 0.5)).wheel1, 1);  // the remainder survived the bad ones
}

TEST(InputSynthesizer, ModifierKeysGiveFlagsChangedAndJoinLaterKeys) {
    Harness h;
    const auto shiftDown = only(h.key(KeyMap::Usage::leftShift, true, KeyModifiers::shift));
    EXPECT_EQ(shiftDown.type, SystemEventType::flagsChanged);
    EXPECT_EQ(shiftDown.keyCode, 56);
    EXPECT_TRUE(shiftDown.keyIsDown);
    EXPECT_EQ(shiftDown.flags.rawValue, shift);

    const auto a = only(h.key(4, true));  // the message says no modifiers; Shift is held
    EXPECT_EQ(a.type, SystemEventType::keyDown);
    EXPECT_EQ(a.keyCode, 0);
    EXPECT_EQ(a.usage, 4);
    EXPECT_EQ(a.flags.rawValue, shift);

    const auto shiftUp = only(h.key(KeyMap::Usage::leftShift, false, KeyModifiers::shift));
    EXPECT_EQ(shiftUp.type, SystemEventType::flagsChanged);
    EXPECT_FALSE(shiftUp.keyIsDown);
    EXPECT_EQ(shiftUp.flags.rawValue, 0u);

    // Both Shift keys down: releasing one keeps the flag.
    h.key(KeyMap::Usage::leftShift, true);
    h.key(KeyMap::Usage::rightShift, true);
    EXPECT_EQ(only(h.key(KeyMap::Usage::leftShift, false, KeyModifiers::shift)).flags.rawValue, shift);
    EXPECT_EQ(only(h.key(KeyMap::Usage::rightShift, false, KeyModifiers::shift)).flags.rawValue, 0u);
}

TEST(InputSynthesizer, KeyFlagsJoinTheMessageModifiersAndTheKeyKind) {
    struct Case {
        std::uint16_t usage;
        std::uint32_t modifiers;
        std::uint16_t keyCode;
        std::uint64_t flags;
    };
    const Case cases[] = {
        {80, 0, 123, fn | pad},                             // Left arrow
        {58, 0, 122, fn},                                    // F1
        {89, 0, 83, pad},                                    // keypad 1
        {4, 1 | 2 | 4 | 8 | 16, 0, 0x20000 | 0x40000 | 0x80000 | 0x100000 | 0x10000},
        {4, 0xFFFFFF00u, 0, 0},                              // unknown modifier bits carry nothing
        {82, 8, 126, fn | pad | command},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto e = only(h.key(c.usage, true, KeyModifiers(c.modifiers)));
        EXPECT_EQ(e.keyCode, c.keyCode) << c.usage;
        EXPECT_EQ(e.flags.rawValue, c.flags) << c.usage;
    }
}

TEST(InputSynthesizer, UnknownUsagesProduceNothingAndChangeNothing) {
    Harness h;
    for (std::uint16_t usage : {0, 1, 3, 101, 232, 0xFFFF}) {
        EXPECT_TRUE(h.key(usage, true).empty()) << usage;
        EXPECT_TRUE(h.key(usage, false).empty()) << usage;
    }
    EXPECT_TRUE(h.synth.heldKeys().empty());
    EXPECT_TRUE(h.synth.releaseAll().empty());
}

TEST(InputSynthesizer, OtherMessagesProduceNothing) {
    Harness h;
    EXPECT_TRUE(h.synth.events(Message(Ping{1, 2})).empty());
    EXPECT_TRUE(h.synth.events(Message(Clipboard{"x"})).empty());
    EXPECT_TRUE(h.synth.events(Message(RequestKeyframe{})).empty());
}

TEST(InputSynthesizer, TextIsTypedInChunksOfTwentyUnits) {
    Harness h;
    const std::string text(45, 'x');
    const auto events = h.text(text);
    ASSERT_EQ(events.size(), 6u);
    const std::size_t sizes[] = {20, 20, 5};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& down = events[2 * i];
        const auto& up = events[2 * i + 1];
        EXPECT_EQ(down.type, SystemEventType::keyDown);
        EXPECT_EQ(up.type, SystemEventType::keyUp);
        EXPECT_EQ(down.text.size(), sizes[i]);
        EXPECT_EQ(down.text, up.text);
        EXPECT_EQ(down.keyCode, 0);
        EXPECT_EQ(down.usage, 0);
        EXPECT_TRUE(down.flags.isEmpty());
    }
    EXPECT_TRUE(h.text("").empty());
    EXPECT_TRUE(h.synth.heldKeys().empty());
}

TEST(InputSynthesizer, TextFlagsIgnoreHeldModifiers) {
    Harness h;
    h.key(KeyMap::Usage::leftCommand, true);
    for (const auto& e : h.text("hi")) {
        EXPECT_TRUE(e.flags.isEmpty());
    }
}

TEST(InputSynthesizer, AChunkNeverEndsInsideASurrogatePair) {
    struct Case {
        std::string text;
        std::vector<std::size_t> chunks;
    };
    const std::string emoji = "\U0001F600";  // two UTF-16 units
    const Case cases[] = {
        {std::string(19, 'a') + emoji + "b", {19, 3}},         // the pair would straddle unit 20
        {std::string(18, 'a') + emoji + "b", {20, 1}},         // the pair ends exactly at 20
        {std::string(19, 'a') + emoji, {19, 2}},
        {[&] { std::string s; for (int i = 0; i < 15; ++i) s += emoji; return s; }(), {20, 10}},
        {std::string(20, 'a') + emoji, {20, 2}},
    };
    for (const auto& c : cases) {
        Harness h;
        const auto events = h.text(c.text);
        ASSERT_EQ(events.size(), c.chunks.size() * 2) << c.text;
        std::u16string joined;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            const auto& chunk = events[2 * i].text;
            EXPECT_EQ(chunk.size(), c.chunks[i]) << c.text << " chunk " << i;
            EXPECT_FALSE(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) << c.text << " chunk " << i;
            joined += chunk;
        }
        EXPECT_EQ(joined, toUtf16(c.text));
    }
}

TEST(InputSynthesizer, TextOverTenThousandCharactersIsCutAndLoggedOnce) {
    LogCapture log;
    Harness h;

    // Exactly the limit: all of it, no log line.
    auto events = h.text(std::string(10'000, 'a'));
    EXPECT_EQ(events.size(), 1000u);
    EXPECT_FALSE(log.containsFragment("Typed text cut"));

    // Characters are what a reader sees: 10,001 accented letters of two scalars each.
    std::string accented;
    for (int i = 0; i < 10'001; ++i) {
        accented += "e\u0301";
    }
    events = h.text(accented);
    std::size_t units = 0;
    for (std::size_t i = 0; i < events.size(); i += 2) {
        units += events[i].text.size();
    }
    EXPECT_EQ(units, 20'000u);  // 10,000 characters of two units each
    const auto records = log.records();
    int lines = 0;
    for (const auto& r : records) {
        if (r.text == "Typed text cut to 10000 of 10001 characters") {
            ++lines;
            EXPECT_EQ(r.category, "input");
            EXPECT_EQ(r.level, Log::Level::info);
        }
    }
    EXPECT_EQ(lines, 1);
}

TEST(InputSynthesizer, RepeatEventsOnlyForHeldKeysWithTheGivenModifiers) {
    Harness h;
    EXPECT_FALSE(h.synth.repeatEvent(4, {}).has_value());
    h.key(KeyMap::Usage::leftShift, true);
    h.key(80, true);
    const auto repeat = h.synth.repeatEvent(80, KeyModifiers::command);
    ASSERT_TRUE(repeat.has_value());
    EXPECT_EQ(repeat->type, SystemEventType::keyDown);
    EXPECT_EQ(repeat->keyCode, 123);
    EXPECT_TRUE(repeat->autoRepeat);
    EXPECT_EQ(repeat->flags.rawValue, command | fn | pad);  // held Shift is not added
    // Modifier keys are never "held keys" and never repeat.
    EXPECT_FALSE(h.synth.repeatEvent(KeyMap::Usage::leftShift, {}).has_value());
    h.key(80, false);
    EXPECT_FALSE(h.synth.repeatEvent(80, {}).has_value());
}

TEST(InputSynthesizer, ReleaseAllReleasesButtonsThenKeysThenModifiers) {
    Harness h;
    h.pointer(0.5, 0.5);
    h.button(MouseButton::left, true, 3);
    h.key(4, true);
    h.key(KeyMap::Usage::leftCommand, true);
    h.scroll(0, 0.5);

    const auto events = h.synth.releaseAll();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, SystemEventType::leftMouseUp);
    EXPECT_EQ(events[0].clickState, 3);
    EXPECT_EQ(events[0].location, (DisplayPoint{960, 540}));
    EXPECT_EQ(events[0].flags.rawValue, command);
    EXPECT_EQ(events[1].type, SystemEventType::keyUp);
    EXPECT_EQ(events[1].keyCode, 0);
    EXPECT_EQ(events[1].flags.rawValue, command);
    EXPECT_EQ(events[2].type, SystemEventType::flagsChanged);
    EXPECT_EQ(events[2].keyCode, 55);
    EXPECT_FALSE(events[2].keyIsDown);
    EXPECT_EQ(events[2].flags.rawValue, 0u);

    EXPECT_TRUE(h.synth.pressedButtons().empty());
    EXPECT_TRUE(h.synth.heldKeys().empty());
    EXPECT_TRUE(h.synth.releaseAll().empty());
    // Kept: the cursor, the click count and the scroll remainder.
    EXPECT_EQ(h.synth.cursor(), (DisplayPoint{960, 540}));
    EXPECT_EQ(only(h.scroll(0, 0.5)).wheel1, 1);
}

TEST(InputSynthesizer, ReleaseAllShrinksTheFlagsAsEachModifierGoes) {
    Harness h;
    h.key(KeyMap::Usage::leftShift, true);
    h.key(KeyMap::Usage::leftCommand, true);
    h.key(KeyMap::Usage::rightControl, true);
    const auto events = h.synth.releaseAll();
    ASSERT_EQ(events.size(), 3u);
    // Usage order: 225 (Shift), 227 (Command), 228 (right Control).
    EXPECT_EQ(events[0].keyCode, 56);
    EXPECT_EQ(events[0].flags.rawValue, command | 0x40000);
    EXPECT_EQ(events[1].keyCode, 55);
    EXPECT_EQ(events[1].flags.rawValue, 0x40000u);
    EXPECT_EQ(events[2].keyCode, 62);
    EXPECT_EQ(events[2].flags.rawValue, 0u);
    EXPECT_TRUE(only(h.key(4, true)).flags.isEmpty());
}

TEST(InputSynthesizer, SettingTheBoundsMovesNothing) {
    Harness h;
    h.synth.setDisplayBounds({1920, 0, 1280, 800});
    EXPECT_EQ(h.synth.cursor(), (DisplayPoint{960, 540}));
    EXPECT_EQ(only(h.pointer(0, 0)).location, (DisplayPoint{1920, 0}));
}
