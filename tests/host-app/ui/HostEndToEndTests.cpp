// The host put together as the application does, end to end on the one private X desktop of the
// UI tests: the host controller serves over TLS on loopback with its identity in a file secret
// store, captures the screen, fits the desktop through RandR, posts input through XTEST, shares
// Qt's clipboard and holds the screen saver off during a session. A real client session is the
// tablet: it pairs (the user confirming the code as the pairing window's Match does), streams
// and decodes, clicks and types into a window, shares text and a picture both ways and leaves.
// Afterwards no key or button is held, the desktop has its own shape back, the screen saver
// runs again and the host waits for the next tablet, which the paired one then is without
// pairing again. A tablet that drops off has its input let go at once and its desktop kept for
// its return; quitting during a session puts everything back before the event loop ends.
// What the server ends up with is read back by other clients of it (xrandr, xclip, a window
// of the test's own), never through the host.

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <xcb/damage.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/use_future.hpp>

#include "Tessalink/Client/ClientSession.hpp"
#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "Tessalink/Settings/SystemUniversalControlStore.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "Tessalink/Video/VideoDecoder.hpp"
#include "host-app/X11/RandrVirtualDisplays.hpp"
#include "host-app/X11/ScreenSaver.hpp"
#include "host-app/X11/XTestEventPoster.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "host-app/app/HostController.hpp"
#include "host-app/input/InputInjector.hpp"
#include "host-app/input/UniversalControlGuard.hpp"
#include "host-app/stream/StreamController.hpp"
#include "host-app/stream/StreamCoordinator.hpp"
#include "host-app/ui/QtMainScheduler.hpp"
#include "host-app/ui/QtPasteboard.hpp"
#include "host-app/ui/TrayMenu.hpp"
#include "tests/host-app/clipboard/ImageHeaders.hpp"
#include "tests/host-app/ui/Desktop.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RecordingWindow.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TestIdentity.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using namespace Pelmaris;
using namespace Pelmaris::Testing;
using Tessalink::ClientSession;
using Tessalink::ClientSessionEvent;
using Tessalink::Message;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::RecordingWindow;
using Tessalink::Testing::runOnDisplay;
using Tessalink::Testing::TempFolder;
using Status = HostController::Status;

namespace {

// A bound on every wait for a real event (encoding, the network, the X server), so that a broken
// test ends; no behaviour is held to it.
constexpr auto patience = std::chrono::milliseconds(60s);

const std::string& display() { return desktop().server->display(); }

// The tablet: a client session that pairs with the host, then decodes the stream.
class Tablet {
public:
    struct Picture {
        int width = 0;
        int height = 0;
    };

    /// Starts pairing with the host at `port`.
    Tablet(Tessalink::NetworkThread& network, std::uint16_t port, Tessalink::Hello hello)
        : network_(network),
          port_(port),
          hello_(std::move(hello)),
          identity_(Tessalink::Testing::makeIdentity(hello_.deviceName)),
          trust_(*Tessalink::TrustStore::open(std::make_shared<Tessalink::InMemorySecretStore>())) {
        open(ClientSession::Mode::pair);
    }

    /// Connects again as the paired tablet, with a new session; the old one must have ended.
    void reconnect() { open(ClientSession::Mode::connect); }

    /// A connection of the paired tablet that says hello and then only what the test sends;
    /// closing it sends no bye, as when the tablet's app dies.
    std::shared_ptr<Tessalink::MessageConnection> connectPlainly() {
        const auto host = trust_->all().at(0).fingerprint;
        Tessalink::TLSConfig tls(identity_, [host](const Tessalink::Fingerprint& peer) { return peer == host; });
        auto connection =
            Tessalink::MessageConnection::connect(network_, Tessalink::Endpoint::HostPort{"127.0.0.1", port_}, tls);
        EXPECT_TRUE(connection.has_value());
        (*connection)->start();
        (*connection)->send(Message(hello_));
        return *connection;
    }

    ClientSession& session() { return *session_; }

    /// The session's events so far. The test's thread.
    const std::vector<ClientSessionEvent>& events() {
        while (auto event = session_->events().tryNext()) {
            events_.push_back(std::move(*event));
        }
        return events_;
    }

    /// The messages of type `T` received so far. The test's thread.
    template <typename T>
    std::vector<T> messages() {
        std::vector<T> found;
        for (const auto& event : events()) {
            if (const auto* message = event.get<ClientSessionEvent::Message>()) {
                if (const auto* payload = message->message.get<T>()) {
                    found.push_back(*payload);
                }
            }
        }
        return found;
    }

    template <typename T>
    const T* event() {
        for (const auto& event : events()) {
            if (const auto* found = event.get<T>()) {
                return found;
            }
        }
        return nullptr;
    }

    /// The last picture decoded; absent before the first. Any thread.
    std::optional<Picture> picture() {
        std::lock_guard lock(screen_->mutex);
        return screen_->latest;
    }

