/*
 * Checks what happens to keyboard input on its way to a Mac host: one key standing in for Command,
 * one chord kept back for local use, and fixed key sequences produced on demand. CommandSubstitute
 * and LocalShortcutFilter remember which keys are down, so their rows run in order on one object
 * and each expectation depends on the rows before it. Expected events are compared as whole lists,
 * which makes order and modifier bits part of the contract. The modifier masks add up shift 1,
 * control 2, option 4, command 8 and caps lock 16, so 14 is control, option and command.
 */
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Tessalink/Input/KeyboardShortcuts.hpp"

namespace Tessalink {
// GoogleTest looks this up through the namespace of KeyEvent, so it has to stay inside Tessalink;
// otherwise a failed comparison would show the raw bytes of the event. The call comes from
// template code, hence the unused marker.
[[maybe_unused]] static void PrintTo(const KeyEvent& e, std::ostream* os) {
    *os << "(" << e.usage << (e.isDown ? " down " : " up ") << e.modifiers.rawValue << ")";
}
}  // namespace Tessalink

using namespace Tessalink;
using Choice = CommandSubstitute::Choice;

namespace {

// The mask is the state after the press, so a modifier's own bit is already set: pressing left
// Command alone is down(lCmd, 8).
KeyEvent down(std::uint16_t usage, std::uint32_t modifiers) {
    return KeyEvent{usage, true, KeyModifiers(modifiers)};
}
// The mask is the state after the release, so the key's own bit is already gone: letting go of a
// lone left Command is up(lCmd, 0).
KeyEvent up(std::uint16_t usage, std::uint32_t modifiers) {
    return KeyEvent{usage, false, KeyModifiers(modifiers)};
}

using Events = std::vector<KeyEvent>;

struct Step {
    std::uint16_t usage;
    bool isDown;
    // An empty list means that the key is swallowed; more than one event means that releases had
    // to be sent ahead of the new press.
    Events expected;
    bool capsLock = false;
};

// The substitute is taken by reference because its held keys must carry over from step to step,
// and from one run call to the next in the same test. A failed step does not stop the loop, so one
// wrong state can make later steps fail too; look at the lowest step number first.
void run(CommandSubstitute& substitute, const std::vector<Step>& steps) {
    int index = 0;
    for (const Step& step : steps) {
        EXPECT_EQ(substitute.process(step.usage, step.isDown, step.capsLock), step.expected)
            << "step " << index << ": usage " << step.usage << (step.isDown ? " down" : " up");
        ++index;
    }
}

// Keys are numbered by USB HID keyboard usage, not by character code.
constexpr std::uint16_t keyA = 4;
constexpr std::uint16_t keyT = 23;
// Left and right versions of a modifier are four apart and share one mask bit: 224 and 228 both
// carry 2.
constexpr std::uint16_t lCtrl = 224, lShift = 225, lOpt = 226, lCmd = 227, rCtrl = 228, rShift = 229, rOpt = 230;

}  // namespace

// ------------------------------------------------------------------ CommandSubstitute

TEST(CommandSubstitute, RightOptionStandsInForCommandAndIsNeverSeen) {
    // Command is sent as left Command, usage 227, whichever key stands in for it, and the A in
    // between carries 8 instead of option's 4.
    CommandSubstitute s(Choice::rightOption);
    run(s, {
               {rOpt, true, {down(lCmd, 8)}},
               {keyA, true, {down(keyA, 8)}},
               {rOpt, true, {}},  // a repeat of the held key
               {keyA, false, {up(keyA, 8)}},
               {rOpt, false, {up(lCmd, 0)}},
               {keyA, true, {down(keyA, 0)}},
           });
    EXPECT_FALSE(s.isActive());
}

