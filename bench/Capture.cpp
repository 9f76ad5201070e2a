// Screen capture and the whole stream on private X servers, each figure beside a reference
// measured in the same run:
//
//   Grab/...            the bare reference: one MIT-SHM GetImage of the whole screen,
//                       back to back on a still screen
//   GrabPaced/...       the same grab after a full-screen change, at most 60 a second as the
//                       capture runs: what the server's copy costs the capture
//   GrabPacedConvert/.. that grab, then the whole screen converted to NV12 on one thread: what
//                       the plain way of capturing a frame costs
//   Capture/full/...    capture + conversion of a frame after a full-screen change, from the
//                       moment the capturer looks at the damage to the frame handed on
//   Capture/typing/...  the same after a typing-sized change (9 x 14 pixels)
//   Convert/...         BGRX -> NV12 of a whole frame: ours (BT.709), libyuv (BT.601 only in
//                       this libyuv), swscale (BT.709)
//   Latency/ours/...    screen to decoded picture through a real host session and client
//                       session on loopback, the screen changing every frame (a frame counter
//                       painted on it and read back from the decoded picture): p50, p95, fps;
//                       beside them the median of each stage of the chain (paint to grab,
//                       grab and conversion, gate + encoder + send, network, decode) and the
//                       frames captured and sent per second
//   Latency/ffmpeg/...  the same screen through `ffmpeg -f x11grab` -> libx264 ultrafast
//                       zerolatency, decoded by libavcodec
//   StaticCpu/...       CPU of the host over 10 s of a still screen with a client connected
//                       (ours, pointer shown), against ffmpeg x11grab -> libx264 on the same
//   FrameCost/...       CPU time per streamed frame of a screen that changes every frame at
//                       60 Hz, 1920x1080: the host (every thread of this process but the
//                       client's decoder) against the ffmpeg process of the same pipeline
//
// Sizes: 1920x1080 and 2388x1492. Latency figures use p50 as the benchmark time, CPU figures
// the CPU time used, so the ratio lines compare those.
// The back-to-back grab runs until it has measured a second. The paced grabs and the captures
// measure a few milliseconds or less of each iteration they wait tens of milliseconds for (the
// pace of 60 a second, the capturer's look at the damage), so they run a fixed number of
// iterations: asked for a second of measured time, the typing-sized capture took minutes.

#include <benchmark/benchmark.h>

#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/shm.h>

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "Tessalink/Core/Log.hpp"
#include "bench/support/ProcessCpu.hpp"
#include "bench/support/RatioReporter.hpp"
#include "host-app/X11/Nv12Conversion.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "tests/support/ScreenPainter.hpp"
#include "tests/support/StreamLoopback.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Pelmaris::XcbScreenCapture;
using Tessalink::PixelBuffer;
using Tessalink::Testing::ScreenPainter;
using Tessalink::Testing::XServer;

namespace {

// 240 frames at 60 a second give a steady p50 and p95.
constexpr auto latencyRun = 4s;
constexpr auto staticRun = 10s;
// Iterations of a paced grab (at 60 a second, 3 s) and of a capture (20 to 40 ms each).
constexpr int pacedGrabs = 180;
constexpr int captures = 150;

std::int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ the screens

struct Screen {
    std::unique_ptr<XServer> server;
    std::unique_ptr<ScreenPainter> painter;
    std::shared_ptr<XcbScreenCapture> screens;
    std::uint32_t display = 0;
    int width = 0;
    int height = 0;
};

// One Xvfb per size, kept for the whole run.
Screen& screen(int width, int height) {
    static std::map<std::pair<int, int>, Screen> screens;
    auto& s = screens[{width, height}];
    if (!s.server) {
        auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = width, .height = height});
        if (!server) {
            std::fprintf(stderr, "%s\n", server.error().c_str());
            std::abort();
        }
        s.server = std::move(*server);
        s.painter = ScreenPainter::open(s.server->display());
        s.screens = std::make_shared<XcbScreenCapture>(s.server->display());
        s.display = s.screens->mainDisplay();
        s.width = width;
        s.height = height;
    }
    return s;
}

