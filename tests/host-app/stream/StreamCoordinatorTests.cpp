// The stream coordinator's policy on the manual scheduler: a real stream controller over fake
// capture and encoders, the real desktop fitter over a fake display facility, and, where what
// reaches the tablet matters, a real session over loopback TLS.

#include <gtest/gtest.h>

#include <vector>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Video/VideoGeometry.hpp"
#include "host-app/stream/StreamCoordinator.hpp"
#include "tests/support/FakeScreenCapture.hpp"
#include "tests/support/FakeStreamEncoder.hpp"
#include "tests/support/FakeVirtualDisplays.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TestIdentity.hpp"

using namespace std::chrono_literals;
using Pelmaris::CodecPreference;
using Pelmaris::HostSettings;
using Pelmaris::StreamController;
using Pelmaris::StreamCoordinator;
using Pelmaris::Testing::FakeEncoderFactory;
using Pelmaris::Testing::FakeScreenCapture;
using Pelmaris::Testing::FakeVirtualDisplays;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::DesktopFit;
using Tessalink::DesktopGeometry;
using Tessalink::DesktopSize;
using Tessalink::HostStatus;
using Tessalink::StreamRequest;
using Tessalink::StreamResolution;
using Tessalink::VideoCodec;
using Tessalink::VideoSize;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::TempFolder;

namespace {

StreamRequest request(std::uint32_t display, std::optional<DesktopFit> fit = std::nullopt,
                      std::uint32_t maxBitrate = 20'000'000, std::optional<VideoCodec> codec = std::nullopt) {
    StreamRequest r;
    r.displayID = display;
    r.maxBitrate = maxBitrate;
    r.resolution = StreamResolution::fitClient;
    r.codec = codec;
    r.fit = fit;
    return r;
}

// 1376 x 1032 points.
constexpr DesktopFit ipadFit{2752, 2064, DesktopSize::standard};

class StreamCoordinatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        screens->addDisplay({1, "Main", 1920, 1080, 1});
        screens->addDisplay({2, "Side", 2560, 1440, 1});
        // The fake facility's first fitted display, as capture will see it.
        screens->addDisplay({100, "Pelmaris iPad", 2752, 2064, 1});
        screens->mainDisplayID = 1;
        coordinator = makeCoordinator();
    }

    std::shared_ptr<StreamCoordinator> makeCoordinator() {
        auto made = StreamCoordinator::create({
            main,
            settings,
            screens,
            displays,
            [this](std::shared_ptr<Tessalink::SessionOutbound> out, std::function<void()> onCaptureFailed) {
                return StreamController::create({main, screens, encoders.factory(), hostClock.time()}, std::move(out),
                                                std::move(onCaptureFailed));
            },
            [this](std::uint32_t display) { inputDisplays.push_back(display); },
            [this] { return screenRecording; },
            [this] { return accessibility; },
        });
        made->attach(outbound, [this] { ++endedSessions; });
        return made;
    }

    // Lets the main thread run what is due now.
    void settle() { main.runPending(); }

    // The captures that were started, by display.
    std::vector<std::uint32_t> startedDisplays() const {
        std::vector<std::uint32_t> shown;
        for (const auto& capture : screens->captures()) {
            if (capture->started && capture->display) {
                shown.push_back(*capture->display);
            }
        }
        return shown;
    }
    const Pelmaris::Testing::FakeCapture& lastCapture() const { return screens->last(); }

    Tessalink::Testing::ManualClock hostClock{1'000'000'000};
    ManualScheduler main{hostClock};
    TempFolder folder;
    std::shared_ptr<Tessalink::SerialQueue> storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    std::shared_ptr<HostSettings> settings = std::make_shared<HostSettings>(
        Tessalink::UserDefaults::open(std::string(HostSettings::defaultsDomain), folder.path(), storage));
    std::shared_ptr<FakeScreenCapture> screens = std::make_shared<FakeScreenCapture>();
    std::shared_ptr<FakeVirtualDisplays> displays = std::make_shared<FakeVirtualDisplays>();
    FakeEncoderFactory encoders;
    std::shared_ptr<Tessalink::SessionOutbound> outbound = std::make_shared<Tessalink::SessionOutbound>();
    std::vector<std::uint32_t> inputDisplays;
    bool screenRecording = true;
    bool accessibility = true;
    int endedSessions = 0;
    std::shared_ptr<StreamCoordinator> coordinator;
};

}  // namespace