// Control alone might be meant as control, so it goes to the host at once. When option completes
// the pair, control must be taken back before Command goes down, or the host would see control and
// Command together.
TEST(CommandSubstitute, ControlOptionReleasesThePartialCombinationBeforeCommand) {
    CommandSubstitute s(Choice::controlOption);
    run(s, {
               {lCtrl, true, {down(lCtrl, 2)}},
               {lCtrl, true, {}},  // repeat before the combination is complete
               {rOpt, true, {up(lCtrl, 0), down(lCmd, 8)}},
               {keyA, true, {down(keyA, 8)}},
               {lCtrl, false, {up(lCmd, 0)}},  // nothing for 224 itself: the host saw it go up already
               {rOpt, false, {}},
           });
}

// The combination needs one control key and one option key, from either side. Command goes up when
// a group becomes empty, here at the release of left Control; left Option then lifts silently
// because the host was told of its release when Command went down.
TEST(CommandSubstitute, EitherMemberOfAGroupKeepsCommandHeld) {
    CommandSubstitute s(Choice::controlOption);
    run(s, {
               {lOpt, true, {down(lOpt, 4)}},
               {rCtrl, true, {up(lOpt, 0), down(lCmd, 8)}},
               {lCtrl, true, {}},  // the group's other member, while active
               {rCtrl, false, {}},  // left Control still completes the first group
               {keyA, true, {down(keyA, 8)}},
               {lCtrl, false, {up(lCmd, 0)}},
               {lOpt, false, {}},
           });
}

// Masks are built from what is held at that moment: shift 1 plus command 8 gives 9, and lifting
// shift first leaves 8 on its own key-up.
TEST(CommandSubstitute, OtherModifiersPassWithTheirOwnBitsAlongsideCommand) {
    CommandSubstitute s(Choice::rightOption);
    run(s, {
               {lShift, true, {down(lShift, 1)}},
               {rOpt, true, {down(lCmd, 9)}},
               {keyA, true, {down(keyA, 9)}},
               {lShift, false, {up(lShift, 8)}},
               {rOpt, false, {up(lCmd, 0)}},
           });
}

TEST(CommandSubstitute, StrayModifierKeyUpsAreDropped) {
    CommandSubstitute s(Choice::rightOption);
    run(s, {
               {rShift, false, {}},
               {rOpt, false, {}},
               {keyA, false, {up(keyA, 0)}},  // an ordinary key-up always passes
           });
}

// Caps lock is an argument of the call and not a held key, so 16 is added on top of the held
// modifiers. Releasing the last of them therefore gives 16 and not 0, also for the releases sent
// ahead of Command.
TEST(CommandSubstitute, CapsLockMarksEveryEventOfItsCall) {
    CommandSubstitute s(Choice::controlOption);
    run(s, {
               {lCtrl, true, {down(lCtrl, 2 | 16)}, true},
               {rOpt, true, {up(lCtrl, 16), down(lCmd, 8 | 16)}, true},
               {keyA, true, {down(keyA, 8 | 16)}, true},
               {lCtrl, false, {up(lCmd, 16)}, true},
           });
}

TEST(CommandSubstitute, ChangingTheChoiceReleasesEverythingBeforeTheNextKey) {
    CommandSubstitute s(Choice::rightOption);
    run(s, {
               {lShift, true, {down(lShift, 1)}},
               {lCtrl, true, {down(lCtrl, 3)}},
               {rOpt, true, {down(lCmd, 11)}},
           });
    // Setting the current choice again must leave held keys alone, so the next A still carries 11:
    // shift 1, control 2 and command 8.
    s.setChoice(Choice::rightOption);  // the same choice: nothing pending
    run(s, {{keyA, true, {down(keyA, 11)}}});

    // The releases owed for the old choice wait for the next process call and come out ahead of
    // its own event. The mask shrinks as they go: 11 less command is 3, less control is 1, less
    // shift is 0.
    s.setChoice(Choice::leftOption);
    // Command first, then the keys the host saw, in ascending usage order, each event carrying
    // what is still held; the caps-lock bit belongs only to the key that was pressed.
    run(s, {
               {keyA, true, {up(lCmd, 3), up(lCtrl, 1), up(lShift, 0), down(keyA, 16)}, true},
               {rOpt, false, {}},    // forgotten by the reset
               {lShift, false, {}},  // so is this
               {lOpt, true, {down(lCmd, 8)}},
           });
    EXPECT_EQ(s.choice(), Choice::leftOption);
}