    /// How many pictures were decoded so far. Any thread.
    std::uint64_t pictures() {
        std::lock_guard lock(screen_->mutex);
        return screen_->decoded;
    }

private:
    struct Screen {
        std::mutex mutex;
        std::optional<Picture> latest;
        std::uint64_t decoded = 0;
        std::weak_ptr<ClientSession> session;
        Tessalink::VideoDecoder decoder{1.0, 4, Tessalink::systemTime(), [this](Tessalink::VideoDecoder::Output output) {
            if (const auto* image = std::get_if<Tessalink::VideoDecoder::Image>(&output)) {
                std::lock_guard lock(mutex);
                latest = Picture{image->buffer.width, image->buffer.height};
                ++decoded;
            } else if (auto live = session.lock()) {
                // As a tablet does: a decoder that lost its way asks for a keyframe.
                live->send(Message(Tessalink::RequestKeyframe{}));
            }
        }};
    };

    void open(ClientSession::Mode mode) {
        screen_ = std::make_shared<Screen>();
        events_.clear();
        ClientSession::Options options;
        options.mode = mode;
        options.hello = hello_;
        options.hostLabel = "Desk";
        // The session's strand feeds the decoder; both live as long as the session does.
        options.videoSink = [screen = screen_](const Message& message) {
            if (const auto* config = message.get<Tessalink::VideoConfig>()) {
                screen->decoder.configure(*config);
            } else if (const auto* frame = message.get<Tessalink::VideoFrame>()) {
                screen->decoder.decode(*frame);
            }
        };
        auto session = ClientSession::create(network_, Tessalink::Endpoint::hostPort("127.0.0.1", port_), identity_,
                                             trust_, std::move(options));
        ASSERT_TRUE(session.has_value());
        session_ = *session;
        screen_->session = session_;
        session_->start();
    }

