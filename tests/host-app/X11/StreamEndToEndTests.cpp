// The whole road of a video frame on loopback: a test pattern drawn on a private X server is
// captured, encoded, sent by the stream controller through a real host server session, received
// by a real client session and decoded; the decoded picture shows the pattern's colours. The
// client's keyframe requests and latency probes are answered even while the screen stands still.
// A debug capture writes a movie of the main display.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/X11/RandrVirtualDisplays.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "host-app/settings/HostSettings.hpp"
#include "host-app/stream/StreamController.hpp"
#include "host-app/stream/StreamCoordinator.hpp"
#include "tests/support/HostBench.hpp"
#include "tests/support/ParamName.hpp"
#include "tests/support/QueueScheduler.hpp"
#include "tests/support/StreamLoopback.hpp"
#include "tests/support/ScreenPainter.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/TestIdentity.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Pelmaris::StreamController;
using Pelmaris::TaskChain;
using Pelmaris::XcbScreenCapture;
using Pelmaris::Testing::QueueScheduler;
using Tessalink::Message;
using Tessalink::Testing::HostBench;
using Tessalink::Testing::ScreenPainter;
using Tessalink::Testing::XServer;

namespace {

constexpr auto guard = 30s;

// What the client received and decoded, for the test thread to wait on.
class ClientScreen {
public:
    Pelmaris::Testing::LoopbackClient::PictureHandler pictures() {
        return [this](const Tessalink::PixelBuffer& picture) {
            std::lock_guard lock(mutex_);
            latest_ = picture;
            changed_.notify_all();
        };
    }
    Pelmaris::Testing::LoopbackClient::FrameHandler frames() {
        return [this](const Tessalink::VideoFrame& frame) {
            std::lock_guard lock(mutex_);
            frames_.push_back(frame);
            changed_.notify_all();
        };
    }