// Unlike a change of choice, reset hands the releases straight to the caller, who has to send them
// or the host keeps the keys held.
TEST(CommandSubstitute, ResetReleasesCommandThenTheVisibleModifiers) {
    CommandSubstitute s(Choice::rightControl);
    run(s, {
               {rShift, true, {down(rShift, 1)}},
               {rCtrl, true, {down(lCmd, 9)}},
           });
    EXPECT_EQ(s.reset(), (Events{up(lCmd, 1), up(rShift, 0)}));
    EXPECT_FALSE(s.isActive());
    // Held state was cleared by the first call, so a second reset releases nothing twice.
    EXPECT_EQ(s.reset(), Events{});
}

TEST(CommandSubstitute, OffPassesModifierKeysUnchanged) {
    CommandSubstitute s(Choice::off);
    run(s, {
               {rOpt, true, {down(rOpt, 4)}},
               {rCtrl, true, {down(rCtrl, 6)}},
               {rOpt, false, {up(rOpt, 2)}},
               {rCtrl, false, {up(rCtrl, 0)}},
           });
}

TEST(CommandSubstitute, ChoicesByRawValue) {
    for (Choice c : EnumCases<Choice>::all) {
        EXPECT_EQ(fromRaw<Choice>(rawValue(c)), c);
    }
    // The spellings are also fixed as literals, because a renamed value would still survive the
    // round trip above. Parsing is case-sensitive, and an unknown or empty name gives no value
    // instead of a default.
    EXPECT_EQ(rawValue(Choice::controlOption), "controlOption");
    EXPECT_EQ(fromRaw<Choice>("rightOption"), Choice::rightOption);
    EXPECT_EQ(fromRaw<Choice>("RightOption"), std::nullopt);
    EXPECT_EQ(fromRaw<Choice>(""), std::nullopt);
    EXPECT_EQ(CommandSubstitute::usages(Choice::controlOption), (std::set<std::uint16_t>{224, 226, 228, 230}));
    EXPECT_TRUE(CommandSubstitute::usages(Choice::off).empty());
}

// ------------------------------------------------------------------ LocalShortcut

TEST(LocalShortcut, ValidityTable) {
    // A valid shortcut needs at least two of control, option and command plus a known key that is
    // not a modifier. Caps lock cannot make up the number: 16 | 8 is masked to 8, which leaves
    // one.
    const struct {
        std::uint16_t usage;
        std::uint32_t modifiers;
        bool valid;
    } cases[] = {
        {keyT, 14, true},   // control, option, command
        {keyT, 6, true},    // control, option
        {keyT, 10, true},   // control, command
        {keyT, 12, true},   // option, command
        {keyT, 15, true},
        {keyT, 9, false},   // shift and command: shift does not count
        {keyT, 3, false},
        {keyT, 8, false},
        {keyT, 0, false},
        {keyT, 16 | 8, false},  // caps lock is masked away
        {lShift, 14, false},    // a modifier key
        {lCmd, 14, false},
        {0, 14, false},         // no key-map entry
        {101, 14, false},
        {57, 14, true},         // caps lock is an ordinary key here
        {80, 10, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalShortcut(c.usage, KeyModifiers(c.modifiers)).isValid(), c.valid)
            << c.usage << ":" << c.modifiers;
    }
}