TEST_F(StreamCoordinatorTest, StreamOptionsComeFromTheRequestAndTheSettings) {
    struct Case {
        const char* name;
        CodecPreference preference;
        std::int64_t settingsBitrate;
        std::optional<VideoCodec> requestCodec;
        std::uint32_t requestBitrate;
        VideoCodec codec;
        std::int64_t bitrate;
    };
    const std::vector<Case> cases = {
        {"a low request is raised to the floor", CodecPreference::automatic, 20'000'000, std::nullopt, 1'000'000,
         VideoCodec::hevc, 2'000'000},
        {"a high request meets the ceiling", CodecPreference::automatic, 20'000'000, std::nullopt, 50'000'000,
         VideoCodec::hevc, 20'000'000},
        {"h264 in the settings", CodecPreference::h264, 20'000'000, std::nullopt, 8'000'000, VideoCodec::h264,
         8'000'000},
        {"hevc in the settings", CodecPreference::hevc, 20'000'000, std::nullopt, 9'000'000, VideoCodec::hevc,
         9'000'000},
        {"the request's codec wins", CodecPreference::h264, 20'000'000, VideoCodec::hevc, 7'000'000, VideoCodec::hevc,
         7'000'000},
        {"a stored ceiling below the floor gives the floor", CodecPreference::automatic, 1'500'000, std::nullopt,
         10'000'000, VideoCodec::hevc, 2'000'000},
        {"a stored ceiling of nothing gives the floor", CodecPreference::h264, 0, VideoCodec::h264, 0,
         VideoCodec::h264, 2'000'000},
    };
    coordinator->sessionStarted(1024, 768, 2);
    for (const auto& c : cases) {
        settings->setCodec(c.preference);
        settings->setMaxBitrate(c.settingsBitrate);
        settings->setShowsCursor(!settings->showsCursor().get());
        coordinator->handleStreamRequest(request(2, std::nullopt, c.requestBitrate, c.requestCodec));
        settle();
        ASSERT_FALSE(encoders.encoders().empty()) << c.name;
        EXPECT_EQ(encoders.last().settings.preferredCodec, c.codec) << c.name;
        EXPECT_EQ(encoders.last().settings.bitrate, c.bitrate) << c.name;
        EXPECT_EQ(lastCapture().showsCursor, settings->showsCursor().get()) << c.name;
        EXPECT_EQ(lastCapture().display, 2u) << c.name;
    }
    EXPECT_EQ(inputDisplays.back(), 2u);
}

TEST_F(StreamCoordinatorTest, TheClientSizeIsTheScaledScreenClampedToItsRange) {
    struct Case {
        double width, height, scale;
        VideoSize pixels;
    };
    const std::vector<Case> cases = {
        {1024, 768, 2, {2048, 1536}},
        {1024, 768, 10, {8192, 7680}},
        {100, 100, 1, {320, 320}},
    };
    screens->addDisplay({7, "Huge", 16000, 12000, 1});
    for (const auto& c : cases) {
        coordinator->sessionStarted(c.width, c.height, c.scale);
        coordinator->handleStreamRequest(request(7));
        settle();
        const auto expected =
            Tessalink::VideoGeometry::streamSize({16000, 12000}, c.pixels, StreamResolution::fitClient, 1.0);
        EXPECT_EQ(encoders.last().settings.width, expected.width) << c.scale;
        EXPECT_EQ(encoders.last().settings.height, expected.height) << c.scale;
        coordinator->sessionEnded(false);
        settle();
    }
}