    Tessalink::NetworkThread& network_;
    const std::uint16_t port_;
    const Tessalink::Hello hello_;
    const Tessalink::DeviceIdentity identity_;
    const std::shared_ptr<Tessalink::TrustStore> trust_;
    std::shared_ptr<Screen> screen_;
    std::shared_ptr<ClientSession> session_;
    std::vector<ClientSessionEvent> events_;
};

// The screen saver as another client of the server sees it.
class ScreenSaverWatch {
public:
    ScreenSaverWatch() : connection_(xcb_connect(display().c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~ScreenSaverWatch() { xcb_disconnect(connection_); }
    ScreenSaverWatch(const ScreenSaverWatch&) = delete;
    ScreenSaverWatch& operator=(const ScreenSaverWatch&) = delete;

    /// Blanks the screen now, as the server's idle timer would.
    void blank() {
        xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_ACTIVE);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    /// The server's idle timer blanks the screen after `seconds` without input.
    void blankAfter(std::int16_t seconds) {
        xcb_set_screen_saver(connection_, seconds, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT);
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    bool blanked() {
        auto* reply = xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root_), nullptr);
        const bool on = reply != nullptr && reply->state == XCB_SCREENSAVER_STATE_ON;
        std::free(reply);
        return on;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
};

// Whether anything on the screen was drawn: DAMAGE on the root window, as the capturer sees it.
class DamageWatch {
public:
    DamageWatch() : connection_(xcb_connect(display().c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
        std::free(xcb_damage_query_version_reply(connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
        notify_ = xcb_get_extension_data(connection_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
        damage_ = xcb_generate_id(connection_);
        xcb_damage_create(connection_, damage_, root_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        clear();
    }
    ~DamageWatch() { xcb_disconnect(connection_); }
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    /// Forgets what was drawn so far.
    void clear() {
        xcb_damage_subtract(connection_, damage_, XCB_NONE, XCB_NONE);
        damaged();
        damaged_ = false;
    }
    /// Whether anything was drawn since the last `clear`: every drawing the server has done by
    /// now counts, as the round trip orders it.
    bool damaged() {
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        while (auto* event = xcb_poll_for_event(connection_)) {
            damaged_ = damaged_ || (event->response_type & 0x7f) == notify_;
            std::free(event);
        }
        return damaged_;
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t notify_ = 0;
    bool damaged_ = false;
};

// The server's screens, outputs and modes as xrandr prints them.
std::string xrandr() {
    auto out = runOnDisplay(display(), {"xrandr"});
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? *out : "";
}

std::string screenSizeLine(int width, int height) {
    return "current " + std::to_string(width) + " x " + std::to_string(height) + ",";
}

// The screen's size in pixels and millimetres, as a new client (xdpyinfo) is told it.
struct ScreenSize {
    int width = 0;
    int height = 0;
    int mmWidth = 0;
    int mmHeight = 0;
    bool operator==(const ScreenSize&) const = default;
};

ScreenSize screenSize() {
    xcb_connection_t* connection = xcb_connect(display().c_str(), nullptr);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const ScreenSize size{screen->width_in_pixels, screen->height_in_pixels, screen->width_in_millimeters,
                          screen->height_in_millimeters};
    xcb_disconnect(connection);
    return size;
}

std::string describe(const ScreenSize& size) {
    return std::to_string(size.width) + "x" + std::to_string(size.height) + " px, " + std::to_string(size.mmWidth) +
           "x" + std::to_string(size.mmHeight) + " mm";
}

// Runs xrandr with `arguments` on the desktop; fails the test if it fails.
void xrandrDoes(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xrandr");
    auto done = runOnDisplay(display(), arguments);
    ASSERT_TRUE(done.has_value()) << done.error();
}

// Puts the desktop's outputs back as they were: DUMMY0 alone at its mode, the screen at `size`.
void restoreOutputs(const ScreenSize& size) {
    xrandrDoes({"--output", "DUMMY1", "--off", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--fb",
                std::to_string(size.width) + "x" + std::to_string(size.height), "--fbmm",
                std::to_string(size.mmWidth) + "x" + std::to_string(size.mmHeight)});
    runOnDisplay(display(), {"xrandr", "--delmode", "DUMMY1", "1280x720"});
}

bool anyKeyDown(const std::array<std::uint8_t, 32>& keys) {
    return std::any_of(keys.begin(), keys.end(), [](std::uint8_t b) { return b != 0; });
}

constexpr std::uint16_t buttonMasks =
    XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 | XCB_BUTTON_MASK_5;

std::size_t count(const RecordingWindow::Events& events, std::uint8_t type, std::uint8_t detail) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [&](const auto& e) {
        return e.type == type && e.detail == detail;
    }));
}

class HostEndToEnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(desktop().error.empty()) << desktop().error;
        main = std::make_unique<QtMainScheduler>(mainContext.get());
        defaults = Tessalink::UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder / "config", storage);
        auto randr = RandrVirtualDisplays::open(display(), *main, defaults);
        ASSERT_TRUE(randr) << randr.error();
        virtualDisplays = *randr;
        auto poster = XTestEventPoster::connect(display());
        ASSERT_TRUE(poster) << poster.error();
        const auto mainDisplay = (*poster)->mainDisplay();
        injector = std::make_shared<InputInjector>(std::shared_ptr<XTestEventPoster>(std::move(*poster)),
                                                   InputInjector::Options{.mainDisplay = mainDisplay});
        screens = std::make_shared<XcbScreenCapture>(display());

        HostController::Environment env{.main = *main, .network = network};
        env.arguments = {"pelmaris-host"};
        env.hostName = "Desk";
        env.openSecretStore = [secrets = folder / "secrets"]()
            -> std::expected<std::shared_ptr<Tessalink::SecretStore>, Tessalink::SecurityError> {
            return Tessalink::FileSecretStore::open(secrets);
        };
        env.defaults = defaults;
        env.universalControlStore = std::make_shared<Tessalink::SystemUniversalControlStore>(
            Tessalink::UserDefaults::open(std::string(Tessalink::SystemUniversalControlStore::universalControlDomain),
                                          folder / "config", storage),
            defaults);
        env.pasteboard = std::make_shared<QtPasteboard>();
        env.power = std::make_shared<ScreenSaver>(display());
        env.injector = injector;
        env.virtualDisplays = virtualDisplays;
        env.screens = screens;
        env.screenRecordingGranted = [screens = screens] { return screens->displays().has_value(); };
        env.accessibilityGranted = [] { return true; };
        env.printLine = [](std::string_view) {};
        env.exit = [](int) {};
        env.moviesFolder = folder.path();
        env.listenerOptions = {0, false, true};
        controller = HostController::create(std::move(env));
        virtualDisplays->setScreenChangeHandler([this] {
            if (controller) {
                controller->streams().displayParametersChanged();
            }
        });
        virtualDisplays->setScreensWakeHandler([this] {
            if (controller) {
                controller->streams().screensDidWake();
            }
        });
    }

    void TearDown() override {
        // A stream start or stop still under way finishes first; then the host goes, then what
        // it was built on, and what its end posted runs while that still stands.
        if (controller) {
            streamSettled();
        }
        controller.reset();
        // A stream stops on its own threads and hands its last work back to this one; the host
        // is gone only once that work has run and no capture or encoder thread is left, and a
        // thread that outlives the test would run on into the program's exit.
        EXPECT_TRUE(pumpUntil([] { return threadsNamed("capture") == 0 && threadsNamed("encoder") == 0; }, patience))
            << threadsNamed("capture") << " capture and " << threadsNamed("encoder") << " encoder threads left";
        // Then what the host was built on, while the network still stands; what they leave on
        // the main thread goes with its context.
        virtualDisplays.reset();
        injector.reset();
        screens.reset();
        QCoreApplication::processEvents();
        mainContext.reset();
    }

    static bool waitFor(const std::function<bool()>& condition) { return pumpUntil(condition, patience); }

    /// Waits until every stream start, stop and restart asked for so far has run to its end.
    void streamSettled() {
        auto settled = std::make_shared<bool>(false);
        controller->streams().stream()->enqueue([settled](TaskChain::Done done) {
            *settled = true;
            done();
        });
        EXPECT_TRUE(waitFor([&] { return *settled; })) << "the stream's starts and stops did not finish";
    }

    /// A tablet paired through the pairing window (the host's user confirming the code, as the
    /// pairing window's Match does) and in session.
    std::unique_ptr<Tablet> pairTablet() {
        EXPECT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }))
            << controller->statusText();
        controller->openPairing();
        auto tablet = std::make_unique<Tablet>(network, controller->port(),
                                               Tessalink::Hello{Tessalink::protocolVersion, "Tablet", 640, 480, 2});
        EXPECT_TRUE(waitFor([&] {
            return tablet->event<ClientSessionEvent::PairingCode>() != nullptr && controller->pairing()->has_value() &&
                   std::holds_alternative<Pairing::Confirm>(**controller->pairing());
        }));
        if (const auto* code = tablet->event<ClientSessionEvent::PairingCode>();
            code != nullptr && controller->pairing()->has_value()) {
            EXPECT_EQ(std::get<Pairing::Confirm>(**controller->pairing()).code, code->code);
        }
        controller->confirm(true);
        tablet->session().confirmPairing(true, asio::use_future).get();
        EXPECT_TRUE(waitFor([&] {
            return tablet->event<ClientSessionEvent::Connected>() != nullptr &&
                   controller->status()->get<Status::Connected>() != nullptr;
        })) << controller->statusText();
        return tablet;
    }

