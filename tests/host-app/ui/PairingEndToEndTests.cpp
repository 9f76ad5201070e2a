// Pairing from end to end through the window a person uses: the pairing window bound to a real
// host controller, which runs a real host server on loopback TLS and keeps its identity and
// pairings in files in a temporary folder; a real client session pairs with it, and the code is
// accepted by a real Return key press in the window. Both sides end paired, and a device name
// made of markup, ampersands, right-to-left words and 64 emoji shows literally (as far as the
// 64 characters a name keeps). Input,
// screens, clipboard and power are the fakes the controller's own tests use.

#include <gtest/gtest.h>

#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <future>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextDocumentFragment>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/app/HostController.hpp"
#include "host-app/input/InputInjector.hpp"
#include "host-app/ui/PairingWindow.hpp"
#include "host-app/ui/QtMainScheduler.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/ClientSessionWait.hpp"
#include "tests/support/FakeEventPoster.hpp"
#include "tests/support/FakePasteboard.hpp"
#include "tests/support/FakePowerAssertions.hpp"
#include "tests/support/FakeScreenCapture.hpp"
#include "tests/support/FakeVirtualDisplays.hpp"
#include "tests/support/InMemoryUniversalControlStore.hpp"
#include "tests/support/ParamName.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TestIdentity.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris::Testing;
using Pelmaris::HostController;
using Tessalink::ClientSession;
using Tessalink::ClientSessionEvent;

namespace {

std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

// Markup, ampersands (a mnemonic marker in Qt, an entity in HTML), Hebrew and Arabic words, then
// 64 emoji. Names are kept to their first 64 characters, so the host keeps the 39 characters
// before the emoji and the first 25 of them; its window shows them cut in the middle to its width.
const std::string namePrefix = "<b>Ana</b> & <i>Co</i> &amp; \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D "
                               "\xD8\xB9\xD8\xA7\xD9\x84\xD9\x85 ";
const std::string emoji = "\xF0\x9F\x98\x80";
const std::string sentName = namePrefix + repeated(emoji, 64);
const std::string keptName = namePrefix + repeated(emoji, 64 - 39);

std::string shownTexts(QWidget* window) {
    std::string out;
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && !label->text().isEmpty()) {
            out += "[" + readAs(label) + "] ";
        }
    }
    return out;
}

bool shows(QWidget* window, const std::string& text) {
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && readAs(label) == text) {
            return true;
        }
    }
    return false;
}

// The shown text that begins with `start`, as the user reads it; empty when there is none.
std::string shownStartingWith(QWidget* window, const std::string& start) {
    for (auto* label : window->findChildren<QLabel*>()) {
        if (label->isVisible() && readAs(label).starts_with(start)) {
            return readAs(label);
        }
    }
    return {};
}