TEST(LocalShortcut, InitialiserMasksToShiftControlOptionCommand) {
    // The mask keeps the low four bits, so 30, which is 16 + 14, becomes 14. Two shortcuts that
    // differ only in caps lock are therefore equal.
    EXPECT_EQ(LocalShortcut(keyT, KeyModifiers(30)).modifiers, KeyModifiers(14));
    EXPECT_EQ(LocalShortcut(keyT, KeyModifiers(0xFFFFFFFF)).modifiers, KeyModifiers(15));
    EXPECT_EQ(LocalShortcut::toggleToolbarDefault(), LocalShortcut(keyT, KeyModifiers(14)));
}

TEST(LocalShortcut, DisplayStringsInMacModifierOrder) {
    // The glyph order is control, option, shift, command, which is not the order of the bits. A
    // key without a name falls back to its number, and text is produced even for a combination
    // that isValid refuses, such as Space with no modifiers.
    const struct {
        std::uint16_t usage;
        std::uint32_t modifiers;
        std::string text;
    } cases[] = {
        {keyT, 14, "\u2303\u2325\u2318T"},
        {keyA, 15, "\u2303\u2325\u21E7\u2318A"},  // shift sits between option and command
        {79, 10, "\u2303\u2318\u2192"},
        {57, 12, "\u2325\u2318Key 57"},
        {44, 0, "Space"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LocalShortcut(c.usage, KeyModifiers(c.modifiers)).displayString(), c.text);
    }
}

TEST(LocalShortcut, StorageValues) {
    EXPECT_EQ(LocalShortcut::toggleToolbarDefault().storageValue(), "23:14");
    const auto def = LocalShortcut::toggleToolbarDefault();
    // The text is split at colons, must leave exactly two decimal pieces, and is then
    // range-checked, masked and tested for validity. For 4:4294967295 the modifiers just fit 32
    // bits and are masked to 15.
    const std::pair<std::string, std::optional<LocalShortcut>> cases[] = {
        {"23:14", def},
        {"23:30", def},    // masked to 14
        {":23::14", def},  // empty pieces dropped
        {"23:14:", def},
        {"4:4294967295", LocalShortcut(4, KeyModifiers(15))},
        {"23", std::nullopt},
        {"23:14:1", std::nullopt},
        {"x:14", std::nullopt},
        {"70000:14", std::nullopt},       // beyond 16 bits
        {"23:4294967296", std::nullopt},  // beyond 32 bits
        {"23:4", std::nullopt},           // only one of control, option, command
        {"225:14", std::nullopt},         // a modifier key
        {"23:-14", std::nullopt},
        {"23:14x", std::nullopt},
        {" 23:14", std::nullopt},
        {"", std::nullopt},
        {":", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(LocalShortcut::fromStorageValue(text), expected) << '"' << text << '"';
    }
    for (const LocalShortcut& s : {def, LocalShortcut(80, KeyModifiers(11)), LocalShortcut(57, KeyModifiers(6))}) {
        // Parsing refuses invalid shortcuts, so the round trip can hold only for valid ones; this
        // is checked first.
        ASSERT_TRUE(s.isValid());
        EXPECT_EQ(LocalShortcut::fromStorageValue(s.storageValue()), s) << s.storageValue();
    }
}

// ------------------------------------------------------------------ LocalShortcutFilter

TEST(LocalShortcutFilter, SwallowsTheShortcutItsRepeatsAndItsKeyUp) {
    using Consume = LocalShortcutFilter::Consume;
    using Pass = LocalShortcutFilter::Pass;
    using Result = LocalShortcutFilter::Result;
    LocalShortcutFilter filter(LocalShortcut::toggleToolbarDefault());
    // Consume{true} marks the press that triggers the shortcut, Consume{false} an event that is
    // swallowed without triggering again. Once T is swallowed, its repeats and its key-up are
    // swallowed by usage alone, whatever the modifiers are by then.
    const struct {
        std::uint16_t usage;
        bool isDown;
        std::uint32_t modifiers;
        Result expected;
    } steps[] = {
        {lCtrl, true, 2, Pass{}},  // the modifier keys themselves reach the host
        {keyT, true, 14, Consume{true}},
        {keyT, true, 14, Consume{false}},  // repeat
        {keyT, true, 0, Consume{false}},   // repeat, even without the chord
        {keyT, false, 14, Consume{false}},  // key-up: frees it
        {keyT, false, 14, Pass{}},
        {keyT, true, 15, Pass{}},        // shift added: not the shortcut
        {keyT, true, 14 | 16, Consume{true}},  // caps lock does not count
        {keyT, false, 0, Consume{false}},
        {keyA, true, 14, Pass{}},
        {keyT, false, 14, Pass{}},
    };
    int index = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(filter.process(step.usage, step.isDown, KeyModifiers(step.modifiers)), step.expected)
            << "step " << index++;
    }
}