    /// The desktop fit the tablet asks for.
    static constexpr Tessalink::DesktopFit fit{1280, 960, Tessalink::DesktopSize::standard};

    /// The desktop's size in pixels once fitted.
    static Tablet::Picture fittedSize() {
        const Tessalink::DesktopGeometry shape(fit);
        return {static_cast<int>(shape.pixelWidth()), static_cast<int>(shape.pixelHeight())};
    }

    /// A request to stream the first display the tablet was told of, fitted; absent when the
    /// tablet was told of none.
    static std::optional<Tessalink::StreamRequest> fittedRequest(Tablet& tablet) {
        if (!waitFor([&] { return !tablet.messages<Tessalink::DisplayList>().empty(); })) {
            return std::nullopt;
        }
        const auto displays = tablet.messages<Tessalink::DisplayList>().front().displays;
        if (displays.empty()) {
            return std::nullopt;
        }
        Tessalink::StreamRequest request;
        request.displayID = displays.front().id;
        request.maxBitrate = 8'000'000;
        request.codec = Tessalink::VideoCodec::h264;
        request.fit = fit;
        return request;
    }

    /// Asks for a stream of the main display with the desktop fitted to the tablet's shape and
    /// waits for its first picture; the fitted size in pixels, absent when none came.
    std::optional<Tablet::Picture> streamFitted(Tablet& tablet) {
        const auto request = fittedRequest(tablet);
        if (!request) {
            ADD_FAILURE() << "no display to stream";
            return std::nullopt;
        }
        const auto fitted = fittedSize();
        tablet.session().send(Message(Tessalink::StartStream{*request}));
        if (!waitFor([&] {
                const auto picture = tablet.picture();
                return picture && picture->width == fitted.width && picture->height == fitted.height;
            })) {
            ADD_FAILURE() << "no picture of the fitted desktop; the fit: "
                          << controller->streams().fitStatus()->value_or("none");
            return std::nullopt;
        }
        return fitted;
    }

    /// Presses the left button in the middle of the screen and the A key, and leaves both down.
    template <typename Connection>
    void holdAKeyAndAButton(Connection& connection, RecordingWindow& window) {
        window.clear();
        for (const auto& message : {Message(Tessalink::PointerEvent{0.5, 0.5}),
                                    Message(Tessalink::ButtonEvent{Tessalink::MouseButton::left, true, 1}),
                                    Message(Tessalink::KeyEvent{4, true, {}})}) {
            connection.send(message);
        }
        ASSERT_TRUE(window.waitUntil([&](const RecordingWindow::Events& events) {
            return count(events, XCB_BUTTON_PRESS, 1) == 1 && count(events, XCB_KEY_PRESS, keyA) >= 1;
        }, patience));
        ASSERT_TRUE(anyKeyDown(window.keysDown()));
    }

    static constexpr std::uint8_t keyA = KEY_A + 8;

    TempFolder folder;
    std::shared_ptr<Tessalink::SerialQueue> storage = std::make_shared<Tessalink::SerialQueue>("storage");
    // The main scheduler's own context: deleting it drops the work and timers the host left on
    // the main thread (a listener restart, a grace period), which would otherwise run in a later
    // test and release pieces of connections after their network thread is gone.
    std::unique_ptr<QObject> mainContext = std::make_unique<QObject>();
    std::unique_ptr<QtMainScheduler> main;
    Tessalink::NetworkThread network;
    std::shared_ptr<Tessalink::UserDefaults> defaults;
    std::shared_ptr<RandrVirtualDisplays> virtualDisplays;
    std::shared_ptr<InputInjector> injector;
    std::shared_ptr<XcbScreenCapture> screens;
    std::shared_ptr<HostController> controller;
};

}  // namespace