// Screen-like content that changes everywhere: a background, blocks of colour and a frame
// counter of 24 blocks (16 bits of the count, 8 bits of its complement) in the top-left corner.
constexpr int counterBlock = 24;
constexpr int counterBits = 24;

void paintFrame(ScreenPainter& painter, std::uint32_t n, int width, int height) {
    // Drawn off screen and shown in one go, as applications present their frames.
    painter.beginFrame();
    painter.fill(0, 0, width, height, n % 2 ? 0x2A2F3A : 0x303540);
    std::minstd_rand random(n);
    for (int i = 0; i < 48; ++i) {
        painter.fill(static_cast<int>(random() % static_cast<unsigned>(width - 120)),
                     static_cast<int>(random() % static_cast<unsigned>(height - 60)), 120, 60,
                     static_cast<std::uint32_t>(random()) & 0xFFFFFF);
    }
    const std::uint32_t code = (n & 0xFFFF) | ((~n & 0xFF) << 16);
    for (int bit = 0; bit < counterBits; ++bit) {
        painter.fill(8 + bit * counterBlock, 8, counterBlock, counterBlock, (code >> bit) & 1 ? 0xFFFFFF : 0x000000);
    }
    painter.present();
}

// The counter painted on a decoded picture; absent when it does not read cleanly.
std::optional<std::uint32_t> readCounter(const std::uint8_t* luma, int stride) {
    std::uint32_t code = 0;
    for (int bit = 0; bit < counterBits; ++bit) {
        const int x = 8 + bit * counterBlock + counterBlock / 2;
        const int y = 8 + counterBlock / 2;
        const int value = luma[y * stride + x];
        if (value > 60 && value < 190) {
            return std::nullopt;
        }
        code |= static_cast<std::uint32_t>(value >= 128) << bit;
    }
    const std::uint32_t n = code & 0xFFFF;
    if (((code >> 16) & 0xFF) != (~n & 0xFF)) {
        return std::nullopt;
    }
    return n;
}

// ------------------------------------------------------------------ capture and conversion

// One MIT-SHM GetImage of the whole screen per iteration. `paced`: as the capture sees it,
// after a full-screen change and at most 60 times a second, so the server's copy starts from
// pictures that left the caches while it was idle; otherwise back to back on a still screen.
// `convert`: the grabbed screen is then converted to NV12 in one piece, and that counts too.
void grabWhole(benchmark::State& state, bool paced, bool convert = false) {
    auto& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    xcb_connection_t* c = xcb_connect(s.server->display().c_str(), nullptr);
    const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const std::size_t size = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4;
    const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    void* memory = shmat(id, nullptr, 0);
    const xcb_shm_seg_t segment = xcb_generate_id(c);
    std::free(xcb_request_check(c, xcb_shm_attach_checked(c, segment, static_cast<std::uint32_t>(id), 0)));
    shmctl(id, IPC_RMID, nullptr);
    auto nv12 = PixelBuffer::allocate(PixelBuffer::Format::nv12, s.width, s.height);
    std::uint32_t n = 0;
    auto next = Clock::now();
    for (auto _ : state) {
        if (paced) {
            s.painter->fill(0, 0, s.width, s.height, ++n % 2 ? 0x3A4050 : 0x303540);
            s.painter->sync();
            std::this_thread::sleep_until(next);
        }
        const auto start = Clock::now();
        next = start + std::chrono::microseconds(16'667);
        std::free(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, root->root, 0, 0, static_cast<std::uint16_t>(s.width),
                              static_cast<std::uint16_t>(s.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment, 0),
            nullptr));
        if (convert) {
            Pelmaris::Nv12Conversion::convert({static_cast<const std::uint8_t*>(memory), s.width * 4,
                                               nv12.mutablePlane(0), nv12.strides[0], nv12.mutablePlane(1),
                                               nv12.strides[1]},
                                              0, 0, s.width & ~1, s.height & ~1);
        }
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
    xcb_shm_detach(c, segment);
    xcb_disconnect(c);
    shmdt(memory);
}

void Grab(benchmark::State& state) {
    grabWhole(state, false);
}
void GrabPaced(benchmark::State& state) {
    grabWhole(state, true);
}
void GrabPacedConvert(benchmark::State& state) {
    grabWhole(state, true, true);
}

// Waits for frames and keeps how long each took from the capturer's first look to hand-over.
class CaptureTimes {
public:
    Pelmaris::Capturer::FrameHandler handler() {
        return [this](const PixelBuffer&, Tessalink::MediaTime time) {
            const auto took = nowNs() - static_cast<std::int64_t>(time.value);
            std::lock_guard lock(mutex_);
            last_ = took;
            ++frames_;
            arrived_.notify_all();
        };
    }
    // Nanoseconds of the next frame after `seen` frames; -1 when none came.
    std::int64_t waitPast(std::int64_t seen) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, 10s, [&] { return frames_ > seen; })) {
            return -1;
        }
        return last_;
    }
    std::int64_t frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::int64_t frames_ = 0;
    std::int64_t last_ = 0;
};