TEST_F(StreamCoordinatorTest, AFittedRequestStreamsTheFittedDisplayAtTheFitsSize) {
    coordinator->sessionStarted(1024, 768, 2);
    std::vector<std::optional<std::string>> statuses;
    coordinator->fitStatus().observe([&](const auto& status) { statuses.push_back(status); });
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    ASSERT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(displays->made[0]->source, 1u);
    EXPECT_EQ(startedDisplays(), std::vector<std::uint32_t>{100});
    EXPECT_EQ(inputDisplays, std::vector<std::uint32_t>{100});
    const auto expected =
        Tessalink::VideoGeometry::streamSize({2752, 2064}, {2752, 2064}, StreamResolution::fitClient, 1.0);
    EXPECT_EQ(encoders.last().settings.width, expected.width);
    EXPECT_EQ(coordinator->fitStatus().get(), "Desktop fitted to iPad (1376×1032)");

    // The tablet names the fitted display: that is the real one, fitted as it is.
    coordinator->handleStreamRequest(request(100, ipadFit));
    settle();
    EXPECT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(screens->captures().size(), 1u);
    // Without a fit the desktop is restored and the real display streamed.
    coordinator->handleStreamRequest(request(100));
    settle();
    EXPECT_EQ(displays->liveDisplays(), 0);
    EXPECT_EQ(startedDisplays(), (std::vector<std::uint32_t>{100, 1}));
    EXPECT_EQ(coordinator->fitStatus().get(), std::nullopt);
    EXPECT_EQ(statuses, (std::vector<std::optional<std::string>>{"Desktop fitted to iPad (1376×1032)", std::nullopt}));
}

TEST_F(StreamCoordinatorTest, RequestsArrivingWhileOneIsAppliedLeaveOnlyTheLastInForce) {
    coordinator->sessionStarted(1024, 768, 2);
    // The fitted display takes two checks to come online: the chain is busy meanwhile.
    displays->onlineAtCheck = 3;
    coordinator->handleStreamRequest(request(1, ipadFit));
    coordinator->handleStreamRequest(request(1));
    coordinator->handleStreamRequest(request(2));
    main.advanceBy(1s);
    // The fit finished after it was replaced: nothing streams it, and the last request, for
    // display 2 unfitted, is the only one started.
    EXPECT_EQ(startedDisplays(), std::vector<std::uint32_t>{2});
    EXPECT_EQ(inputDisplays, std::vector<std::uint32_t>{2});
    EXPECT_EQ(displays->liveDisplays(), 0);
    EXPECT_EQ(coordinator->fitStatus().get(), std::nullopt);
}

TEST_F(StreamCoordinatorTest, AFailedFitIsNotRetriedInTheSessionButAnotherShapeIs) {
    LogCapture logs;
    coordinator->sessionStarted(1024, 768, 2);
    displays->mirrorError = -1;
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    EXPECT_EQ(coordinator->fitStatus().get(), "Couldn't fit desktop to iPad: Couldn't mirror the display (X error -1).");
    EXPECT_TRUE(logs.contains("Couldn't fit the desktop to the iPad: Couldn't mirror the display (X error -1)."));
    // The real display streams unfitted, at the client's size.
    EXPECT_EQ(startedDisplays(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(displays->made.size(), 1u);

    displays->mirrorError.reset();
    coordinator->handleStreamRequest(request(1, ipadFit, 10'000'000));
    settle();
    EXPECT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(coordinator->fitStatus().get(), "Couldn't fit desktop to iPad: Couldn't mirror the display (X error -1).");

    coordinator->handleStreamRequest(request(1, DesktopFit{2360, 1640, DesktopSize::standard}));
    settle();
    EXPECT_EQ(displays->made.size(), 2u);
    EXPECT_EQ(coordinator->fitStatus().get(), "Desktop fitted to iPad (1180×820)");

    // A new session may try the failed shape again.
    coordinator->sessionEnded(false);
    settle();
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    EXPECT_EQ(displays->made.size(), 3u);
}

TEST_F(StreamCoordinatorTest, ATransientEndKeepsTheFitFifteenSecondsAndARequestKeepsItLonger) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    coordinator->sessionEnded(true);
    main.advanceBy(14999ms);
    EXPECT_EQ(displays->liveDisplays(), 1);
    EXPECT_TRUE(lastCapture().stopped);
    main.advanceBy(1ms);
    EXPECT_EQ(displays->liveDisplays(), 0);
    EXPECT_EQ(coordinator->fitStatus().get(), std::nullopt);

    // The tablet is back within the grace: the same fit stays, untouched.
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    const auto made = displays->made.size();
    coordinator->sessionEnded(true);
    main.advanceBy(10s);
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    main.advanceBy(30s);
    EXPECT_EQ(displays->made.size(), made);
    EXPECT_EQ(displays->liveDisplays(), 1);
    EXPECT_EQ(displays->mirrorCalls.back(), (FakeVirtualDisplays::MirrorCall{1, displays->made.back()->id}));
}

TEST_F(StreamCoordinatorTest, AnEndThatIsNotTransientRestoresAtOnceUnlessARequestCameFirst) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    coordinator->sessionEnded(false);
    settle();
    EXPECT_EQ(displays->liveDisplays(), 0);

    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    coordinator->sessionEnded(false);
    // A new session's request arrives before the restore had its turn.
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    main.advanceBy(1s);
    EXPECT_EQ(displays->liveDisplays(), 1);
}