    /// Waits until a decoded picture satisfies `accept`; false when none did within the guard.
    template <typename Accept>
    bool waitForPicture(Accept accept) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, guard, [&] { return latest_.isValid() && accept(latest_); });
    }
    /// Waits until a received frame after the first `after` satisfies `accept`.
    template <typename Accept>
    std::optional<Tessalink::VideoFrame> waitForFrame(std::size_t after, Accept accept) {
        std::unique_lock lock(mutex_);
        std::optional<Tessalink::VideoFrame> found;
        changed_.wait_for(lock, guard, [&] {
            for (std::size_t i = after; i < frames_.size(); ++i) {
                if (accept(frames_[i])) {
                    found = frames_[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t framesReceived() {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Tessalink::VideoFrame> frames_;
    Tessalink::PixelBuffer latest_;
};

struct Yuv {
    int y;
    int u;
    int v;
};

Yuv sample(const Tessalink::PixelBuffer& picture, int x, int y) {
    const auto* luma = picture.planes[0] + static_cast<std::ptrdiff_t>(y) * picture.strides[0];
    const auto* chroma = picture.planes[1] + static_cast<std::ptrdiff_t>(y / 2) * picture.strides[1];
    return {luma[x], chroma[x & ~1], chroma[(x & ~1) + 1]};
}

// BT.709 video range of an sRGB colour.
Yuv bt709(std::uint32_t rgb) {
    const double r = (rgb >> 16) & 0xFF;
    const double g = (rgb >> 8) & 0xFF;
    const double b = rgb & 0xFF;
    const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    return {static_cast<int>(std::lround(16 + 219 * y / 255)),
            static_cast<int>(std::lround(128 + 224 * (b - y) / 1.8556 / 255)),
            static_cast<int>(std::lround(128 + 224 * (r - y) / 1.5748 / 255))};
}

bool near(const Yuv& got, const Yuv& want, int tolerance) {
    return std::abs(got.y - want.y) <= tolerance && std::abs(got.u - want.u) <= tolerance &&
           std::abs(got.v - want.v) <= tolerance;
}

struct Patch {
    int x;
    int y;
    std::uint32_t rgb;
};

// Colours compared at the centres of solid patches, far from edges the encoder may blur.
bool shows(const Tessalink::PixelBuffer& picture, const std::vector<Patch>& patches) {
    for (const auto& patch : patches) {
        if (!near(sample(picture, patch.x, patch.y), bt709(patch.rgb), 6)) {
            return false;
        }
    }
    return true;
}

TEST(StreamEndToEnd, TheClientSeesTheScreenAndItsKeyframeRequestsAndProbesAreAnswered) {
    auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = 640, .height = 480});
    ASSERT_TRUE(server) << server.error();
    auto painter = ScreenPainter::open((*server)->display());
    ASSERT_NE(painter, nullptr);
    const std::vector<Patch> pattern{{100, 100, 0xE02020}, {540, 100, 0x20C040}, {100, 380, 0x2040E0},
                                     {540, 380, 0xFFFFFF}, {320, 240, 0x808080}};
    painter->fill(0, 0, 640, 480, 0x808080);
    painter->fill(20, 20, 160, 160, 0xE02020);
    painter->fill(460, 20, 160, 160, 0x20C040);
    painter->fill(20, 300, 160, 160, 0x2040E0);
    painter->fill(460, 300, 160, 160, 0xFFFFFF);
    painter->sync();

    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    ClientScreen screen;
    Pelmaris::Testing::LoopbackClient client(bench, {640, 480}, screen.pictures(), screen.frames());
    ASSERT_TRUE(client.connected());
    auto screens = std::make_shared<XcbScreenCapture>((*server)->display());
    Pelmaris::Testing::LoopbackStream stream(
        bench, screens, screens->mainDisplay(), {640, 480},
        {Tessalink::StreamResolution::native, Tessalink::VideoCodec::h264, 8'000'000, false});
    ASSERT_TRUE(screen.waitForPicture([&](const auto& picture) { return shows(picture, pattern); }));

    // A still screen sends nothing new; a keyframe request makes a keyframe of the last frame.
    const auto before = screen.framesReceived();
    client.session().send(Message(Tessalink::RequestKeyframe{}));
    ASSERT_TRUE(screen.waitForFrame(before, [](const auto& frame) { return frame.isKeyframe; }));

    // A latency probe comes back in the next frame, made at once.
    const auto beforeProbe = screen.framesReceived();
    client.session().send(Message(Tessalink::LatencyProbe{42}));
    auto answer = screen.waitForFrame(beforeProbe, [](const auto& frame) { return frame.probeID != 0; });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->probeID, 42u);
    EXPECT_LT(answer->hostMicros, 2'000'000u);

    // A change on the screen reaches the client.
    painter->fill(460, 300, 160, 160, 0x101010);
    painter->sync();
    auto changed = pattern;
    changed[3].rgb = 0x101010;
    EXPECT_TRUE(screen.waitForPicture([&](const auto& picture) { return shows(picture, changed); }));
}

// Whether a picture shows `rgb` a quarter of the way in, away from the pointer, which a new
// X server puts in the middle of its first display.
bool showsAway(const Tessalink::PixelBuffer& picture, std::uint32_t rgb) {
    return near(sample(picture, picture.width / 4, picture.height / 4), bt709(rgb), 6);
}

// The host's stream policy on a desktop of two displays (the Xorg dummy's first two outputs):
// the streamed display is switched off mid-stream, and the client goes on receiving the main
// display; the session is not ended. With the desktop fitted, the fitted display is the one
// switched off.
struct DisplayGoneCase {
    const char* label;
    bool fitted;
};

class StreamedDisplayGoesAway : public ::testing::TestWithParam<DisplayGoneCase> {};

TEST_P(StreamedDisplayGoesAway, TheClientGoesOnReceivingTheMainDisplay) {
    auto server = XServer::start({.kind = XServer::Kind::xorgDummy});
    ASSERT_TRUE(server) << server.error();
    const auto display = (*server)->display();
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display, {"xrandr", "--addmode", "DUMMY1", "1024x768"}));
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(
        display, {"xrandr", "--output", "DUMMY1", "--mode", "1024x768", "--right-of", "DUMMY0"}));
    auto painter = ScreenPainter::open(display);
    ASSERT_NE(painter, nullptr);
    painter->fill(0, 0, 1920, 1080, 0x808080);
    painter->sync();
    auto screens = std::make_shared<XcbScreenCapture>(display);
    const auto listed = screens->displays();
    ASSERT_TRUE(listed && listed->size() == 2u);
    const std::uint32_t mainDisplay = listed->at(0).id;
    const std::uint32_t side = listed->at(1).id;
    ASSERT_EQ(screens->mainDisplay(), mainDisplay);

    HostBench bench;
    ASSERT_NE(bench.start(), 0);
    ClientScreen screen;
    Pelmaris::Testing::LoopbackClient client(bench, {1024, 768}, screen.pictures(), screen.frames());
    ASSERT_TRUE(client.connected());

    Tessalink::Testing::TempFolder folder;
    auto storage = std::make_shared<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto defaults = Tessalink::UserDefaults::open(std::string(Pelmaris::HostSettings::defaultsDomain), folder.path(), storage);
    auto settings = std::make_shared<Pelmaris::HostSettings>(defaults);
    QueueScheduler main;
    std::shared_ptr<Pelmaris::RandrVirtualDisplays> randr;
    std::shared_ptr<Pelmaris::StreamCoordinator> coordinator;
    // Where input goes and what the fit status says: the stream's display as the coordinator
    // settled it. Written on the main thread, read by the test.
    std::mutex mutex;
    std::condition_variable settled;
    std::uint32_t inputDisplay = 0;
    std::string fitStatus;
    int sessionsEnded = 0;
    auto opened = main.run([&] { return Pelmaris::RandrVirtualDisplays::open(display, main, defaults); });
    ASSERT_TRUE(opened) << opened.error();
    randr = *opened;
    main.run([&] {
        coordinator = Pelmaris::StreamCoordinator::create({
            main,
            settings,
            screens,
            randr,
            [&](std::shared_ptr<Tessalink::SessionOutbound> outbound, std::function<void()> onCaptureFailed) {
                return StreamController::create({main, screens}, std::move(outbound), std::move(onCaptureFailed));
            },
            [&](std::uint32_t id) {
                std::lock_guard lock(mutex);
                inputDisplay = id;
                settled.notify_all();
            },
            [] { return true; },
            [] { return true; },
        });
        coordinator->attach(bench.server->outbound(), [&] { ++sessionsEnded; });
        coordinator->fitStatus().observe([&](const std::optional<std::string>& status) {
            std::lock_guard lock(mutex);
            fitStatus = status.value_or("");
            settled.notify_all();
        });
        randr->setScreenChangeHandler([&] { coordinator->displayParametersChanged(); });
        coordinator->sessionStarted(1024, 768, 1);
        Tessalink::StreamRequest request;
        request.displayID = side;
        request.maxBitrate = 8'000'000;
        request.resolution = Tessalink::StreamResolution::fitClient;
        request.codec = Tessalink::VideoCodec::h264;
        if (GetParam().fitted) {
            request.fit = Tessalink::DesktopFit{1280, 960, Tessalink::DesktopSize::standard};
        }
        coordinator->handleStreamRequest(request);
    });
    // The host controller's part: a keyframe for each request of the client's decoder. It ends
    // with the session, before the main thread goes.
    struct Answers {
        HostBench& bench;
        std::thread thread;
        ~Answers() {
            bench.server->endSession(Tessalink::ByeReason::normal);
            thread.join();
        }
    } answers{bench, std::thread([&] {
                  while (auto event = bench.nextEvent()) {
                      if (event->get<Tessalink::HostServerEvent::SessionEnded>()) {
                          return;
                      }
                      const auto* message = event->get<Tessalink::HostServerEvent::Message>();
                      if (message != nullptr && message->message.get<Tessalink::RequestKeyframe>()) {
                          main.post([&] {
                              if (coordinator && coordinator->stream()) {
                                  coordinator->stream()->requestKeyframe();
                              }
                          });
                      }
                  }
              })};
    // Once the side display streams (fitted, when asked), what is drawn there reaches the client.
    auto streaming = [&](std::uint32_t id) {
        std::unique_lock lock(mutex);
        return settled.wait_for(lock, guard, [&] {
            return inputDisplay == id && (!GetParam().fitted || fitStatus.starts_with("Desktop fitted"));
        });
    };
    ASSERT_TRUE(streaming(side)) << "the side display never streamed; fit status: " << fitStatus;
    painter->fill(1920, 0, 2176, 4096, 0x20C040);
    painter->sync();
    ASSERT_TRUE(screen.waitForPicture([](const auto& picture) { return showsAway(picture, 0x20C040); }))
        << "the side display never reached the client";

    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display, {"xrandr", "--output", "DUMMY1", "--off"}));
    // Once the stream follows the main display (and, fitted, the main display has taken the
    // fit), what is drawn there reaches the client.
    ASSERT_TRUE(streaming(mainDisplay)) << "the stream never turned to the main display; fit status: " << fitStatus;
    painter->fill(0, 0, 4096, 4096, 0xE02020);
    painter->sync();
    const auto before = screen.framesReceived();
    EXPECT_TRUE(screen.waitForPicture([](const auto& picture) { return showsAway(picture, 0xE02020); }))
        << "the main display never reached the client ";
    EXPECT_GT(screen.framesReceived(), before);
    EXPECT_EQ(main.run([&] { return sessionsEnded; }), 0) << "the session was ended";

    // The stream stops before the main thread goes: capture reports its stop there.
    std::promise<void> stopped;
    main.run([&] {
        randr->setScreenChangeHandler({});
        coordinator->sessionEnded(false);
        coordinator->stream()->enqueue([&](TaskChain::Done done) {
            done();
            stopped.set_value();
        });
    });
    ASSERT_EQ(stopped.get_future().wait_for(guard), std::future_status::ready);
    main.run([&] {
        coordinator.reset();
        randr.reset();
    });
}