// The host application as it runs, but with its secrets in a temporary folder and the fakes of
// the controller's tests for the desktop's own devices. The Qt event loop is its main thread.
class PairingEndToEnd : public OnADesktop {
protected:
    void SetUp() override {
        OnADesktop::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // Made once the desktop (and with it the application object) stands.
        main_ = std::make_unique<Pelmaris::QtMainScheduler>(QCoreApplication::instance());
        HostController::Environment env{.main = *main_, .network = network_};
        env.arguments = {"pelmaris-host"};
        env.hostName = "Studio";
        env.openSecretStore = [secrets = folder_.path() / "secrets"]()
            -> std::expected<std::shared_ptr<Tessalink::SecretStore>, Tessalink::SecurityError> {
            return Tessalink::FileSecretStore::open(secrets);
        };
        env.defaults = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder_.path(), storage_);
        env.universalControlStore = std::make_shared<Tessalink::Testing::InMemoryUniversalControlStore>();
        env.pasteboard = std::make_shared<FakePasteboard>();
        env.power = std::make_shared<FakePowerAssertions>();
        env.injector = std::make_shared<Pelmaris::InputInjector>(std::make_shared<FakeEventPoster>(),
                                                                 Pelmaris::InputInjector::Options{});
        env.screens = std::make_shared<FakeScreenCapture>();
        env.virtualDisplays = std::make_shared<FakeVirtualDisplays>();
        env.screenRecordingGranted = [] { return true; };
        env.accessibilityGranted = [] { return true; };
        env.printLine = [](std::string_view) {};
        env.exit = [](int) {};
        env.moviesFolder = folder_.path();
        env.listenerOptions = {0, false, true};
        controller_ = HostController::create(std::move(env));
    }

    void TearDown() override {
        if (session_) {
            session_->close();
            pumpUntil([&] { return drainedToEnd(); }, 10s);
        }
        session_.reset();
        controller_.reset();
        pumpUntil([] { return false; }, 100ms);  // what the controller posted before it went
    }

    /// Shows the window once the host listens, then has a tablet with `identity` start pairing
    /// and returns the code it shows; the window shows the same.
    std::optional<std::string> pairFromATablet(Pelmaris::PairingWindow& window, const Tessalink::DeviceIdentity& identity,
                                               std::shared_ptr<Tessalink::TrustStore> trust) {
        EXPECT_TRUE(pumpUntil([&] { return controller_->status()->get<HostController::Status::Listening>() != nullptr; }))
            << controller_->statusText();
        window.setAttribute(Qt::WA_DeleteOnClose, false);
        window.show();
        EXPECT_TRUE(pumpUntil([&] { return window.isVisible() && controller_->pairingSecondsLeft().value_or(0) >= 1; }));

        ClientSession::Options options;
        options.mode = ClientSession::Mode::pair;
        options.hello = {Tessalink::protocolVersion, sentName, 1180, 820, 2};
        options.hostLabel = "Studio";
        auto created = ClientSession::create(network_, Tessalink::Endpoint::HostPort{"127.0.0.1", controller_->port()},
                                             identity, std::move(trust), std::move(options));
        if (!created) {
            ADD_FAILURE() << created.error().toString();
            return std::nullopt;
        }
        session_ = *created;
        session_->start();
        auto event = nextTabletEvent();
        if (!event || !event->is<ClientSessionEvent::PairingCode>()) {
            ADD_FAILURE() << "expected a code, got " << (event ? event->toString() : "nothing");
            return std::nullopt;
        }
        const auto code = event->get<ClientSessionEvent::PairingCode>()->code;
        EXPECT_TRUE(pumpUntil([&] { return shows(&window, Pelmaris::codeDisplayText(code)); }))
            << "the window shows the code the tablet shows";
        return code;
    }

    /// The pairings the host keeps in its files.
    std::vector<Tessalink::PairedDevice> storedPairings() {
        auto stored = Tessalink::TrustStore::open(*Tessalink::FileSecretStore::open(folder_.path() / "secrets"));
        EXPECT_TRUE(stored.has_value());
        return stored ? (*stored)->all() : std::vector<Tessalink::PairedDevice>{};
    }

    /// The next event of the tablet's session other than a round-trip time, while the host's
    /// main thread runs.
    std::optional<ClientSessionEvent> nextTabletEvent() {
        std::optional<ClientSessionEvent> event;
        pumpUntil([&] {
            while ((event = session_->events().tryNext())) {
                if (!event->is<ClientSessionEvent::Rtt>()) {
                    return true;
                }
            }
            return false;
        }, 30s);
        return event;
    }

    bool drainedToEnd() {
        while (auto event = session_->events().tryNext()) {
            if (event->is<ClientSessionEvent::Disconnected>()) {
                return true;
            }
        }
        return false;
    }

    Tessalink::Testing::TempFolder folder_;
    std::shared_ptr<Tessalink::SerialQueue> storage_ = std::make_shared<Tessalink::SerialQueue>("storage");
    Tessalink::NetworkThread network_;
    std::unique_ptr<Pelmaris::QtMainScheduler> main_;
    std::shared_ptr<HostController> controller_;
    std::shared_ptr<ClientSession> session_;
};

}  // namespace