template <typename Done>
void startCapturer(Pelmaris::Capturer& capturer, const Screen& s, Done&& done) {
    std::promise<void> started;
    capturer.start(s.display, s.width, s.height, false, [&](auto) { started.set_value(); });
    started.get_future().wait();
    done();
}

void CaptureChange(benchmark::State& state, bool fullScreen) {
    auto& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    s.painter->fill(0, 0, s.width, s.height, 0x303540);
    s.painter->sync();
    CaptureTimes times;
    auto capturer = s.screens->makeCapturer(times.handler(), [](std::string) {});
    startCapturer(*capturer, s, [] {});
    times.waitPast(0);
    std::uint32_t n = 0;
    for (auto _ : state) {
        const auto seen = times.frames();
        ++n;
        if (fullScreen) {
            s.painter->fill(0, 0, s.width, s.height, n % 2 ? 0x3A4050 : 0x303540);
        } else {
            s.painter->fill(200 + static_cast<int>(n % 80) * 10, 300, 9, 14, n % 2 ? 0xFFFFFF : 0x101010);
        }
        s.painter->sync();
        const auto took = times.waitPast(seen);
        if (took < 0) {
            state.SkipWithError("no frame");
            break;
        }
        state.SetIterationTime(static_cast<double>(took) / 1e9);
    }
    std::promise<void> stopped;
    capturer->stop([&] { stopped.set_value(); });
    stopped.get_future().wait();
}

void CaptureFull(benchmark::State& state) {
    CaptureChange(state, true);
}
void CaptureTyping(benchmark::State& state) {
    CaptureChange(state, false);
}

std::vector<std::uint8_t> randomFrame(int width, int height) {
    std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    std::minstd_rand random(3);
    for (auto& byte : bgrx) {
        byte = static_cast<std::uint8_t>(random());
    }
    return bgrx;
}