TEST_F(HostEndToEnd, ATabletPairsStreamsControlsSharesTheClipboardAndLeavesTheDesktopAsItWas) {
    LogCapture log;
    const std::string desktopBefore = xrandr();
    ScreenSaverWatch screenSaver;
    screenSaver.blank();
    ASSERT_TRUE(screenSaver.blanked());

    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    EXPECT_EQ(controller->statusText(), "Being controlled by Tablet");
    EXPECT_EQ(*controller->pairing(), PairingState{Pairing::Paired{"Tablet"}});
    ASSERT_EQ(controller->pairedDevices()->size(), 1u);
    EXPECT_EQ(controller->pairedDevices()->at(0).name, "Tablet");
    // The session woke the screen before any input was posted.
    EXPECT_FALSE(screenSaver.blanked());

    const auto fitted = streamFitted(*tablet);
    ASSERT_TRUE(fitted);
    EXPECT_NE(xrandr().find(screenSizeLine(fitted->width, fitted->height)), std::string::npos) << xrandr();

    // A click and a key land in a window on the fitted desktop.
    auto window = RecordingWindow::open(display());
    ASSERT_TRUE(window) << window.error();
    for (const auto& message : {Message(Tessalink::PointerEvent{0.25, 0.5}),
                                Message(Tessalink::ButtonEvent{Tessalink::MouseButton::left, true, 1}),
                                Message(Tessalink::ButtonEvent{Tessalink::MouseButton::left, false, 1}),
                                Message(Tessalink::KeyEvent{4, true, {}}), Message(Tessalink::KeyEvent{4, false, {}})}) {
        tablet->session().send(message);
    }
    ASSERT_TRUE((*window)->waitUntil([&](const RecordingWindow::Events& events) {
        return count(events, XCB_BUTTON_RELEASE, 1) == 1 && count(events, XCB_KEY_RELEASE, keyA) >= 1;
    }, patience));
    const auto& events = (*window)->events();
    const auto press = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.type == XCB_BUTTON_PRESS; });
    ASSERT_NE(press, events.end());
    EXPECT_EQ(press->detail, 1);
    EXPECT_EQ(press->rootX, fitted->width / 4);
    EXPECT_EQ(press->rootY, fitted->height / 2);
    EXPECT_EQ(count(events, XCB_KEY_PRESS, keyA), 1u);

    // Typed text comes on spare keys lent the characters' symbols for the session.
    const auto keyboardBefore = (*window)->keyboardMapping();
    (*window)->clear();
    tablet->session().send(Message(Tessalink::Text{"é✓"}));
    // A borrowed key carries two characters, the second with Shift: the Shift key's own presses
    // are left out.
    const auto isShift = [&](std::uint8_t code) {
        const auto sym = (*window)->keysym(code);
        return sym == 0xFFE1 || sym == 0xFFE2;
    };
    ASSERT_TRUE((*window)->waitUntil([&](const RecordingWindow::Events& typed) {
        return std::count_if(typed.begin(), typed.end(),
                             [&](const auto& e) { return e.type == XCB_KEY_RELEASE && !isShift(e.detail); }) >= 2;
    }, patience));
    std::vector<std::uint32_t> typedSymbols;
    for (const auto& e : (*window)->events()) {
        if (e.type == XCB_KEY_PRESS && !isShift(e.detail)) {
            typedSymbols.push_back((*window)->keysym(e.detail, (e.state & XCB_MOD_MASK_SHIFT) != 0));
        }
    }
    // é, then ✓ as its Unicode keysym (U+2713), which every reader turns back into ✓.
    EXPECT_EQ(typedSymbols, (std::vector<std::uint32_t>{0x00E9, 0x01002713}));

    // The desktop's copies reach the tablet: text, then a picture, unchanged.
    xclipCopy("UTF8_STRING", bytesOf("copied on the desktop ✓"));
    ASSERT_TRUE(waitFor([&] { return !tablet->messages<Tessalink::Clipboard>().empty(); }));
    EXPECT_EQ(tablet->messages<Tessalink::Clipboard>().front().text, "copied on the desktop ✓");
    const auto desktopPicture = pngOf(20, 10, Qt::blue);
    xclipCopy("image/png", desktopPicture);
    ASSERT_TRUE(waitFor([&] { return !tablet->messages<Tessalink::ClipboardImage>().empty(); }));
    EXPECT_EQ(tablet->messages<Tessalink::ClipboardImage>().front().image, desktopPicture);

    // The tablet's copies land on the desktop's clipboard, where another program pastes them.
    auto updates = [&] { return log.count("Clipboard updated from iPad"); };
    tablet->session().send(Message(Tessalink::Clipboard{"copied on the tablet ✓"}));
    ASSERT_TRUE(waitFor([&] { return updates() == 1; }));
    EXPECT_EQ(xclipPaste("UTF8_STRING"), "copied on the tablet ✓");
    tablet->session().send(Message(Tessalink::ClipboardImage{pngOf(40, 30, Qt::red)}));
    ASSERT_TRUE(waitFor([&] { return updates() == 2; }));
    const auto pasted = xclipPaste("image/png");
    QImage image;
    ASSERT_TRUE(image.loadFromData(QByteArray(pasted.data(), static_cast<qsizetype>(pasted.size())), "PNG"));
    EXPECT_EQ(image.size(), QSize(40, 30));
    EXPECT_EQ(image.pixelColor(5, 5), QColor(Qt::red));
    // Neither came back to the tablet as a copy of the desktop's.
    EXPECT_EQ(tablet->messages<Tessalink::Clipboard>().size(), 1u);
    EXPECT_EQ(tablet->messages<Tessalink::ClipboardImage>().size(), 1u);

    // The tablet leaves with a key and a button still down.
    holdAKeyAndAButton(tablet->session(), **window);
    ASSERT_FALSE(HasFailure());
    screenSaver.blankAfter(1);
    tablet->session().close();
    ASSERT_TRUE(waitFor([&] { return tablet->event<ClientSessionEvent::Disconnected>() != nullptr; }));

    // Everything is let go and put back, and the host waits for the next tablet.
    EXPECT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }))
        << controller->statusText();
    EXPECT_EQ(controller->statusText(), "Waiting for iPad (port " + std::to_string(controller->port()) + ")");
    EXPECT_TRUE(waitFor([&] {
        return !anyKeyDown((*window)->keysDown()) && ((*window)->pointer().mask & buttonMasks) == 0;
    })) << "still held: pointer mask " << (*window)->pointer().mask;
    EXPECT_TRUE(waitFor([&] { return (*window)->keyboardMapping() == keyboardBefore; })) << "the spare keys were kept";
    EXPECT_TRUE(waitFor([&] { return xrandr() == desktopBefore; })) << xrandr() << "\nwas\n" << desktopBefore;
    EXPECT_EQ(controller->streams().fitStatus().get(), std::nullopt);
    EXPECT_EQ(controller->rtt().get(), std::nullopt);
    // The screen saver runs again: the server's own idle timer blanks the screen.
    EXPECT_TRUE(waitFor([&] { return screenSaver.blanked(); }));

    // The pairing was kept: the tablet comes back without pairing again.
    tablet->reconnect();
    EXPECT_TRUE(waitFor([&] {
        return tablet->event<ClientSessionEvent::Connected>() != nullptr &&
               controller->status()->get<Status::Connected>() != nullptr;
    })) << controller->statusText();
}