// Capture may take a while to let go of the fitted display; the display goes only after.
TEST_F(StreamCoordinatorTest, TheDesktopIsRestoredOnlyOnceCaptureHasStopped) {
    for (const bool transient : {false, true}) {
        SCOPED_TRACE(transient ? "transient end" : "final end");
        if (!displays->made.empty()) {
            // The facility's next display, as capture will see it.
            screens->addDisplay({displays->made.back()->id + 1, "Pelmaris iPad", 2752, 2064, 1});
        }
        coordinator->sessionStarted(1024, 768, 2);
        coordinator->handleStreamRequest(request(1, ipadFit));
        settle();
        ASSERT_EQ(displays->liveDisplays(), 1);
        screens->holdStops = true;
        coordinator->sessionEnded(transient);
        main.advanceBy(StreamCoordinator::transientRestoreDelay + 1s);
        ASSERT_TRUE(lastCapture().stopped);
        EXPECT_EQ(displays->liveDisplays(), 1) << "restored while capture still read the display";

        screens->holdStops = false;
        screens->last().pendingStop();
        settle();
        EXPECT_EQ(displays->liveDisplays(), 0);
        EXPECT_EQ(coordinator->fitStatus().get(), std::nullopt);
    }
}

TEST_F(StreamCoordinatorTest, TheSystemRemovingTheFitStreamsTheRealDisplayUnfitted) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    displays->terminateNewest();
    settle();
    EXPECT_EQ(coordinator->fitStatus().get(), "The iPad-shaped desktop was removed by another program");
    EXPECT_EQ(displays->made.size(), 1u);
    EXPECT_EQ(startedDisplays(), (std::vector<std::uint32_t>{100, 1}));
    EXPECT_EQ(inputDisplays.back(), 1u);
}

// Switching the fitted display off takes the fit with it: the stream goes on with the main
// display (fitted, as the request asks) instead of a start on the gone display ending the session.
TEST_F(StreamCoordinatorTest, AFitRemovedWithItsDisplayStreamsTheMainDisplay) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(2, ipadFit));
    settle();
    ASSERT_EQ(startedDisplays(), std::vector<std::uint32_t>{100});
    LogCapture logs;
    screens->addDisplay({101, "Pelmaris iPad", 2752, 2064, 1});
    screens->removeDisplay(2);
    displays->realDisplays = {1};
    displays->terminateNewest();
    settle();
    EXPECT_TRUE(logs.contains("Streamed display went away; switching to the main display"));
    EXPECT_EQ(endedSessions, 0);
    ASSERT_EQ(displays->made.size(), 2u);
    EXPECT_EQ(displays->made.back()->source, 1u);
    EXPECT_EQ(startedDisplays(), (std::vector<std::uint32_t>{100, 101}));
    EXPECT_EQ(inputDisplays.back(), 101u);
}