// Times `convert(bgrx, out)` of a whole frame of the state's size.
template <typename Convert>
void timeConversion(benchmark::State& state, Convert convert) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto bgrx = randomFrame(width, height);
    auto out = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    for (auto _ : state) {
        const auto start = Clock::now();
        convert(bgrx, out);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void ConvertOurs(benchmark::State& state) {
    timeConversion(state, [](const std::vector<std::uint8_t>& bgrx, PixelBuffer& out) {
        Pelmaris::Nv12Conversion::convert({bgrx.data(), out.width * 4, out.mutablePlane(0), out.strides[0],
                                           out.mutablePlane(1), out.strides[1]},
                                          0, 0, out.width, out.height);
    });
}

void ConvertLibyuv(benchmark::State& state) {
    timeConversion(state, [](const std::vector<std::uint8_t>& bgrx, PixelBuffer& out) {
        libyuv::ARGBToNV12(bgrx.data(), out.width * 4, out.mutablePlane(0), out.strides[0], out.mutablePlane(1),
                           out.strides[1], out.width, out.height);
    });
}

void ConvertSwscale(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    SwsContext* context = sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_NV12, SWS_POINT,
                                         nullptr, nullptr, nullptr);
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context, bt709, 0, bt709, 0, 0, 1 << 16, 1 << 16);
    timeConversion(state, [context](const std::vector<std::uint8_t>& bgrx, PixelBuffer& out) {
        const std::uint8_t* source[] = {bgrx.data()};
        const int sourceStride[] = {out.width * 4};
        std::uint8_t* target[] = {out.mutablePlane(0), out.mutablePlane(1)};
        const int targetStride[] = {out.strides[0], out.strides[1]};
        sws_scale(context, source, sourceStride, 0, out.height, target, targetStride);
    });
    sws_freeContext(context);
}

// ------------------------------------------------------------------ latency

// Frame counters painted on the screen, with the moment each was on it, and what came back.
// For our stream it also follows each frame through the chain by its capture time: handed on
// by the capturer, sent by the host (the host's own stamp), received by the client, decoded.
class LatencyMeter {
public:
    void painted(std::uint32_t n) {
        std::lock_guard lock(mutex_);
        paintedAt_[n] = nowNs();
    }
    // The capturer handed on the frame taken at `captured` (microseconds, the stream's clock).
    void grabbed(std::uint64_t captured) {
        const auto at = nowNs();
        std::lock_guard lock(mutex_);
        grabbedAt_[captured] = at;
        if (counting_) {
            ++grabbed_;
        }
    }
    void received(const Tessalink::VideoFrame& frame) {
        const auto at = nowNs();
        std::lock_guard lock(mutex_);
        if (counting_ && frame.hostMicros > 0) {
            hostMs_.push_back(frame.hostMicros / 1000.0);
        }
        if (frame.hostMicros > 0) {
            receivedAt_[frame.timestamp] = {at, frame.hostMicros};
        }
        if (counting_) {
            ++received_;
        }
    }
    // A decoded picture; `captured` is its presentation time where the stream carries it.
    void decoded(const std::uint8_t* luma, int stride, std::optional<std::uint64_t> captured = {}) {
        const auto at = nowNs();
        const auto n = readCounter(luma, stride);
        std::lock_guard lock(mutex_);
        if (counting_) {
            ++decoded_;
        }
        if (!n || (last_ && *n <= *last_)) {
            return;
        }
        last_ = n;
        const auto painted = paintedAt_.find(*n);
        if (painted == paintedAt_.end() || !counting_) {
            return;
        }
        latencies_.push_back(static_cast<double>(at - painted->second) / 1e6);
        if (!captured) {
            return;
        }
        const auto grabbed = grabbedAt_.find(*captured);
        const auto received = receivedAt_.find(*captured);
        if (grabbed == grabbedAt_.end() || received == receivedAt_.end()) {
            return;
        }
        // Microseconds on one clock: the capture times are the monotonic clock's.
        const double paintedUs = static_cast<double>(painted->second) / 1e3;
        const double capturedUs = static_cast<double>(*captured);
        const double grabbedUs = static_cast<double>(grabbed->second) / 1e3;
        const double sentUs = capturedUs + received->second.hostMicros;
        const double receivedUs = static_cast<double>(received->second.at) / 1e3;
        const double decodedUs = static_cast<double>(at) / 1e3;
        const double stages[] = {capturedUs - paintedUs, grabbedUs - capturedUs, sentUs - grabbedUs,
                                 receivedUs - sentUs, decodedUs - receivedUs};
        for (std::size_t i = 0; i < std::size(stages); ++i) {
            stages_[i].push_back(stages[i] / 1000.0);
        }
    }
    void count(bool on) {
        std::lock_guard lock(mutex_);
        counting_ = on;
        if (on) {
            latencies_.clear();
            hostMs_.clear();
            for (auto& stage : stages_) {
                stage.clear();
            }
            grabbed_ = 0;
            received_ = 0;
            decoded_ = 0;
        }
    }
    // p50, p95 in milliseconds and frames shown per second over `seconds`; for our stream the
    // median of each stage and the frames that passed each point per second. Returns the p50
    // in seconds, for the benchmarks whose time it is.
    double report(benchmark::State& state, double seconds) {
        std::lock_guard lock(mutex_);
        const auto quantile = [](std::vector<double> values, double q) {
            std::sort(values.begin(), values.end());
            return values.empty()
                       ? 0.0
                       : values[std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())))];
        };
        state.counters["p50_ms"] = quantile(latencies_, 0.5);
        state.counters["p95_ms"] = quantile(latencies_, 0.95);
        state.counters["fps"] = static_cast<double>(latencies_.size()) / seconds;
        if (!hostMs_.empty()) {
            // Capture to send, as the host stamps it into each frame.
            state.counters["host_p50_ms"] = quantile(hostMs_, 0.5);
        }
        if (!stages_[0].empty()) {
            static constexpr const char* names[] = {"1_paint_to_grab_ms", "2_grab_convert_ms", "3_gate_encode_send_ms",
                                                    "4_network_ms", "5_decode_ms"};
            for (std::size_t i = 0; i < std::size(names); ++i) {
                state.counters[names[i]] = quantile(stages_[i], 0.5);
            }
            state.counters["captured_fps"] = static_cast<double>(grabbed_) / seconds;
            state.counters["sent_fps"] = static_cast<double>(received_) / seconds;
        }
        return quantile(latencies_, 0.5) / 1000.0;
    }
    // Frames the client received (our stream) and pictures decoded, while counting.
    std::int64_t framesReceived() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    std::int64_t framesDecoded() {
        std::lock_guard lock(mutex_);
        return decoded_;
    }