INSTANTIATE_TEST_SUITE_P(Desktops, StreamedDisplayGoesAway,
                         ::testing::Values(DisplayGoneCase{"unfitted", false}, DisplayGoneCase{"fitted", true}),
                         Tessalink::Testing::NamedByLabel{});

TEST(DebugCapture, RecordsTheMainDisplayIntoAMovie) {
    auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = 800, .height = 600});
    ASSERT_TRUE(server) << server.error();
    auto painter = ScreenPainter::open((*server)->display());
    ASSERT_NE(painter, nullptr);
    painter->fill(0, 0, 800, 600, 0x3060A0);
    painter->sync();
    Tessalink::Testing::TempFolder folder;
    QueueScheduler main;
    auto screens = std::make_shared<XcbScreenCapture>((*server)->display());

    std::mutex mutex;
    std::condition_variable finished;
    std::optional<std::expected<StreamController::RecordingResult, Pelmaris::StreamError>> result;
    // 2025-03-04 05:06:07 local time.
    std::tm local{};
    local.tm_year = 125;
    local.tm_mon = 2;
    local.tm_mday = 4;
    local.tm_hour = 5;
    local.tm_min = 6;
    local.tm_sec = 7;
    local.tm_isdst = -1;
    const auto when = std::chrono::system_clock::from_time_t(std::mktime(&local));
    main.run([&] {
        StreamController::recordDebugCapture({main, screens}, 1s, folder.path(), when, [&](auto outcome) {
            std::lock_guard lock(mutex);
            result = std::move(outcome);
            finished.notify_all();
        });
    });
    // The screen changes while it records.
    painter->fill(100, 100, 200, 200, 0xFFFFFF);
    painter->sync();
    std::unique_lock lock(mutex);
    ASSERT_TRUE(finished.wait_for(lock, guard, [&] { return result.has_value(); }));
    ASSERT_TRUE(*result) << result->error().description();
    const auto& recording = result->value();
    EXPECT_EQ(recording.url, folder.path() / "Pelmaris-20250304-050607.mov");
    EXPECT_GE(recording.frames, 1);
    ASSERT_TRUE(std::filesystem::exists(recording.url));

    AVFormatContext* movie = nullptr;
    ASSERT_EQ(avformat_open_input(&movie, recording.url.c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(movie, nullptr), 0);
    ASSERT_EQ(movie->nb_streams, 1u);
    EXPECT_EQ(movie->streams[0]->codecpar->width, 800);
    EXPECT_EQ(movie->streams[0]->codecpar->height, 600);
    avformat_close_input(&movie);
}

}  // namespace