// The same loss noticed in the other order, as a capture that finds its display gone does: the
// request has already turned to the main display when the system's notice of the lost fit comes.
// The fit that failed is the lost one; the main display is still fitted as the request asks.
TEST_F(StreamCoordinatorTest, AFitLostAfterTheStreamTurnedToTheMainDisplayStillFitsTheMainDisplay) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(2, ipadFit));
    settle();
    ASSERT_EQ(startedDisplays(), std::vector<std::uint32_t>{100});
    const auto lostFit = displays->made.back()->descriptor.terminationHandler;
    screens->addDisplay({101, "Pelmaris iPad", 2752, 2064, 1});
    screens->removeDisplay(2);
    displays->realDisplays = {1};
    // The display list sees the side display gone and turns the request to the main display,
    // whose fit waits for the stream's stop; the system's notice comes meanwhile.
    screens->holdStops = true;
    coordinator->displayParametersChanged();
    main.advanceBy(300ms);
    ASSERT_TRUE(lastCapture().stopped);
    lostFit();
    settle();
    screens->holdStops = false;
    screens->last().pendingStop();
    settle();
    EXPECT_EQ(endedSessions, 0);
    ASSERT_EQ(displays->made.size(), 2u);
    EXPECT_EQ(displays->made.back()->source, 1u);
    EXPECT_EQ(inputDisplays.back(), 101u);
    EXPECT_EQ(coordinator->fitStatus().get().value_or("").rfind("Desktop fitted to iPad", 0), 0u)
        << coordinator->fitStatus().get().value_or("(none)");
}

// A new outbound path (the listener restarted) while the old stream still stops: the old stream's
// chain runs to its end, and everything waiting behind it too.
TEST_F(StreamCoordinatorTest, AttachingWhileAStopIsUnderWayLeavesNothingStuck) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    screens->holdStops = true;
    coordinator->sessionEnded(false);
    settle();
    auto stopping = screens->captures().back();
    ASSERT_TRUE(stopping->stopped);
    coordinator->attach(std::make_shared<Tessalink::SessionOutbound>(), [this] { ++endedSessions; });
    settle();
    screens->holdStops = false;
    stopping->pendingStop();
    settle();
    EXPECT_EQ(displays->liveDisplays(), 0) << "the restore waiting behind the stop never ran";

    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(2));
    settle();
    EXPECT_EQ(startedDisplays(), (std::vector<std::uint32_t>{100, 2}));
}

TEST_F(StreamCoordinatorTest, ABurstOfDisplayChangesIsAnsweredOnceAfterItSettles) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(2));
    settle();
    inputDisplays.clear();
    coordinator->displayParametersChanged();
    main.advanceBy(100ms);
    coordinator->displayParametersChanged();
    main.advanceBy(100ms);
    coordinator->displayParametersChanged();
    main.advanceBy(299ms);
    EXPECT_TRUE(inputDisplays.empty());
    main.advanceBy(1ms);
    EXPECT_EQ(inputDisplays, std::vector<std::uint32_t>{2});
    // The same stream again costs nothing.
    EXPECT_EQ(screens->captures().size(), 1u);

    // A display gone from the online list gives way to the main display.
    LogCapture logs;
    displays->realDisplays = {1};
    coordinator->displayParametersChanged();
    main.advanceBy(300ms);
    EXPECT_TRUE(logs.contains("Streamed display went away; switching to the main display"));
    EXPECT_EQ(startedDisplays(), (std::vector<std::uint32_t>{2, 1}));

    // Outside a session changes are not followed.
    coordinator->sessionEnded(false);
    settle();
    inputDisplays.clear();
    coordinator->displayParametersChanged();
    main.advanceBy(1s);
    EXPECT_TRUE(inputDisplays.empty());
}