private:
    struct Received {
        std::int64_t at = 0;
        std::uint32_t hostMicros = 0;
    };

    std::mutex mutex_;
    std::map<std::uint32_t, std::int64_t> paintedAt_;
    std::map<std::uint64_t, std::int64_t> grabbedAt_;
    std::map<std::uint64_t, Received> receivedAt_;
    std::optional<std::uint32_t> last_;
    std::vector<double> latencies_;
    std::vector<double> hostMs_;
    std::array<std::vector<double>, 5> stages_;
    std::int64_t grabbed_ = 0;
    std::int64_t received_ = 0;
    std::int64_t decoded_ = 0;
    bool counting_ = false;
};

// The screens as the host sees them, with each frame's hand-over from the capturer noted.
class MeteredScreens : public Pelmaris::ScreenCapture {
public:
    MeteredScreens(std::shared_ptr<Pelmaris::ScreenCapture> screens, LatencyMeter& meter)
        : screens_(std::move(screens)), meter_(meter) {}

    std::expected<std::vector<Tessalink::DisplayInfo>, Pelmaris::CaptureError> displays() override {
        return screens_->displays();
    }
    Tessalink::VideoSize nativeSize(std::uint32_t display) override { return screens_->nativeSize(display); }
    std::uint32_t mainDisplay() override { return screens_->mainDisplay(); }
    std::unique_ptr<Pelmaris::Capturer> makeCapturer(Pelmaris::Capturer::FrameHandler onFrame,
                                                     Pelmaris::Capturer::StopHandler onStop) override {
        return screens_->makeCapturer(
            [this, onFrame = std::move(onFrame)](const PixelBuffer& buffer, Tessalink::MediaTime time) {
                meter_.grabbed(Tessalink::VideoFormat::microseconds(time));
                onFrame(buffer, time);
            },
            std::move(onStop));
    }

private:
    std::shared_ptr<Pelmaris::ScreenCapture> screens_;
    LatencyMeter& meter_;
};

