// The pairing window on a real X desktop, driven by real key presses: Return confirms the code,
// Escape rejects it, closing the window closes the server's pairing window. The controller is a
// recording fake; pictures of each state are kept under build/artefacts/.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QLabel>
#include <QPushButton>

#include "host-app/ui/PairingWindow.hpp"
#include "tests/host-app/ui/Desktop.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;
using Pelmaris::PairingState;
namespace Pairing = Pelmaris::Pairing;

namespace {

class FakeControl final : public Pelmaris::PairingControl {
public:
    Pelmaris::Observable<std::optional<PairingState>> state;
    std::optional<double> secondsLeft = 120;
    std::vector<std::string> calls;

    const Pelmaris::Observable<std::optional<PairingState>>& pairing() const override { return state; }
    std::string hostName() const override { return "studio"; }
    std::optional<double> pairingSecondsLeft() const override { return secondsLeft; }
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

std::vector<std::string> shownTexts(QWidget* window) {
    std::vector<std::string> out;
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            out.push_back(label->text().toStdString());
        }
    }
    return out;
}

bool shows(QWidget* window, const std::string& text) {
    for (const auto& shown : shownTexts(window)) {
        if (shown == text) {
            return true;
        }
    }
    return false;
}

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
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->show();
    ASSERT_TRUE(pumpUntil([&] { return window->isVisible() && shows(window, "Pairing is open for 120 s"); }));
    EXPECT_EQ(control.calls, std::vector<std::string>{"open"});
    EXPECT_TRUE(shows(window, "Pair a New iPad"));
    screenshot("pairing-waiting");

    // A name from the peer is shown literally, the code split three and three with its zero.
    const std::string name = "<i>Ana</i> & Co \xF0\x9F\x98\x80";
    control.state.set(Pairing::Confirm{name, "AB12 CD34", "012345"});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "012 345"); }));
    EXPECT_TRUE(shows(window, name));
    EXPECT_TRUE(shows(window, "iPad ID AB12 CD34"));
    auto* code = window->findChild<QLabel*>("code");
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(code->accessibleName().toStdString(), "0 1 2 3 4 5");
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
    ASSERT_TRUE(pumpUntil([&] { return control.calls.size() == 3; }));
    EXPECT_EQ(control.calls.back(), "no match");
    EXPECT_TRUE(window->isVisible()) << "Escape on a code rejects it; it does not close the window";

    control.state.set(Pairing::Paired{name});
    ASSERT_TRUE(pumpUntil([&] { return shows(window, "Paired with " + name); }));
    screenshot("pairing-paired");
    pressOn(window, "Return");
    ASSERT_TRUE(pumpUntil([&] { return !window->isVisible(); }));
    EXPECT_EQ(control.calls.back(), "close");
    delete window;
}

TEST_F(PairingWindowOnADesktop, AClosedPairingWindowOffersToOpenAgainAndEndedAttemptsCanBeRetried) {
    FakeControl control;
    control.secondsLeft = std::nullopt;  // no server: the window stays closed
    Pelmaris::PairingWindow window(control);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing window closed."); }));
    control.secondsLeft = 0.4;
    control.state.set(Pairing::Waiting{});
    EXPECT_TRUE(shows(&window, "Pairing window closed.")) << "under one second left counts as closed";

    control.state.set(Pairing::Ended{"Pairing didn't complete (timedOut)"});
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing didn't complete (timedOut)"); }));
    screenshot("pairing-ended");
    ASSERT_NE(window.defaultButton(), nullptr);
    EXPECT_EQ(window.defaultButton()->text().toStdString(), "Try Again");
    pressOn(&window, "Return");
    ASSERT_TRUE(pumpUntil([&] { return control.calls.back() == "open" && control.calls.size() == 2; }));
    window.close();
    EXPECT_EQ(control.calls.back(), "close");
}