TEST_F(StreamCoordinatorTest, WithoutScreenRecordingRequestsAreIgnored) {
    LogCapture logs;
    coordinator->sessionStarted(1024, 768, 2);
    screenRecording = false;
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    EXPECT_TRUE(logs.contains("Stream requested but the permission for seeing the screen is missing"));
    EXPECT_TRUE(screens->captures().empty());
    EXPECT_TRUE(displays->made.empty());
}

TEST_F(StreamCoordinatorTest, AStreamThatGivesUpEndsTheSession) {
    coordinator->sessionStarted(1024, 768, 2);
    encoders.nextError = Tessalink::VideoError::status("open", -1);
    coordinator->handleStreamRequest(request(1));
    settle();
    EXPECT_EQ(endedSessions, 1);
}

TEST_F(StreamCoordinatorTest, AttachingAgainStopsTheOldStreamAndQuittingUndoesTheFit) {
    coordinator->sessionStarted(1024, 768, 2);
    coordinator->handleStreamRequest(request(1, ipadFit));
    settle();
    auto old = coordinator->stream();
    coordinator->attach(std::make_shared<Tessalink::SessionOutbound>(), [] {});
    settle();
    EXPECT_NE(coordinator->stream(), old);
    EXPECT_TRUE(lastCapture().stopped);
    bool quit = false;
    coordinator->applicationWillTerminate([&quit] { quit = true; });
    settle();
    EXPECT_TRUE(quit);
    EXPECT_EQ(displays->liveDisplays(), 0);
}

// Quitting stops the stream before the fitted display goes, as a session's end does; capture
// that never answers holds the quit back only for a bounded wait. The end is reported once,
// and nothing is fitted again meanwhile.
TEST_F(StreamCoordinatorTest, QuittingRestoresTheDesktopOnceCaptureHasStoppedOrAfterABoundedWait) {
    for (const bool captureAnswers : {true, false}) {
        SCOPED_TRACE(captureAnswers ? "capture stops late" : "capture never stops");
        if (!displays->made.empty()) {
            // The facility's next display, as capture will see it.
            screens->addDisplay({displays->made.back()->id + 1, "Pelmaris iPad", 2752, 2064, 1});
            coordinator = makeCoordinator();
        }
        coordinator->sessionStarted(1024, 768, 2);
        coordinator->handleStreamRequest(request(1, ipadFit));
        settle();
        ASSERT_EQ(displays->liveDisplays(), 1);
        const auto captures = screens->captures().size();
        screens->holdStops = true;
        int quitEnded = 0;
        coordinator->applicationWillTerminate([&quitEnded] { ++quitEnded; });
        settle();
        ASSERT_TRUE(lastCapture().stopped);
        coordinator->handleStreamRequest(request(1, ipadFit));
        main.advanceBy(StreamCoordinator::terminationCaptureWait - 1ms);
        EXPECT_EQ(displays->liveDisplays(), 1) << "restored while capture still read the display";
        EXPECT_EQ(quitEnded, 0);

        screens->holdStops = false;
        if (captureAnswers) {
            screens->last().pendingStop();
            settle();
        } else {
            main.advanceBy(1ms);
        }
        EXPECT_EQ(displays->liveDisplays(), 0);
        EXPECT_EQ(quitEnded, 1);

        // Whatever comes late ends nothing twice and starts nothing.
        main.advanceBy(StreamCoordinator::terminationCaptureWait);
        if (!captureAnswers) {
            screens->last().pendingStop();
            settle();
        }
        EXPECT_EQ(quitEnded, 1);
        EXPECT_EQ(displays->liveDisplays(), 0);
        EXPECT_EQ(screens->captures().size(), captures) << "a stream started while quitting";
    }
}