// Paints a new frame every 1/60 s until stopped.
class Animator {
public:
    Animator(Screen& s, LatencyMeter& meter) : thread_([this, &s, &meter] {
        auto painter = ScreenPainter::open(s.server->display());
        auto next = Clock::now();
        for (std::uint32_t n = 1; !stop_.load(); ++n) {
            paintFrame(*painter, n, s.width, s.height);
            painter->sync();
            meter.painted(n);
            next += std::chrono::microseconds(16'667);
            std::this_thread::sleep_until(next);
        }
    }) {}
    ~Animator() {
        stop_.store(true);
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// CPU seconds of this process's threads but the client's decoder ("decoder", which its
// FFmpeg threads inherit): what the host spends, with the client in the same process.
double hostCpuSeconds() {
    double seconds = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto open = text.find('(');
        const auto close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) {
            continue;
        }
        if (text.substr(open + 1, close - open - 1) == "decoder") {
            continue;
        }
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long ticks = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14 || i == 15) {
                ticks += std::stol(field);
            }
        }
        seconds += static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return seconds;
}

// Our stream of the animated screen. `cost`: the benchmark's time is the host's CPU time per
// frame the client received, not the latency.
void streamOurs(benchmark::State& state, bool cost) {
    auto& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    const Tessalink::VideoSize size{static_cast<double>(s.width), static_cast<double>(s.height)};
    for (auto _ : state) {
        LatencyMeter meter;
        Tessalink::Testing::HostBench bench;
        bench.start();
        Pelmaris::Testing::LoopbackClient client(
            bench, size, {}, [&](const Tessalink::VideoFrame& frame) { meter.received(frame); },
            [&](const Tessalink::VideoDecoder::Image& image) {
                meter.decoded(image.buffer.planes[0], image.buffer.strides[0],
                              Tessalink::VideoFormat::microseconds(image.presentationTime));
            });
        if (!client.connected()) {
            state.SkipWithError("client did not connect");
            return;
        }
        Pelmaris::Testing::LoopbackStream stream(
            bench, std::make_shared<MeteredScreens>(s.screens, meter), s.display, size,
            {Tessalink::StreamResolution::native, Tessalink::VideoCodec::h264, 20'000'000, false});
        Animator animator(s, meter);
        std::this_thread::sleep_for(1s);  // settle: first keyframe, encoder warm
        meter.count(true);
        const double before = hostCpuSeconds();
        std::this_thread::sleep_for(latencyRun);
        const double used = hostCpuSeconds() - before;
        meter.count(false);
        const double p50 = meter.report(state, std::chrono::duration<double>(latencyRun).count());
        const auto frames = std::max<std::int64_t>(1, meter.framesReceived());
        state.counters["cpu_ms_per_frame"] = 1000.0 * used / static_cast<double>(frames);
        // One time per iteration: manual times add up.
        state.SetIterationTime(cost ? used / static_cast<double>(frames) : p50);
    }
}

void LatencyOurs(benchmark::State& state) {
    streamOurs(state, false);
}
void FrameCostOurs(benchmark::State& state) {
    streamOurs(state, true);
}

// A child process whose standard output the caller reads.
struct Child {
    pid_t pid = -1;
    int output = -1;

    explicit Child(std::vector<std::string> argv, bool readOutput) {
        int fds[2] = {-1, -1};
        if (readOutput && pipe(fds) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(readOutput ? fds[1] : null, 1);
            dup2(null, 2);
            std::vector<char*> args;
            for (auto& arg : argv) {
                args.push_back(arg.data());
            }
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        if (readOutput) {
            close(fds[1]);
            output = fds[0];
        }
    }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output >= 0) {
            close(output);
        }
    }
    // CPU seconds the child has used.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        long utime = 0;
        long stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) {
                utime = std::stol(field);
            } else if (i == 15) {
                stime = std::stol(field);
            }
        }
        return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
};

