// The stream controller on a manual main thread, with a fake capture system and fake encoders:
// starts and their no-op rule, the serial chain, failures, the once-a-second adaptation, capture
// restarts with generations, latency probes and keyframe refreshes. Messages go out through a
// real host server session to a real device where the test reads what the client would see.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Tessalink/Net/MessageConnection.hpp"
#include "Tessalink/Net/NetworkThread.hpp"
#include "Tessalink/Net/TLSConfig.hpp"
#include "host-app/stream/StreamController.hpp"
#include "tests/support/FakeScreenCapture.hpp"
#include "tests/support/FakeStreamEncoder.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualClock.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/SizedMessage.hpp"
#include "tests/support/TestIdentity.hpp"

using namespace std::chrono_literals;
using Pelmaris::CaptureError;
using Pelmaris::StreamController;
using Pelmaris::TaskChain;
using Pelmaris::Testing::FakeEncoderFactory;
using Pelmaris::Testing::FakeScreenCapture;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::MediaTime;
using Tessalink::PixelBuffer;
using Tessalink::StreamResolution;
using Tessalink::VideoCodec;
using Tessalink::VideoSize;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::ManualClock;

namespace {

PixelBuffer picture() {
    return PixelBuffer::allocate(PixelBuffer::Format::nv12, 16, 16);
}

MediaTime at(std::int64_t nanoseconds) {
    return MediaTime::make(nanoseconds, 1'000'000'000);
}

class StreamControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        screens->addDisplay({1, "Main", 1920, 1080, 1});
        screens->addDisplay({5, "Side", 2560, 1440, 1});
        screens->mainDisplayID = 1;
        controller = StreamController::create(environment(), outbound, [this] { ++captureFailures; });
    }

    StreamController::Environment environment() {
        return {main, screens, encoders.factory(), hostClock.time()};
    }

    // Enqueues a start as the coordinator does and lets the main thread run.
    void start(std::uint32_t display, VideoSize pixels, StreamController::Options options) {
        enqueueStart(display, pixels, options);
        main.runPending();
    }
    void enqueueStart(std::uint32_t display, VideoSize pixels, StreamController::Options options) {
        std::weak_ptr<StreamController> weak = controller;
        controller->enqueue([weak, display, pixels, options](TaskChain::Done done) {
            if (auto self = weak.lock()) {
                self->start(display, pixels, options, done);
            } else {
                done();
            }
        });
    }
    // The backlog tests read the real outbound path. A connection that is never started holds
    // exactly the frames sent to it, so the backlog is set by pointing the outbound at one that
    // holds that many bytes.
    void setBacklog(std::int64_t bytes) {
        if (!network) {
            network = std::make_unique<Tessalink::NetworkThread>();
        }
        auto connection = Tessalink::MessageConnection::connect(
            *network, Tessalink::Endpoint::HostPort{"127.0.0.1", 9},
            Tessalink::TLSConfig(identity, [](const Tessalink::Fingerprint&) { return true; }));
        ASSERT_TRUE(connection);
        if (bytes > 0) {
            for (const auto& m : Tessalink::Testing::messagesTotalling(static_cast<std::size_t>(bytes))) {
                (*connection)->send(m);
            }
        }
        ASSERT_EQ((*connection)->pendingSendBytes(), bytes);
        outbound->setConnection(*connection);
    }
    void TearDown() override { outbound->setConnection(nullptr); }