// Quitting during a session: the held input is let go before the termination handler returns;
// the desktop comes back once capture has stopped reading it, and only then is the quit done.
TEST_F(HostEndToEnd, QuittingDuringASessionReleasesInputAndRestoresTheDesktopBeforeTheQuitEnds) {
    const std::string desktopBefore = xrandr();
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(streamFitted(*tablet));
    ASSERT_NE(xrandr(), desktopBefore);
    EXPECT_TRUE(controller->universalControl().isPaused().get());
    auto window = RecordingWindow::open(display());
    ASSERT_TRUE(window) << window.error();
    holdAKeyAndAButton(tablet->session(), **window);
    ASSERT_FALSE(HasFailure());

    bool quit = false;
    controller->prepareForTermination([&quit] { quit = true; });

    // The server had applied the releases before it returned, so this other client sees them.
    EXPECT_FALSE(anyKeyDown((*window)->keysDown()));
    EXPECT_EQ((*window)->pointer().mask & buttonMasks, 0);
    ASSERT_TRUE(waitFor([&] { return quit; }));
    EXPECT_EQ(xrandr(), desktopBefore);
    EXPECT_FALSE(controller->universalControl().isPaused().get());
}

// The tablet's app dies mid-session (its connection closes without a bye): held input is let go
// at once, but the desktop keeps the tablet's shape for a while in case it comes back, and when
// it does, it streams the fitted desktop again.
TEST_F(HostEndToEnd, ATabletThatDropsOffGetsItsInputReleasedAtOnceAndItsDesktopKeptForItsReturn) {
    const std::string desktopBefore = xrandr();
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    const auto request = fittedRequest(*tablet);
    ASSERT_TRUE(request);
    tablet->session().close();
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }));

    auto plain = tablet->connectPlainly();
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Connected>() != nullptr; }));
    plain->send(Message(Tessalink::StartStream{*request}));
    const auto fitted = fittedSize();
    ASSERT_TRUE(waitFor([&] { return xrandr().find(screenSizeLine(fitted.width, fitted.height)) != std::string::npos; }))
        << xrandr();
    auto window = RecordingWindow::open(display());
    ASSERT_TRUE(window) << window.error();
    holdAKeyAndAButton(*plain, **window);
    ASSERT_FALSE(HasFailure());

    plain->close(std::nullopt, Tessalink::CloseReason::local());
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }));
    EXPECT_TRUE(waitFor([&] {
        return !anyKeyDown((*window)->keysDown()) && ((*window)->pointer().mask & buttonMasks) == 0;
    })) << "still held: pointer mask " << (*window)->pointer().mask;
    EXPECT_NE(xrandr().find(screenSizeLine(fitted.width, fitted.height)), std::string::npos) << xrandr();
    EXPECT_TRUE(controller->universalControl().isPaused().get());
    // What the tablet gets next is the stream it asks for after it came back.
    streamSettled();

    tablet->reconnect();
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Connected>() != nullptr; }));
    EXPECT_TRUE(streamFitted(*tablet));
    tablet->session().close();
    EXPECT_TRUE(waitFor([&] { return xrandr() == desktopBefore; })) << xrandr() << "\nwas\n" << desktopBefore;
}