// What reaches the tablet: the host status once and then only on change, and the display list
// with its retries, over a real session.
class StreamCoordinatorSessionTest : public StreamCoordinatorTest {
protected:
    void SetUp() override {
        ASSERT_NE(bench.start(), 0);
        const auto device = Tessalink::Testing::makeIdentity("Tablet");
        bench.trustDevice(device, "Tablet");
        tablet = bench.establish(device, "Tablet");
        ASSERT_TRUE(tablet);
        outbound = bench.server->outbound();
        StreamCoordinatorTest::SetUp();
    }

    std::optional<HostStatus> nextStatus() {
        auto message = tablet->nextMessage();
        if (!message || message->get<HostStatus>() == nullptr) {
            ADD_FAILURE() << "expected a host status";
            return std::nullopt;
        }
        return *message->get<HostStatus>();
    }
    std::optional<std::vector<Tessalink::DisplayInfo>> nextDisplayList() {
        auto message = tablet->nextMessage();
        if (!message || message->get<Tessalink::DisplayList>() == nullptr) {
            ADD_FAILURE() << "expected a display list";
            return std::nullopt;
        }
        return message->get<Tessalink::DisplayList>()->displays;
    }

    Tessalink::Testing::HostBench bench;
    std::unique_ptr<Tessalink::Testing::TestDevice> tablet;
};

TEST_F(StreamCoordinatorSessionTest, TheHostStatusIsSentOnceThenOnlyWhenItChanges) {
    coordinator->sessionStarted(1024, 768, 2);
    EXPECT_EQ(nextStatus(), HostStatus());
    EXPECT_EQ(nextDisplayList()->size(), 3u);
    main.advanceBy(7s);
    accessibility = false;
    main.advanceBy(2s);
    // Nothing came between: the next message is the change.
    EXPECT_EQ(nextStatus(), HostStatus(HostStatus::accessibilityMissing));
    main.advanceBy(4s);
    screenRecording = false;
    coordinator->screensDidWake();
    EXPECT_EQ(nextStatus(), HostStatus({HostStatus::accessibilityMissing, HostStatus::screenRecordingMissing}));
    EXPECT_EQ(nextDisplayList()->size(), 0u);

    // A new session sends its status even though it did not change.
    coordinator->sessionEnded(false);
    coordinator->sessionStarted(1024, 768, 2);
    EXPECT_EQ(nextStatus(), HostStatus({HostStatus::accessibilityMissing, HostStatus::screenRecordingMissing}));
}

TEST_F(StreamCoordinatorSessionTest, TenSecondsWithoutDisplaysSendStatusFourAndAnEmptyList) {
    LogCapture logs;
    for (std::uint32_t id : {1u, 2u, 100u}) {
        screens->removeDisplay(id);
    }
    accessibility = false;
    coordinator->sessionStarted(1024, 768, 2);
    EXPECT_EQ(nextStatus(), HostStatus(HostStatus::accessibilityMissing));
    main.advanceBy(9999ms);
    EXPECT_FALSE(logs.containsFragment("Still no displays"));
    main.advanceBy(1ms);
    EXPECT_EQ(nextStatus(), HostStatus({HostStatus::accessibilityMissing, HostStatus::noDisplay}));
    EXPECT_EQ(nextDisplayList()->size(), 0u);
    EXPECT_TRUE(logs.contains("No displays available yet (display off?); retrying"));
    EXPECT_TRUE(logs.contains("Still no displays after 10 s; waiting for the screens to wake"));

    // The screens wake with a display: bit 4 goes and the list follows.
    screens->addDisplay({1, "Main", 1920, 1080, 1});
    coordinator->screensDidWake();
    EXPECT_EQ(nextStatus(), HostStatus(HostStatus::accessibilityMissing));
    EXPECT_EQ(nextDisplayList()->size(), 1u);

    // Displays that come back during the retries are sent at once, with the attempt count.
    screens->removeDisplay(1);
    coordinator->screensDidWake();
    main.advanceBy(2s);
    screens->addDisplay({1, "Main", 1920, 1080, 1});
    main.advanceBy(1s);
    EXPECT_EQ(nextDisplayList()->size(), 1u);
    EXPECT_TRUE(logs.contains("Displays available after 4 attempts"));
}