    void enqueueStop() {
        std::weak_ptr<StreamController> weak = controller;
        controller->enqueue([weak](TaskChain::Done done) {
            if (auto self = weak.lock()) {
                self->stop(done);
            } else {
                done();
            }
        });
    }

public:
    std::unique_ptr<Tessalink::NetworkThread> network;
    Tessalink::DeviceIdentity identity = Tessalink::Testing::makeIdentity("Device");
    // One time line: the main thread's timers and the frame times.
    ManualClock hostClock{5'000'000'000};
    ManualScheduler main{hostClock};
    std::shared_ptr<FakeScreenCapture> screens = std::make_shared<FakeScreenCapture>();
    FakeEncoderFactory encoders;
    std::shared_ptr<Tessalink::SessionOutbound> outbound = std::make_shared<Tessalink::SessionOutbound>();
    std::shared_ptr<StreamController> controller;
    int captureFailures = 0;
    const StreamController::Options h264{StreamResolution::fitClient, VideoCodec::h264, 8'000'000, false};
};

TEST_F(StreamControllerTest, StartsAPipelineSizedForTheClientAndLogsIt) {
    LogCapture log;
    start(1, {1280, 800}, h264);

    ASSERT_EQ(screens->captures().size(), 1u);
    const auto& capture = screens->last();
    EXPECT_TRUE(capture.started);
    EXPECT_EQ(capture.display, 1u);
    EXPECT_EQ(capture.width, 1280);
    EXPECT_EQ(capture.height, 720);
    EXPECT_FALSE(capture.showsCursor);
    ASSERT_EQ(encoders.encoders().size(), 1u);
    EXPECT_EQ(encoders.last().settings,
              (Tessalink::VideoEncoder::Settings{1280, 720, VideoCodec::h264, 8'000'000, 60}));
    EXPECT_NE(controller->pipeline(), nullptr);
    EXPECT_TRUE(log.contains("Streaming display 1 1920.000000x1080.000000 as 1280x720 at 8000 kbps"));
    // The adaptation ticks once a second from now on.
    EXPECT_EQ(main.pendingTimers(), 1);
}

TEST_F(StreamControllerTest, AnIdenticalStartIsFreeUnlessTheDisplayChangedSize) {
    start(1, {1280, 800}, h264);
    const auto first = controller->pipeline();
    LogCapture log;

    start(1, {1280, 800}, h264);
    EXPECT_EQ(controller->pipeline(), first);
    EXPECT_EQ(screens->captures().size(), 1u);
    EXPECT_FALSE(screens->last().stopped);
    EXPECT_TRUE(log.records().empty());

    struct Case {
        const char* name;
        std::uint32_t display;
        VideoSize pixels;
        StreamController::Options options;
    };
    auto cursor = h264;
    cursor.showsCursor = true;
    const Case changes[] = {
        {"other display", 5, {1280, 800}, h264},
        {"other client size", 5, {1280, 801}, h264},
        {"other options", 5, {1280, 801}, cursor},
    };
    for (const auto& c : changes) {
        const auto before = screens->captures().size();
        start(c.display, c.pixels, c.options);
        EXPECT_EQ(screens->captures().size(), before + 1) << c.name;
        EXPECT_TRUE(screens->captures()[before - 1]->stopped) << c.name;
    }

    // Same request, but the display's resolution changed: a new stream at the new size.
    screens->resizeDisplay(5, 3840, 2160);
    start(5, {1280, 801}, cursor);
    EXPECT_EQ(screens->captures().size(), 5u);
    EXPECT_EQ(screens->last().width, 1280);
    EXPECT_EQ(screens->last().height, 720);
    EXPECT_TRUE(log.containsFragment("Streaming display 5 3840.000000x2160.000000"));

    // After a stop the same start is not a no-op: the rule needs a running pipeline.
    enqueueStop();
    main.runPending();
    EXPECT_EQ(controller->pipeline(), nullptr);
    start(5, {1280, 801}, cursor);
    EXPECT_EQ(screens->captures().size(), 6u);
}

TEST_F(StreamControllerTest, AStartEnqueuedAfterAStopRunsOnlyOnceTheStopHasFinished) {
    start(1, {1920, 1080}, h264);
    auto& firstEncoder = encoders.last();
    LogCapture log;
    enqueueStop();
    enqueueStart(5, {1920, 1080}, h264);
    // The capture stopped, but the stop finishes on the main thread: nothing new yet.
    EXPECT_TRUE(screens->last().stopped);
    EXPECT_EQ(screens->captures().size(), 1u);
    EXPECT_EQ(firstEncoder.flushes, 0);

    main.runPending();
    EXPECT_EQ(firstEncoder.flushes, 1);
    EXPECT_TRUE(firstEncoder.destroyed);
    ASSERT_EQ(screens->captures().size(), 2u);
    EXPECT_EQ(screens->last().display, 5u);
    const auto records = log.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0].text, "Stream ended: 0 frames encoded, 0 skipped for network backlog, 0 while the encoder was busy");
    EXPECT_EQ(records[1].text.rfind("Streaming display 5", 0), 0u);
}