// The tray during a real session: round trips arrive once a second, yet a static screen is not
// redrawn for them (a redraw would be a video frame for the tablet); a real click opens the menu,
// which stays open for five seconds of round trips with its RTT line following them, and its
// Disconnect ends the session.
TEST_F(HostEndToEnd, TheTrayMenuStaysOpenThroughRoundTripsAndItsDisconnectEndsTheSession) {
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(streamFitted(*tablet));

    std::vector<std::pair<MenuAction, std::string>> chosen;
    TrayMenu tray(
        [this] {
            MenuState state;
            state.hostName = controller->hostName();
            state.statusText = controller->statusText();
            if (const auto* connected = controller->status()->get<Status::Connected>()) {
                state.status = MenuState::Status::connected;
                state.connectedDeviceName = connected->device;
            } else {
                state.status = MenuState::Status::listening;
            }
            if (const auto& rtt = controller->rtt().get()) {
                state.rttMilliseconds = std::chrono::duration<double, std::milli>(*rtt).count();
            }
            state.fitStatus = controller->streams().fitStatus().get();
            return state;
        },
        [this](MenuAction action, const std::string&) {
            if (action == MenuAction::disconnect) {
                controller->disconnect();
            }
        });
    int roundTrips = 0;
    const auto rttToken = controller->rtt().observe([&](const auto&) {
        ++roundTrips;
        tray.refresh();
    });
    const auto statusToken = controller->status().observe([&](const auto&) { tray.refresh(); });
    ASSERT_TRUE(waitFor([&] { return tray.icon()->geometry().width() > 0; })) << "the icon never reached the tray";

    // Once the tray has settled in, two round trips in a row draw nothing on the screen.
    DamageWatch damage;
    bool quiet = false;
    for (int attempt = 0; attempt < 10 && !quiet; ++attempt) {
        damage.clear();
        const int seen = roundTrips;
        ASSERT_TRUE(waitFor([&] { return roundTrips >= seen + 2; })) << "no round trips arrive";
        quiet = !damage.damaged();
    }
    EXPECT_TRUE(quiet) << "the screen is redrawn at every round trip";

    ASSERT_TRUE(openByClick(tray.icon(), tray.menu())) << "a click on the icon must open the menu";
    const int openedAt = roundTrips;
    pumpUntil([] { return false; }, 5s);
    ASSERT_TRUE(tray.menu()->isVisible()) << "the menu closed by itself during the session";
    EXPECT_GE(roundTrips, openedAt + 3) << "round trips kept arriving while it was open";
    const auto rttLine = "RTT: " + formatRoundTrip(std::chrono::duration<double, std::milli>(*controller->rtt().get()).count());
    QAction* disconnect = nullptr;
    bool rttShown = false;
    for (auto* action : tray.menu()->actions()) {
        rttShown = rttShown || (action->isVisible() && action->text().toStdString() == rttLine);
        if (action->isVisible() && action->text().toStdString() == "Disconnect Tablet") {
            disconnect = action;
        }
    }
    EXPECT_TRUE(rttShown) << "the open menu shows the latest round trip, " << rttLine;
    screenshot("tray-menu-during-session");
    ASSERT_NE(disconnect, nullptr);
    clickItem(tray.menu(), disconnect);
    EXPECT_TRUE(waitFor([&] { return tablet->event<ClientSessionEvent::Disconnected>() != nullptr; }));
    EXPECT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }))
        << controller->statusText();
    controller->rtt().removeObserver(rttToken);
    controller->status().removeObserver(statusToken);
}

