// The display's power on a real X server: the activity declaration wakes a blanked screen, a
// held assertion keeps the server's own idle timer from blanking it, and releasing it (or the
// process ending) lets the timer blank it again. The waits are on the server's own idle time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include "host-app/X11/ScreenSaver.hpp"
#include "host-app/power/SleepAssertion.hpp"
#include "tests/support/XServer.hpp"

using namespace Pelmaris;
using Tessalink::Testing::runOnDisplay;
using Tessalink::Testing::XServer;

namespace {

// The screen saver's state as another client of the same server sees it.
class Observer {
public:
    explicit Observer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~Observer() { xcb_disconnect(connection_); }

    bool blanked() { return info().first; }
    /// Milliseconds since the last user input, as the server counts them.
    std::uint32_t idleMs() { return info().second; }
    void activate() {
        xcb_force_screen_saver(connection_, XCB_SCREEN_SAVER_ACTIVE);
        xcb_aux_sync();
    }

private:
    std::pair<bool, std::uint32_t> info() {
        auto* reply = xcb_screensaver_query_info_reply(connection_, xcb_screensaver_query_info(connection_, root_), nullptr);
        std::pair<bool, std::uint32_t> result{reply && reply->state == XCB_SCREENSAVER_STATE_ON,
                                              reply ? reply->ms_since_user_input : 0};
        std::free(reply);
        return result;
    }
    void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

    xcb_connection_t* connection_;
    xcb_window_t root_;
};

// Waits, a bounded time, until `condition` holds.
bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class ScreenSaverTest : public testing::Test {
protected:
    void SetUp() override {
        auto server = XServer::start();
        ASSERT_TRUE(server) << server.error();
        server_ = std::move(*server);
        // The server blanks the screen after one idle second.
        ASSERT_TRUE(runOnDisplay(server_->display(), {"xset", "s", "1", "0"}));
    }

    std::unique_ptr<XServer> server_;
};

}  // namespace

TEST_F(ScreenSaverTest, HoldingWakesTheScreenAndKeepsItFromBlankingUntilReleased) {
    Observer observer(server_->display());
    observer.activate();
    ASSERT_TRUE(observer.blanked());

    SleepAssertion sleep(std::make_shared<ScreenSaver>(server_->display()));
    sleep.hold("Pelmaris session with Pad");
    ASSERT_TRUE(sleep.isHeld());
    EXPECT_FALSE(observer.blanked()) << "the declared activity did not wake the screen";

    // Twice the server's timeout without input: unsuspended, it would have blanked by now.
    ASSERT_TRUE(eventually([&] { return observer.idleMs() >= 2000; }));
    EXPECT_FALSE(observer.blanked()) << "the screen blanked while held";

    sleep.release();
    EXPECT_TRUE(eventually([&] { return observer.blanked(); })) << "still suspended after release";
}

TEST_F(ScreenSaverTest, TheProcessEndDropsTheAssertion) {
    Observer observer(server_->display());
    {
        SleepAssertion sleep(std::make_shared<ScreenSaver>(server_->display()));
        sleep.hold("Pelmaris session with Pad");
        ASSERT_TRUE(sleep.isHeld());
    }  // the connection closes as it does at exit, without a release
    EXPECT_TRUE(eventually([&] { return observer.blanked(); }));
}

TEST(ScreenSaver, WithoutAnXServerTheHoldFailsWithItsCode) {
    ScreenSaver power(":32123");
    std::uint32_t id = 0;
    EXPECT_EQ(power.preventIdleDisplaySleep("reason", id), ScreenSaver::noDisplay);
    EXPECT_EQ(power.declareUserActivity("reason", id), ScreenSaver::noDisplay);
    EXPECT_EQ(id, 0u);
}