std::vector<std::string> ffmpegCommand(const Screen& s, const std::string& output) {
    return {"ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "x11grab", "-framerate", "60", "-draw_mouse", "0", "-video_size",
            std::to_string(s.width) + "x" + std::to_string(s.height), "-i", s.server->display(), "-c:v", "libx264",
            "-preset", "ultrafast", "-tune", "zerolatency", "-flush_packets", "1", "-f", "h264", output};
}

// The ffmpeg pipeline on the animated screen; `cost` as for `streamOurs`, with the ffmpeg
// process's CPU time per frame it streamed (each one the reader decoded).
void streamFfmpeg(benchmark::State& state, bool cost) {
    auto& s = screen(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    for (auto _ : state) {
        LatencyMeter meter;
        Child ffmpeg(ffmpegCommand(s, "-"), true);
        // Decode its Annex B stream as it comes, one thread, no delay, as a client would.
        std::thread reader([&] {
            const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
            AVCodecContext* context = avcodec_alloc_context3(codec);
            context->flags |= AV_CODEC_FLAG_LOW_DELAY;
            context->thread_count = 1;
            avcodec_open2(context, codec, nullptr);
            AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_H264);
            AVPacket* packet = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            std::vector<std::uint8_t> buffer(1 << 20);
            for (;;) {
                const auto n = read(ffmpeg.output, buffer.data(), buffer.size());
                if (n <= 0) {
                    break;
                }
                const std::uint8_t* data = buffer.data();
                int left = static_cast<int>(n);
                while (left > 0) {
                    const int used = av_parser_parse2(parser, context, &packet->data, &packet->size, data, left,
                                                      AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
                    data += used;
                    left -= used;
                    if (packet->size > 0 && avcodec_send_packet(context, packet) == 0) {
                        while (avcodec_receive_frame(context, frame) == 0) {
                            meter.decoded(frame->data[0], frame->linesize[0]);
                        }
                    }
                }
            }
            av_frame_free(&frame);
            av_packet_free(&packet);
            av_parser_close(parser);
            avcodec_free_context(&context);
        });
        double used = 0;
        {
            Animator animator(s, meter);
            std::this_thread::sleep_for(1s);
            meter.count(true);
            const double before = ffmpeg.cpuSeconds();
            std::this_thread::sleep_for(latencyRun);
            used = ffmpeg.cpuSeconds() - before;
            meter.count(false);
        }
        const double p50 = meter.report(state, std::chrono::duration<double>(latencyRun).count());
        const auto frames = std::max<std::int64_t>(1, meter.framesDecoded());
        state.counters["cpu_ms_per_frame"] = 1000.0 * used / static_cast<double>(frames);
        state.SetIterationTime(cost ? used / static_cast<double>(frames) : p50);
        kill(ffmpeg.pid, SIGTERM);
        reader.join();
    }
}

void LatencyFfmpeg(benchmark::State& state) {
    streamFfmpeg(state, false);
}
void FrameCostFfmpeg(benchmark::State& state) {
    streamFfmpeg(state, true);
}

// ------------------------------------------------------------------ a still screen

using PelmarisBench::processCpuSeconds;

void StaticCpuOurs(benchmark::State& state) {
    auto& s = screen(1920, 1080);
    const Tessalink::VideoSize size{static_cast<double>(s.width), static_cast<double>(s.height)};
    s.painter->fill(0, 0, s.width, s.height, 0x303540);
    s.painter->sync();
    for (auto _ : state) {
        Tessalink::Testing::HostBench bench;
        bench.start();
        Pelmaris::Testing::LoopbackClient client(bench, size, {});
        if (!client.connected()) {
            state.SkipWithError("client did not connect");
            return;
        }
        // As a user has it: the pointer shown.
        Pelmaris::Testing::LoopbackStream stream(
            bench, s.screens, s.display, size,
            {Tessalink::StreamResolution::native, Tessalink::VideoCodec::h264, 20'000'000, true});
        std::this_thread::sleep_for(1s);  // the first frame has gone out
        const auto framesBefore = client.framesReceived();
        const double before = processCpuSeconds();
        std::this_thread::sleep_for(staticRun);
        const double used = processCpuSeconds() - before;
        state.counters["cpu_percent"] = 100.0 * used / std::chrono::duration<double>(staticRun).count();
        state.counters["frames_sent"] = static_cast<double>(client.framesReceived() - framesBefore);
        state.SetIterationTime(used);
    }
}

void StaticCpuFfmpeg(benchmark::State& state) {
    auto& s = screen(1920, 1080);
    for (auto _ : state) {
        Child ffmpeg(ffmpegCommand(s, "/dev/null"), false);
        std::this_thread::sleep_for(1s);
        const double before = ffmpeg.cpuSeconds();
        std::this_thread::sleep_for(staticRun);
        const double used = ffmpeg.cpuSeconds() - before;
        state.counters["cpu_percent"] = 100.0 * used / std::chrono::duration<double>(staticRun).count();
        state.counters["frames_sent"] = 60.0 * std::chrono::duration<double>(staticRun).count();
        state.SetIterationTime(used);
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({2388, 1492})->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(Grab)->Apply(sizes)->MinTime(1);
BENCHMARK(GrabPaced)->Apply(sizes)->Iterations(pacedGrabs);
BENCHMARK(GrabPacedConvert)->Apply(sizes)->Iterations(pacedGrabs);
BENCHMARK(CaptureFull)->Apply(sizes)->Iterations(captures);
BENCHMARK(CaptureTyping)->Apply(sizes)->Iterations(captures);
BENCHMARK(ConvertOurs)->Apply(sizes);
BENCHMARK(ConvertLibyuv)->Apply(sizes);
BENCHMARK(ConvertSwscale)->Apply(sizes);
BENCHMARK(LatencyOurs)->Apply(sizes)->Iterations(1);
BENCHMARK(LatencyFfmpeg)->Apply(sizes)->Iterations(1);
BENCHMARK(FrameCostOurs)->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(FrameCostFfmpeg)->Args({1920, 1080})->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StaticCpuOurs)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(StaticCpuFfmpeg)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    Tessalink::Log::capture().setLevel(Tessalink::Log::Level::warning);
    Tessalink::Log::encode().setLevel(Tessalink::Log::Level::warning);
    Tessalink::Log::net().setLevel(Tessalink::Log::Level::warning);
    Tessalink::Log::decode().setLevel(Tessalink::Log::Level::warning);
    benchmark::Initialize(&argc, argv);
    std::multimap<std::string, std::string> pairs;
    for (const char* size : {"1920/1080", "2388/1492"}) {
        const std::string s = size;
        const std::string grab = "Grab/" + s + "/min_time:1.000/manual_time";
        const std::string paced = "/" + s + "/iterations:" + std::to_string(pacedGrabs) + "/manual_time";
        const std::string captured = "/" + s + "/iterations:" + std::to_string(captures) + "/manual_time";
        pairs.emplace("CaptureFull" + captured, grab);
        pairs.emplace("CaptureTyping" + captured, grab);
        // The same change against the grab that starts from it as the capture does.
        pairs.emplace("CaptureFull" + captured, "GrabPaced" + paced);
        pairs.emplace("CaptureFull" + captured, "GrabPacedConvert" + paced);
        pairs.emplace("ConvertLibyuv/" + s + "/manual_time", "ConvertOurs/" + s + "/manual_time");
        pairs.emplace("ConvertSwscale/" + s + "/manual_time", "ConvertOurs/" + s + "/manual_time");
        pairs.emplace("LatencyOurs/" + s + "/iterations:1/manual_time", "LatencyFfmpeg/" + s + "/iterations:1/manual_time");
    }
    pairs.emplace("StaticCpuOurs/iterations:1/manual_time", "StaticCpuFfmpeg/iterations:1/manual_time");
    pairs.emplace("FrameCostOurs/1920/1080/iterations:1/manual_time",
                  "FrameCostFfmpeg/1920/1080/iterations:1/manual_time");
    PelmarisBench::RatioReporter reporter(pairs);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