TEST_F(PairingEndToEnd, ReturnInTheWindowPairsBothSidesAndTheDeviceNameShowsLiterally) {
    const auto tabletIdentity = Tessalink::Testing::makeIdentity(sentName);
    auto tabletTrust = *Tessalink::TrustStore::open(std::make_shared<Tessalink::InMemorySecretStore>());
    Pelmaris::PairingWindow window(*controller_);
    ASSERT_TRUE(pairFromATablet(window, tabletIdentity, tabletTrust));
    // The name as it came, markup and all, cut in its middle to the window's width.
    const auto question = shownStartingWith(&window, "Does ");
    EXPECT_TRUE(question.starts_with("Does <b>Ana</b> ")) << "the peer's name, literally: "
                                                                           << shownTexts(&window);
    EXPECT_TRUE(question.ends_with(emoji + " show this code?")) << question;
    EXPECT_NE(question.find("\u2026"), std::string::npos) << question;
    pumpUntil([] { return false; }, 300ms);
    screenshot("pairing-end-to-end-code");

    // The person at the computer presses Return on the real keyboard.
    window.activateWindow();
    window.raise();
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    xdotool({"key", "--window", std::to_string(window.winId()), "Return"});
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Waiting for the iPad to confirm…"); }));

    auto answered = session_->confirmPairing(true, asio::use_future);
    ASSERT_TRUE(pumpUntil([&] { return answered.wait_for(0s) == std::future_status::ready; }));
    auto event = nextTabletEvent();
    ASSERT_TRUE(event && event->is<ClientSessionEvent::Paired>()) << (event ? event->toString() : "none");
    event = nextTabletEvent();
    ASSERT_TRUE(event && event->is<ClientSessionEvent::Connected>()) << (event ? event->toString() : "none");

    ASSERT_TRUE(pumpUntil([&] { return !shownStartingWith(&window, "Paired with <b>Ana</b> ").empty(); }))
        << shownTexts(&window);
    pumpUntil([] { return false; }, 300ms);
    screenshot("pairing-end-to-end-paired");

    // The tablet trusts this host, and the host keeps the tablet, also in its files.
    const auto hostDevices = controller_->pairedDevices().get();
    ASSERT_EQ(hostDevices.size(), 1u);
    EXPECT_EQ(hostDevices[0].name, keptName);
    EXPECT_EQ(hostDevices[0].fingerprint, tabletIdentity.fingerprint());
    ASSERT_EQ(tabletTrust->all().size(), 1u);
    const auto stored = storedPairings();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].fingerprint, tabletIdentity.fingerprint());
    EXPECT_TRUE(pumpUntil([&] { return controller_->status()->get<HostController::Status::Connected>() != nullptr; }));

    // Return again is Done: the window closes and the pairing state with it.
    xdotool({"key", "--window", std::to_string(window.winId()), "Return"});
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_FALSE(controller_->pairing()->has_value());
}

namespace {

enum class Verdict {
    paired,    // both sides keep the pairing
    rejected,  // the code is turned down; the window stays, saying so
    closed,    // the window closes, which turns down a code still waiting
};

struct KeysAtTheCode {
    std::string label;
    /// Real key presses that move the keyboard focus before the deciding key.
    std::vector<std::string> moves;
    /// The button that then has the focus.
    std::string focused;
    /// The deciding key, pressed on the real keyboard.
    std::string key;
    Verdict verdict;
};

class KeysInTheWindow : public PairingEndToEnd, public testing::WithParamInterface<KeysAtTheCode> {};

std::string focusedButton() {
    auto* button = qobject_cast<QPushButton*>(QApplication::focusWidget());
    return button != nullptr ? button->text().toStdString() : std::string("(no button)");
}

/// Presses Tab on the real keyboard until the button named `name` has the focus; whether it has.
bool tabTo(const std::string& name) {
    for (int presses = 0; presses < 4 && focusedButton() != name; ++presses) {
        const auto before = focusedButton();
        xdotool({"key", "Tab"});
        pumpUntil([&] { return focusedButton() != before; }, std::chrono::seconds(3));
    }
    EXPECT_EQ(focusedButton(), name);
    return focusedButton() == name;
}

}  // namespace