TEST(LocalShortcutFilter, ResetForgetsOwedKeyUpsAndNoShortcutPassesEverything) {
    LocalShortcutFilter filter(LocalShortcut::toggleToolbarDefault());
    using Result = LocalShortcutFilter::Result;
    EXPECT_EQ(filter.process(keyT, true, KeyModifiers(14)), Result(LocalShortcutFilter::Consume{true}));
    // After a reset the filter no longer owes T a key-up, so the release that follows goes through
    // to the host.
    filter.reset();
    EXPECT_EQ(filter.process(keyT, false, KeyModifiers(14)), Result(LocalShortcutFilter::Pass{}));

    LocalShortcutFilter none(std::nullopt);
    EXPECT_EQ(none.process(keyT, true, KeyModifiers(14)), Result(LocalShortcutFilter::Pass{}));
}

// ------------------------------------------------------------------ MacShortcut, AppSwitcherButton

TEST(MacShortcut, CompleteKeySequences) {
    // Modifiers go down first and come up in reverse order around the key. In the screenshot
    // sequence shift is released while Command is still held, so its key-up carries 8.
    const std::pair<MacShortcut, Events> cases[] = {
        {MacShortcut::spotlight, {down(lCmd, 8), down(44, 8), up(44, 8), up(lCmd, 0)}},
        {MacShortcut::missionControl, {down(lCtrl, 2), down(82, 2), up(82, 2), up(lCtrl, 0)}},
        {MacShortcut::appExpose, {down(lCtrl, 2), down(81, 2), up(81, 2), up(lCtrl, 0)}},
        {MacShortcut::previousSpace, {down(lCtrl, 2), down(80, 2), up(80, 2), up(lCtrl, 0)}},
        {MacShortcut::nextSpace, {down(lCtrl, 2), down(79, 2), up(79, 2), up(lCtrl, 0)}},
        {MacShortcut::screenshot,
         {down(lCmd, 8), down(lShift, 9), down(34, 9), up(34, 9), up(lShift, 8), up(lCmd, 0)}},
    };
    for (const auto& [shortcut, expected] : cases) {
        EXPECT_EQ(events(shortcut), expected) << name(shortcut);
    }
}

// The first tap presses Command and leaves it down; later taps send key 43 alone until finish
// releases Command. Calling finish with nothing held sends nothing, so it may be called at any
// time.
TEST(AppSwitcherButton, HoldsCommandAcrossTapsUntilFinished) {
    AppSwitcherButton button;
    EXPECT_EQ(button.finish(), Events{});
    EXPECT_EQ(button.tap(), (Events{down(lCmd, 8), down(43, 8), up(43, 8)}));
    EXPECT_TRUE(button.isHoldingCommand);
    EXPECT_EQ(button.tap(), (Events{down(43, 8), up(43, 8)}));
    EXPECT_EQ(button.finish(), (Events{up(lCmd, 0)}));
    EXPECT_FALSE(button.isHoldingCommand);
    EXPECT_EQ(button.finish(), Events{});
    EXPECT_EQ(button.tap(), (Events{down(lCmd, 8), down(43, 8), up(43, 8)}));
}