// The only output is switched off during a stream, fitted or not: the stream waits as a session
// that starts without a display does (the no-display status and an empty list), streams no
// display 0 and keeps the session; when the output comes back, the stream comes back on it.
TEST_F(HostEndToEnd, TheLastOutputSwitchedOffDuringAStreamWaitsAndTheStreamComesBackWithIt) {
    LogCapture log;
    const std::string desktopBefore = xrandr();
    const auto sizeBefore = screenSize();
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    auto request = fittedRequest(*tablet);
    ASSERT_TRUE(request);
    const auto noDisplay = [&] {
        const auto statuses = tablet->messages<Tessalink::HostStatus>();
        return !statuses.empty() && statuses.back().contains(Tessalink::HostStatus::noDisplay);
    };
    for (const bool fitted : {false, true}) {
        SCOPED_TRACE(fitted ? "fitted" : "unfitted");
        if (!fitted) {
            request->fit.reset();
        } else {
            request->fit = fit;
        }
        const auto shown = tablet->pictures();
        tablet->session().send(Message(Tessalink::StartStream{*request}));
        ASSERT_TRUE(waitFor([&] { return tablet->pictures() > shown; }));
        if (fitted) {
            const auto shape = fittedSize();
            ASSERT_TRUE(waitFor([&] {
                const auto picture = tablet->picture();
                return picture && picture->width == shape.width && picture->height == shape.height;
            }));
        }
        const auto lists = tablet->messages<Tessalink::DisplayList>().size();
        xrandrDoes({"--output", "DUMMY0", "--off"});
        ASSERT_FALSE(HasFatalFailure());
        // As at a session's start: retries for ten seconds, then the status and an empty list.
        ASSERT_TRUE(waitFor([&] { return noDisplay(); }));
        const auto listed = tablet->messages<Tessalink::DisplayList>();
        ASSERT_GT(listed.size(), lists);
        EXPECT_TRUE(listed.back().displays.empty());
        EXPECT_NE(controller->status()->get<Status::Connected>(), nullptr) << controller->statusText();

        const auto waiting = tablet->pictures();
        xrandrDoes({"--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--fb", "1920x1080", "--fbmm",
                    std::to_string(sizeBefore.mmWidth) + "x" + std::to_string(sizeBefore.mmHeight)});
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitFor([&] {
            const auto again = tablet->messages<Tessalink::DisplayList>();
            return !noDisplay() && !again.empty() && again.back().displays.size() == 1 &&
                   tablet->pictures() > waiting;
        })) << "the stream did not come back with the output";
        EXPECT_EQ(tablet->messages<Tessalink::DisplayList>().back().displays.front().id, request->displayID);
        EXPECT_EQ(tablet->event<ClientSessionEvent::Disconnected>(), nullptr);
        EXPECT_NE(controller->status()->get<Status::Connected>(), nullptr) << controller->statusText();
    }
    EXPECT_FALSE(log.containsFragment("Streaming display 0 ")) << "display 0 was streamed";
    EXPECT_FALSE(log.containsFragment("Couldn't start stream")) << "a start failed";
    EXPECT_FALSE(log.containsFragment("Session ended")) << "the session ended";
    tablet->session().close();
    EXPECT_TRUE(waitFor([&] { return xrandr() == desktopBefore; })) << xrandr() << "\nwas\n" << desktopBefore;
    EXPECT_EQ(screenSize(), sizeBefore) << describe(screenSize());
}

// Two outputs; the fitted one is switched off mid-session and the stream goes on with the other.
// After the session the screen has its own physical density back (xdpyinfo's millimetres for its
// pixels), not the tablet's, and the next session's fit starts from that.
TEST_F(HostEndToEnd, TheFittedOutputSwitchedOffMidSessionLeavesTheScreensOwnDensityAfterTheSession) {
    const auto original = screenSize();
    xrandrDoes({"--addmode", "DUMMY1", "1280x720"});
    xrandrDoes({"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
    ASSERT_FALSE(HasFatalFailure());
    const auto before = screenSize();
    const auto density = [&before](const ScreenSize& size) {
        return ScreenSize{size.width, size.height,
                          static_cast<int>(std::lround(static_cast<double>(size.width) * before.mmWidth / before.width)),
                          static_cast<int>(std::lround(static_cast<double>(size.height) * before.mmHeight / before.height))};
    };
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(streamFitted(*tablet));
    const auto fitted = screenSize();
    ASSERT_NE(fitted.mmWidth, density(fitted).mmWidth) << "the fit kept the screen's density: " << describe(fitted);

    const auto shown = tablet->pictures();
    xrandrDoes({"--output", "DUMMY0", "--off"});
    ASSERT_FALSE(HasFatalFailure());
    // The stream goes on with the other output.
    ASSERT_TRUE(waitFor([&] { return tablet->pictures() > shown; }));
    streamSettled();
    tablet->session().close();
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }));
    ASSERT_TRUE(waitFor([&] { return !controller->streams().fitStatus().get(); }));
    streamSettled();
    const auto after = screenSize();
    EXPECT_EQ(after, density(after)) << describe(after) << ", before the session " << describe(before);
    restoreOutputs(original);
}

// A session's start sends the display list once: the screen saver reset the host makes itself
// as the session starts is no wake of the screens. A display change afterwards sends it again.
TEST_F(HostEndToEnd, ASessionStartSendsTheDisplayListOnce) {
    const auto before = screenSize();
    auto tablet = pairTablet();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitFor([&] { return !tablet->messages<Tessalink::DisplayList>().empty(); }));
    // The server tells its watchers of the change after everything before it, a wake of the
    // screens included, and the host answers a change only once it has settled: the list that
    // answers it comes after any list a wake sent.
    xrandrDoes({"--addmode", "DUMMY1", "1280x720"});
    xrandrDoes({"--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitFor([&] {
        const auto lists = tablet->messages<Tessalink::DisplayList>();
        return lists.back().displays.size() == 2;
    }));
    const auto lists = tablet->messages<Tessalink::DisplayList>();
    EXPECT_EQ(lists.size(), 2u) << "display lists before the change: " << lists.size() - 1;
    tablet->session().close();
    ASSERT_TRUE(waitFor([&] { return controller->status()->get<Status::Listening>() != nullptr; }));
    restoreOutputs(before);
}
