// The pairing window on a real X desktop, driven by real key presses: Return confirms the code,
// Escape rejects it, closing the window closes the server's pairing window. The controller is a
// recording fake; pictures of each state are kept under build/artefacts/.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <QLabel>
#include <QTextDocumentFragment>
#include <QPushButton>

#include "host-app/ui/PairingWindow.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;
using Pelmaris::PairingState;
namespace Pairing = Pelmaris::Pairing;

namespace {

// Stands in for the real pairing control: it records the window's calls in order, and the tests
// move the window on by setting the state themselves. Opening and closing also change the state,
// but confirm only records, so after a key press the code stays shown until the test sets what
// follows.
class FakeControl final : public Pelmaris::PairingControl {
public:
    Pelmaris::Observable<std::optional<PairingState>> state;
    // Changing this notifies nobody. A test that changes it after the window is shown sets the
    // state again to make the window look.
    std::optional<double> secondsLeft = 120;
    std::vector<std::string> calls;

    const Pelmaris::Observable<std::optional<PairingState>>& pairing() const override { return state; }
    std::string host = "studio";
    std::string hostName() const override { return host; }
    std::optional<double> pairingSecondsLeft() const override { return secondsLeft; }
    // The call is recorded before the state changes, so whoever is told by set() already finds it
    // in the list.
    void openPairing() override {
        calls.push_back("open");
        state.set(Pairing::Waiting{});
    }
    void closePairing() override {
        calls.push_back("close");
        state.set(std::nullopt);
    }
    void confirm(bool match) override { calls.push_back(match ? "match" : "no match"); }
};

// A label counts as visible only when its parents are too, so labels of a hidden page, or of a
// window not yet shown, are left out.
std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::string> out;
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            out.push_back(readAs(label));
        }
    }
    return out;
}

// Matches a label's whole text: "120 s" alone would not find "Pairing is open for 120 s".
bool shows(QWidget* window, const std::string& text) {
    for (const auto& shown : shownTexts(window)) {
        if (shown == text) {
            return true;
        }
    }
    return false;
}

// The wait's result is dropped on purpose: after 3 s the key is sent anyway, and the caller's own
// wait for the key's effect is what fails.
void pressOn(QWidget* window, const std::string& key) {
    window->activateWindow();
    window->raise();
    pumpUntil([&] { return window->isActiveWindow(); }, 3s);
    xdotool({"key", "--window", std::to_string(window->winId()), key});
}

}  // namespace

class PairingWindowOnADesktop : public OnADesktop {};

TEST_F(PairingWindowOnADesktop, ReturnMatchesEscapeRejectsAndClosingEndsThePairing) {
    FakeControl control;
    auto* window = new Pelmaris::PairingWindow(control);
    // The test deletes the window itself at the end. If closing deleted it, the visibility check
    // after the last Return would read freed memory and the final delete would be a second one.
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && shows(window, "Pairing is open for 120 s"); }));
    // The test never asks for pairing; showing the window is enough to open it, and only once.
    EXPECT_EQ(control.calls, std::vector<std::string>{"open"});
    EXPECT_TRUE(shows(window, "Pair a New iPad"));
    screenshot("pairing-waiting");

    // A name from the peer is shown literally, the code split three and three with its zero.
    const std::string name = "<i>Ana</i> & Co \xF0\x9F\x98\x80";
    control.state.set(Pairing::Confirm{name, "AB12 CD34", "012345"});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "012 345"); }));
    EXPECT_TRUE(shows(window, "Does " + name + " show this code?"));
    EXPECT_TRUE(shows(window, "iPad ID AB12 CD34"));
    auto* code = window->findChild<QLabel*>("code");
    ASSERT_NE(code, nullptr);
    // Spaced digits make a screen reader say six single digits, not one number without its leading
    // zero.
    EXPECT_EQ(code->accessibleName().toStdString(), "0 1 2 3 4 5");
    // A label's default format guesses whether its text is markup; plain text rules that out.
    EXPECT_EQ(code->textFormat(), Qt::PlainText);
    screenshot("pairing-confirm");

    pressOn(window, "Return");
    ASSERT_TRUE(pumpUntil([&] { return control.calls.size() == 2; }));
    EXPECT_EQ(control.calls.back(), "match");

    control.state.set(Pairing::AwaitingPeer{name, "AB12 CD34", "012345"});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "Waiting for the iPad to confirm…"); }));

    control.state.set(Pairing::Confirm{"Studio iPad", "FF00 EE11", "999000"});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "999 000"); }));
    pressOn(window, "Escape");
    // "open", "match" and "no match" make three, so the states set in between caused no calls of
    // their own.
    ASSERT_TRUE(pumpUntil([&] { return control.calls.size() == 3; }));
    EXPECT_EQ(control.calls.back(), "no match");
    EXPECT_TRUE(window->isVisible()) << "Escape on a code rejects it; it does not close the window";

    control.state.set(Pairing::Paired{name});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "Paired with " + name); }));
    screenshot("pairing-paired");
    // Once paired, Return has no code to confirm: it closes the window, and that in turn calls
    // closePairing.
    pressOn(window, "Return");
    ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(control.calls.back(), "close");
    delete window;
}