// Return and Enter act on the button that has the focus: a user who tabbed to "Doesn't Match"
// and pressed Return has turned the code down, and nothing is paired. Escape is Doesn't Match;
// the window manager's close key closes the window, which rejects a code still waiting. Every
// key goes through the X server's own input path (XTEST) to whatever has the focus.
TEST_P(KeysInTheWindow, DecideTheCodeAsTheFocusedButtonSays) {
    const auto tabletIdentity = Tessalink::Testing::makeIdentity("Tablet");
    auto tabletTrust = *Tessalink::TrustStore::open(std::make_shared<Tessalink::InMemorySecretStore>());
    Pelmaris::PairingWindow window(*controller_);
    ASSERT_TRUE(pairFromATablet(window, tabletIdentity, tabletTrust));

    window.activateWindow();
    window.raise();
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    ASSERT_TRUE(pumpUntil([] { return focusedButton() == "Match"; })) << "the window opens with the focus on Match, not "
                                                                      << focusedButton();
    for (const auto& move : GetParam().moves) {
        const auto before = focusedButton();
        xdotool({"key", move});
        ASSERT_TRUE(pumpUntil([&] { return focusedButton() != before; })) << move << " moved no focus";
    }
    ASSERT_EQ(focusedButton(), GetParam().focused);
    screenshot("pairing-keys-" + GetParam().label);
    xdotool({"key", GetParam().key});
    pumpUntil([] { return false; }, std::chrono::milliseconds(300));
    screenshot("pairing-keys-" + GetParam().label + "-after");

    switch (GetParam().verdict) {
    case Verdict::paired: {
        ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Waiting for the iPad to confirm…"); })) << shownTexts(&window);
        session_->confirmPairing(true, asio::detached);
        auto event = nextTabletEvent();
        ASSERT_TRUE(event && event->is<ClientSessionEvent::Paired>()) << (event ? event->toString() : "none");
        ASSERT_TRUE(pumpUntil([&] { return !shownStartingWith(&window, "Paired with ").empty(); }))
            << shownTexts(&window);
        ASSERT_EQ(storedPairings().size(), 1u);
        EXPECT_EQ(tabletTrust->all().size(), 1u);
        window.close();
        return;
    }
    case Verdict::rejected:
        ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing cancelled."); })) << shownTexts(&window);
        EXPECT_TRUE(window.isVisible());
        break;
    case Verdict::closed:
        ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
        EXPECT_FALSE(controller_->pairing()->has_value());
        EXPECT_FALSE(controller_->pairingSecondsLeft().has_value()) << "the server takes no more pairings";
        break;
    }
    // The tablet's user accepts too late: the host has said no.
    session_->confirmPairing(true, asio::detached);
    auto event = nextTabletEvent();
    ASSERT_TRUE(event && event->is<ClientSessionEvent::Disconnected>()) << (event ? event->toString() : "none");
    session_.reset();

    EXPECT_TRUE(controller_->pairedDevices()->empty());
    EXPECT_TRUE(storedPairings().empty());
    EXPECT_TRUE(tabletTrust->all().empty());
    EXPECT_NE(controller_->status()->get<HostController::Status::Listening>(), nullptr) << controller_->statusText();
    window.close();
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeysInTheWindow,
    testing::Values(KeysAtTheCode{"return_on_match", {}, "Match", "Return", Verdict::paired},
                    KeysAtTheCode{"keypad_enter_on_match", {}, "Match", "KP_Enter", Verdict::paired},
                    KeysAtTheCode{"tab_return", {"Tab"}, "Doesn't Match", "Return", Verdict::rejected},
                    KeysAtTheCode{"tab_keypad_enter", {"Tab"}, "Doesn't Match", "KP_Enter", Verdict::rejected},
                    KeysAtTheCode{"tab_space", {"Tab"}, "Doesn't Match", "space", Verdict::rejected},
                    KeysAtTheCode{"tab_back_return", {"Tab", "shift+Tab"}, "Match", "Return", Verdict::paired},
                    KeysAtTheCode{"escape", {}, "Match", "Escape", Verdict::rejected},
                    KeysAtTheCode{"tab_escape", {"Tab"}, "Doesn't Match", "Escape", Verdict::rejected},
                    KeysAtTheCode{"window_manager_close", {}, "Match", "alt+F4", Verdict::closed}),
    Tessalink::Testing::NamedByLabel{});

// The window's waiting state: Return on a focused "Open Again" opens the server's pairing
// window again, Return on a focused "Cancel" closes the window.
TEST_F(PairingEndToEnd, ReturnOnAFocusedButtonOfTheWaitingWindowActs) {
    Pelmaris::PairingWindow window(*controller_);
    ASSERT_TRUE(pumpUntil([&] { return controller_->status()->get<HostController::Status::Listening>() != nullptr; }));
    window.setAttribute(Qt::WA_DeleteOnClose, false);
    window.show();
    ASSERT_TRUE(pumpUntil([&] { return window.isVisible() && controller_->pairingSecondsLeft().value_or(0) >= 1; }));
    // The server stops taking pairings while the window stays (as when its time runs out).
    controller_->closePairing();
    ASSERT_TRUE(pumpUntil([&] { return shows(&window, "Pairing window closed."); })) << shownTexts(&window);

    window.activateWindow();
    window.raise();
    ASSERT_TRUE(pumpUntil([&] { return window.isActiveWindow(); }));
    ASSERT_TRUE(tabTo("Open Again"));
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return controller_->pairingSecondsLeft().value_or(0) >= 1; }))
        << "the server's pairing window is open again";
    ASSERT_TRUE(pumpUntil([&] { return shownStartingWith(&window, "Pairing is open for ") != ""; }))
        << shownTexts(&window);

    ASSERT_TRUE(tabTo("Cancel"));
    xdotool({"key", "Return"});
    ASSERT_TRUE(pumpUntil([&] { return !window.isVisible(); }));
    EXPECT_FALSE(controller_->pairingSecondsLeft().has_value());
}