TEST_F(StreamControllerTest, AFailedStartLeavesTheControllerIdleAndReportsIt) {
    struct Case {
        const char* name;
        std::function<void(StreamControllerTest&)> arrange;
        std::uint32_t display;
        std::string line;
    };
    const Case cases[] = {
        {"encoder", [](StreamControllerTest& t) { t.encoders.nextError = Tessalink::VideoError::status("create compression session 1280x720", -1); },
         1, "Couldn't start stream: status(\"create compression session 1280x720\", -1)"},
        {"capture refused", [](StreamControllerTest& t) { t.screens->nextStartError = CaptureError::system("The X server refused the capture."); },
         1, "Couldn't start stream: The X server refused the capture."},
        {"display gone", [](StreamControllerTest&) {}, 9, "Couldn't start stream: No display available to capture."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        captureFailures = 0;
        c.arrange(*this);
        LogCapture log;
        start(c.display, {1280, 800}, h264);
        EXPECT_EQ(controller->pipeline(), nullptr);
        EXPECT_EQ(captureFailures, 1);
        EXPECT_EQ(main.pendingTimers(), 0);
        EXPECT_TRUE(log.contains(c.line));
    }
}

// The main scheduler is promised to outlive the controller, not a capture that finishes after
// it: what capture reports once the controller is gone reaches no main thread, and what it held
// is let go.
TEST_F(StreamControllerTest, CaptureFinishingAfterTheControllerIsGonePostsNothing) {
    struct Case {
        const char* name;
        bool stopFirst;
        std::function<void(Pelmaris::Testing::FakeCapture&)> finish;
    };
    const Case cases[] = {
        {"a stop that finishes late", true, [](auto& capture) { capture.pendingStop(); }},
        {"the system stopping capture", false,
         [](auto& capture) { capture.stopBySystem("The display was disconnected."); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller = StreamController::create(environment(), outbound);
        start(1, {1920, 1080}, h264);
        screens->holdStops = true;
        if (c.stopFirst) {
            enqueueStop();
        }
        controller.reset();
        main.runPending();
        auto capture = screens->captures().back();

        c.finish(*capture);
        EXPECT_EQ(main.runPending(), 0) << "posted to the main thread after the controller was gone";
        EXPECT_TRUE(encoders.last().destroyed);
        EXPECT_EQ(main.pendingTimers(), 0);
        screens->holdStops = false;
    }
}

TEST_F(StreamControllerTest, TheBacklogLimitIsExclusive) {
    EXPECT_FALSE(StreamController::backlogged(0));
    EXPECT_FALSE(StreamController::backlogged(StreamController::maxBacklogBytes));
    EXPECT_TRUE(StreamController::backlogged(StreamController::maxBacklogBytes + 1));
}

TEST_F(StreamControllerTest, TheGateCountsBacklogAndBusyEncoderApartAndTheAdaptStepReportsThem) {
    setBacklog(0);

    start(1, {1920, 1080}, h264);
    auto& encoder = encoders.last();
    auto& capture = screens->last();
    std::int64_t t = 5'000'000'000;
    auto deliver = [&](int count) {
        for (int i = 0; i < count; ++i) {
            capture.deliver(picture(), at(t += 16'000'000));
        }
    };
    deliver(57);
    setBacklog(StreamController::maxBacklogBytes);
    deliver(1);  // exactly at the limit: still encoded
    setBacklog(StreamController::maxBacklogBytes + 1);
    deliver(3);
    setBacklog(0);
    encoder.inFlight = 1;
    deliver(1);
    encoder.inFlight = 2;
    deliver(5);
    encoder.inFlight = 0;

    EXPECT_EQ(encoder.encoded.size(), 59u);
    EXPECT_EQ(controller->pipeline()->counters(), (Pelmaris::CapturePipeline::Counters{59, 3, 5}));

    LogCapture log;
    main.advanceBy(1s);
    // 3 of 62 considered frames is under the 5 % threshold: calm, no decision.
    EXPECT_TRUE(log.contains("Encoder busy: skipped 5 of 67 frames to keep latency down"));
    EXPECT_FALSE(log.containsFragment("Adapting"));

    // The next second counts only what happened in it.
    deliver(57);
    setBacklog(StreamController::maxBacklogBytes + 1);
    deliver(4);
    setBacklog(0);
    controller->noteRoundTripTime(std::chrono::microseconds(12'500));
    log.clear();
    main.advanceBy(1s);
    EXPECT_FALSE(log.containsFragment("Encoder busy"));
    EXPECT_TRUE(log.contains("Adapting: 5600 kbps, scale 1.000000 (skipped 4/61, RTT 12.500000 ms)"));
    EXPECT_EQ(encoder.bitrates, std::vector<std::int64_t>{5'600'000});
    EXPECT_EQ(screens->captures().size(), 1u);

    // The adaptation took the round-trip time: the next second has none.
    deliver(57);
    setBacklog(StreamController::maxBacklogBytes + 1);
    deliver(4);
    setBacklog(0);
    log.clear();
    main.advanceBy(1s);
    EXPECT_TRUE(log.containsFragment("(skipped 4/61, no RTT)"));
}

TEST_F(StreamControllerTest, AScaleChangeRestartsThePipelineAtTheNewScaleWithoutARestartLine) {
    setBacklog(0);
    auto floor = h264;
    floor.maxBitrate = 2'000'000;
    start(1, {1920, 1080}, floor);

    LogCapture log;
    std::int64_t t = 5'000'000'000;
    // Three congested seconds at the bit-rate floor cost one resolution step.
    for (int second = 0; second < 3; ++second) {
        auto& capture = screens->last();
        for (int i = 0; i < 10; ++i) {
            capture.deliver(picture(), at(t += 16'000'000));
        }
        setBacklog(300'000);
        capture.deliver(picture(), at(t += 16'000'000));
        setBacklog(0);
        main.advanceBy(1s);
    }
    EXPECT_TRUE(log.contains("Adapting: 2000 kbps, scale 0.750000 (skipped 1/11, no RTT)"));
    ASSERT_EQ(screens->captures().size(), 2u);
    EXPECT_TRUE(screens->captures()[0]->stopped);
    EXPECT_EQ(screens->last().width, 1440);
    EXPECT_EQ(screens->last().height, 810);
    EXPECT_EQ(encoders.last().settings.bitrate, 2'000'000);
    EXPECT_FALSE(log.containsFragment("Capture restarted"));
    EXPECT_EQ(controller->pipeline()->counters(), (Pelmaris::CapturePipeline::Counters{}));
}

TEST_F(StreamControllerTest, ACaptureStopRestartsOnceAfterASecondAndASecondStopEndsTheStream) {
    start(1, {1920, 1080}, h264);
    auto firstGeneration = screens->captures()[0];
    LogCapture log;

    firstGeneration->stopBySystem("The display was disconnected.");
    main.runPending();
    EXPECT_TRUE(firstGeneration->stopped);
    EXPECT_EQ(controller->pipeline(), nullptr);
    main.advanceBy(999ms);
    EXPECT_EQ(screens->captures().size(), 1u);
    main.advanceBy(1ms);
    ASSERT_EQ(screens->captures().size(), 2u);
    EXPECT_TRUE(screens->last().started);
    EXPECT_TRUE(log.contains("Capture restarted"));
    EXPECT_EQ(captureFailures, 0);

    // A late report from the replaced capturer changes nothing.
    firstGeneration->stopBySystem("The display was disconnected.");
    main.runPending();
    EXPECT_FALSE(screens->last().stopped);
    EXPECT_NE(controller->pipeline(), nullptr);

    screens->last().stopBySystem("The display was disconnected.");
    main.runPending();
    EXPECT_TRUE(log.contains("Capture stopped again; ending the session"));
    EXPECT_EQ(captureFailures, 1);
    EXPECT_TRUE(screens->last().stopped);
    EXPECT_EQ(controller->pipeline(), nullptr);
    EXPECT_EQ(main.pendingTimers(), 0);

    // A new start grants a new automatic restart.
    start(1, {1920, 1080}, h264);
    screens->last().stopBySystem("again");
    main.advanceBy(1s);
    EXPECT_EQ(captureFailures, 1);
    EXPECT_NE(controller->pipeline(), nullptr);
}

TEST_F(StreamControllerTest, AFailedRestartStopsTheAdaptationAndReportsIt) {
    start(1, {1920, 1080}, h264);
    LogCapture log;
    screens->nextStartError = CaptureError::system("The X server went away.");
    screens->last().stopBySystem("The X server went away.");
    main.advanceBy(1s);
    EXPECT_TRUE(log.contains("Couldn't restart capture: The X server went away."));
    EXPECT_EQ(captureFailures, 1);
    EXPECT_EQ(controller->pipeline(), nullptr);
    EXPECT_EQ(main.pendingTimers(), 0);
}

// Also after the stream's one automatic restart: a display that went away is no failure of
// capture.
TEST_F(StreamControllerTest, ARestartAfterItsDisplayWentAwayCapturesTheMainDisplay) {
    start(5, {1920, 1080}, h264);
    screens->last().stopBySystem("The X server reset the capture.");
    main.advanceBy(1s);
    ASSERT_EQ(screens->captures().size(), 2u);
    LogCapture log;
    screens->removeDisplay(5);
    screens->last().stopBySystem("The display was disconnected.");
    main.advanceBy(1s);
    ASSERT_EQ(screens->captures().size(), 3u);
    EXPECT_EQ(screens->last().display, 1u);
    EXPECT_TRUE(screens->last().started);
    EXPECT_TRUE(log.contains("Capture restarted"));
    EXPECT_EQ(captureFailures, 0);
    // The owner's own switch to the main display then finds it streaming already.
    start(1, {1920, 1080}, h264);
    EXPECT_EQ(screens->captures().size(), 3u);
}

// The last display is switched off: with none online the restart and the owner's starts wait,
// capturing nothing (no display 0) and reporting no failure, which would end the session; the
// owner's start once the display is back streams it again.
TEST_F(StreamControllerTest, WithNoDisplayOnlineRestartsAndStartsWaitForOne) {
    start(1, {1920, 1080}, h264);
    LogCapture log;
    screens->removeDisplay(1);
    screens->removeDisplay(5);
    screens->mainDisplayID = 0;
    screens->last().stopBySystem("The display was disconnected.");
    main.advanceBy(1s);
    start(1, {1920, 1080}, h264);
    EXPECT_EQ(controller->pipeline(), nullptr);
    EXPECT_EQ(screens->captures().size(), 1u) << "a capture was started with no display";
    EXPECT_EQ(captureFailures, 0);
    EXPECT_EQ(main.pendingTimers(), 0) << "the adaptation runs on with no stream";
    EXPECT_TRUE(log.contains("No display is online; the stream of display 1 waits for one"));

    screens->addDisplay({1, "Main", 1920, 1080, 1});
    screens->mainDisplayID = 1;
    start(1, {1920, 1080}, h264);
    ASSERT_NE(controller->pipeline(), nullptr);
    EXPECT_EQ(screens->last().display, 1u);
    EXPECT_TRUE(screens->last().started);
    EXPECT_EQ(captureFailures, 0);
}

// A start already waiting behind a start or restart that fails is the owner's answer to what made
// it fail (a display that went away): it decides whether streaming goes on.
TEST_F(StreamControllerTest, AFailureWithANewerStartWaitingBehindItIsLeftToThatStart) {
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        {"restart",
         [this] {
             screens->nextStartError = CaptureError::system("The X server refused the capture.");
             screens->last().stopBySystem("The display was disconnected.");
             main.runPending();
         }},
        {"start", [this] { enqueueStart(9, {1280, 800}, h264); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(1, {1920, 1080}, h264);
        captureFailures = 0;
        c.fail();
        enqueueStart(5, {1920, 1080}, h264);
        main.advanceBy(1s);
        EXPECT_EQ(captureFailures, 0);
        EXPECT_EQ(screens->last().display, 5u);
        EXPECT_TRUE(screens->last().started);
        EXPECT_NE(controller->pipeline(), nullptr);
    }
    // Without one, the failure is reported.
    enqueueStart(9, {1280, 800}, h264);
    main.runPending();
    EXPECT_EQ(captureFailures, 1);
}

TEST_F(StreamControllerTest, ProbesAndKeyframeRequestsReencodeTheLastFrameOnTheCaptureQueue) {
    start(1, {1920, 1080}, h264);
    auto& encoder = encoders.last();
    auto& capture = screens->last();

    // Without a frame yet a keyframe is still asked for; nothing can be encoded.
    controller->requestKeyframe();
    EXPECT_EQ(encoder.keyframeRequests, 0);
    capture.runPerformed();
    EXPECT_EQ(encoder.keyframeRequests, 1);
    EXPECT_TRUE(encoder.encoded.empty());

    const auto frame = picture();
    encoder.inFlight = 2;
    capture.deliver(frame, at(7'000'000'000));  // dropped, but kept as the last frame
    encoder.inFlight = 0;
    EXPECT_TRUE(encoder.encoded.empty());

    controller->noteLatencyProbe(3);
    controller->noteLatencyProbe(4);
    controller->requestKeyframe();
    EXPECT_EQ(capture.runPerformed(), 3);
    EXPECT_EQ(encoder.keyframeRequests, 2);
    ASSERT_EQ(encoder.encoded.size(), 3u);
    for (const auto& [buffer, time] : encoder.encoded) {
        EXPECT_EQ(buffer.storage, frame.storage);
    }
    // The clock stands still at 5 s, before the frame: each refresh is 1 µs after the last.
    EXPECT_EQ(encoder.encodedMicros(), (std::vector<std::uint64_t>{7'000'001, 7'000'002, 7'000'003}));
    // Refreshes bypass the gate and its counters.
    EXPECT_EQ(controller->pipeline()->counters(), (Pelmaris::CapturePipeline::Counters{0, 0, 1}));

    hostClock.set(9'000'000'000);
    controller->requestKeyframe();
    capture.runPerformed();
    EXPECT_EQ(encoder.encodedMicros().back(), 9'000'000u);

    // Work still queued when the pipeline goes is dropped with it.
    controller->requestKeyframe();
    enqueueStop();
    main.runPending();
    EXPECT_EQ(capture.runPerformed(), 0);
}

// The encoder's output reaches the client through the real session: configurations as they
// are, frames with the host latency and any pending probe filled in.
TEST(StreamControllerOutput, FillsInHostLatencyAndTakesThePendingProbe) {
    Tessalink::Testing::HostBench bench;
    ASSERT_NE(bench.start(), 0);
    const auto device = Tessalink::Testing::makeIdentity("Tablet");
    bench.trustDevice(device, "Tablet");
    auto tablet = bench.establish(device, "Tablet");
    ASSERT_TRUE(tablet);

    ManualClock hostClock{100'000'000'000};
    ManualScheduler main{hostClock};
    auto screens = std::make_shared<FakeScreenCapture>();
    screens->addDisplay({1, "Main", 640, 480, 1});
    FakeEncoderFactory encoders;
    auto controller =
        StreamController::create({main, screens, encoders.factory(), hostClock.time()}, bench.server->outbound());
    controller->enqueue([&](TaskChain::Done done) {
        controller->start(1, {640, 480}, {StreamResolution::native, VideoCodec::h264, 2'000'000, true}, done);
    });
    main.runPending();
    ASSERT_EQ(encoders.encoders().size(), 1u);
    auto emit = encoders.last().output;

    const Tessalink::VideoConfig config{VideoCodec::h264, 640, 480, {{0x67, 1, 2}, {0x68, 3}}};
    emit(config);
    auto message = tablet->nextMessage();
    ASSERT_TRUE(message);
    ASSERT_NE(message->get<Tessalink::VideoConfig>(), nullptr);
    EXPECT_EQ(*message->get<Tessalink::VideoConfig>(), config);

    struct Case {
        const char* name;
        std::optional<std::uint32_t> probe;   // noted at the current time
        std::int64_t frameOffsetUs;           // frame timestamp relative to the probe's arrival
        std::int64_t nowOffsetUs;             // clock when the frame leaves, relative to arrival
        std::uint32_t probeID;
        std::uint32_t hostMicros;
    };
    const Case cases[] = {
        {"stale timestamp takes the probe", 7, -2'500'000, 0, 7, 0},
        {"frame after the probe", 8, 1'000, 31'000, 8, 30'000},
        {"frame before the probe keeps it", 9, -5'000, 10'000, 0, 15'000},
        {"the kept probe goes with the next frame", std::nullopt, 2'000, 12'000, 9, 10'000},
        {"no probe pending", std::nullopt, 0, 1'999'999, 0, 1'999'999},
        {"a frame stamped at the probe's arrival", 10, 0, 1'000, 10, 1'000},
        {"a frame from the future", std::nullopt, 5'000, 0, 0, 0},
    };
    std::int64_t arrivalUs = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.probe) {
            hostClock.advance(10s);
            arrivalUs = hostClock.now() / 1000;
            controller->noteLatencyProbe(*c.probe);
        }
        hostClock.set((arrivalUs + c.nowOffsetUs) * 1000);
        Tessalink::VideoFrame frame;
        frame.timestamp = static_cast<std::uint64_t>(arrivalUs + c.frameOffsetUs);
        frame.isKeyframe = true;
        frame.data = {0, 0, 0, 1, 0x65};
        emit(frame);
        auto sent = tablet->nextMessage();
        ASSERT_TRUE(sent);
        const auto* video = sent->get<Tessalink::VideoFrame>();
        ASSERT_NE(video, nullptr);
        EXPECT_EQ(video->timestamp, frame.timestamp);
        EXPECT_TRUE(video->isKeyframe);
        EXPECT_EQ(video->data, frame.data);
        EXPECT_EQ(video->probeID, c.probeID);
        EXPECT_EQ(video->hostMicros, c.hostMicros);
    }

    // A probe belongs to its stream: one still pending when the stream stops is not answered by
    // the next stream's frames, even a stale one that takes any pending probe.
    controller->noteLatencyProbe(11);
    controller->enqueue([&](TaskChain::Done done) { controller->stop(done); });
    controller->enqueue([&](TaskChain::Done done) {
        controller->start(1, {640, 480}, {StreamResolution::native, VideoCodec::h264, 2'000'000, true}, done);
    });
    main.runPending();
    ASSERT_EQ(encoders.encoders().size(), 2u);
    Tessalink::VideoFrame stale;
    stale.timestamp = 1;
    stale.isKeyframe = true;
    stale.data = {0, 0, 0, 1, 0x65};
    encoders.last().output(stale);
    auto sent = tablet->nextMessage();
    ASSERT_TRUE(sent && sent->get<Tessalink::VideoFrame>());
    EXPECT_EQ(sent->get<Tessalink::VideoFrame>()->probeID, 0u);

    controller->enqueue([&](TaskChain::Done done) { controller->stop(done); });
    main.runPending();
}

}  // namespace