TEST_F(PairingWindowOnADesktop, AClosedPairingWindowOffersToOpenAgainAndEndedAttemptsCanBeRetried) {
    // Declared before the window, so destroyed after it: the window can still use the control
    // while it goes away.
    FakeControl control;
    control.secondsLeft = std::nullopt;  // no server: the window stays closed
    Pelmaris::PairingWindow window(control);
    window.show();
    // Showing still calls openPairing, which sets Waiting; the missing time is what makes the text
    // say closed. This is the first of the two "open" calls counted below.
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing window closed."); }));
    control.secondsLeft = 0.4;
    control.state.set(Pairing::Waiting{});
    EXPECT_TRUE(shows(&window, "Pairing window closed.")) << "under one second left counts as closed";

    control.state.set(Pairing::Ended{"Pairing didn't complete (timedOut)"});
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing didn't complete (timedOut)"); }));
    // A condition that never holds turns pumpUntil into a fixed wait that still handles events.
    pumpUntil([] { return false; }, 300ms);  // the window takes its new size and paints
    screenshot("pairing-ended");
    ASSERT_NE(window.defaultButton(), nullptr);
    EXPECT_EQ(window.defaultButton()->text().toStdString(), "Try Again");
    pressOn(&window, "Return");
    // Try Again goes through openPairing like the first showing, so the count rises from one to
    // two.
    ASSERT_TRUE(pumpUntil([&] { return control.calls.back() == "open" && control.calls.size() == 2; }));
    window.close();
    EXPECT_EQ(control.calls.back(), "close");
}

// 400 pixels wide in every state, whatever the names: a long or unbroken one is cut in its
// middle, never widening the window or running out of it. The instruction is one sentence in one
// label, the name in bold and never read as markup; the symbol is drawn at its 44-point size.
TEST_F(PairingWindowOnADesktop, EveryStateIsFourHundredPixelsWideWhateverTheNames) {
    // With no place to break the line, word wrap cannot help, and W is among the widest letters.
    const std::string unbroken(64, 'W');
    FakeControl control;
    control.host = unbroken;
    Pelmaris::PairingWindow window(control);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible() && shows(&window, "Pair a New iPad"); }));

    auto* sentence = window.findChild<QLabel*>("sentence");
    ASSERT_NE(sentence, nullptr);
    const auto instruction = readAs(sentence);
    EXPECT_TRUE(instruction.starts_with("On your iPad, open Pelmaris and tap WWW")) << instruction;
    // Three letters on each side of the cut are enough to ask for, since how many fit depends on
    // the font.
    EXPECT_TRUE(instruction.ends_with("WWW, then choose Pair.")) << instruction;
    EXPECT_NE(instruction.find("\u2026"), std::string::npos) << "the name is cut in its middle: " << instruction;
    EXPECT_NE(sentence->text().indexOf(QStringLiteral("<b>")), -1) << "the name is bold";
    auto* symbol = window.findChild<QLabel*>("symbol");
    ASSERT_NE(symbol, nullptr);
    // A point is 1/72 inch: at 96 dpi, 44 * 96 / 72 = 58.67, which rounds to 59 pixels.
    const int symbolSize = static_cast<int>(std::lround(44 * window.logicalDpiY() / 72.0));
    EXPECT_EQ(symbol->pixmap().deviceIndependentSize().toSize(), QSize(symbolSize, symbolSize));
    screenshot("pairing-waiting-long-name");

    // Read as markup, the tags would vanish and "&amp;" would shrink to "&", so either mistake
    // changes the text.
    const std::string markup = "<b>Ana</b> &amp; Co";
    const std::vector<std::pair<std::string, PairingState>> states = {
        {"waiting", Pairing::Waiting{}},
        {"confirm", Pairing::Confirm{unbroken, "AB12 CD34", "012345"}},
        {"confirm markup", Pairing::Confirm{markup, "AB12 CD34", "012345"}},
        {"awaiting", Pairing::AwaitingPeer{unbroken, "AB12 CD34", "012345"}},
        {"paired", Pairing::Paired{unbroken}},
        {"ended", Pairing::Ended{"Pairing didn't complete (peerClosed)."}},
    };
    for (const auto& [name, state] : states) {
        // The same window goes through all the states, so a width left over from one would show in
        // the next.
        control.state.set(state);
        pumpUntil([] { return false; }, 200ms);
        EXPECT_EQ(window.width(), 400) << name;
        for (auto* label : window.findChildren<QLabel*>()) {
            if (label->isVisible()) {
                // The label's right edge, in window coordinates, must leave the 28-pixel margin
                // free: at most 372.
                EXPECT_LE(label->mapTo(&window, QPoint(label->width(), 0)).x(), 400 - 28) << name << ": " << readAs(label);
                // A label squeezed by its layout can end in the right place with its text clipped,
                // so the width it asks for must also fit between both margins: at most 344.
                EXPECT_LE(label->sizeHint().width(), 400 - 2 * 28) << name << ": " << readAs(label);
            }
        }
        if (name == "confirm markup") {
            QLabel* question = nullptr;
            // More than one label has this name, and the instruction's may be hidden now, so the
            // visible one is picked.
            for (auto* label : window.findChildren<QLabel*>("sentence")) {
                question = label->isVisible() ? label : question;
            }
            ASSERT_NE(question, nullptr);
            EXPECT_EQ(readAs(question), "Does <b>Ana</b> &amp; Co show this code?");
            screenshot("pairing-confirm-markup-name");
        }
        if (name == "paired") {
            screenshot("pairing-paired-long-name");
        }
    }
}
