// Video encode and decode speed on screen-like content, as ratios to the ffmpeg command line
// doing the same work with the same settings in the same run, plus memory over a long run.
//
//   bench-VideoCodec [--frames=N] [benchmark flags]     (N defaults to 150; try 10000)
//
// Encode: our encoder (libx264 here) with one frame in flight, against `ffmpeg` encoding the
// same raw NV12 frames from /dev/shm with the x264 tuning our encoder ran through FFmpeg before
// it drove x264 itself (the same tools, but x264's own rate control with adaptive quantisation
// in place of our quantisers), and ffmpeg's own choice of slice threads (one per core) against
// ours (three quarters of the cores).
// Decode: our decoder against `ffmpeg` decoding the same stream and converting it to NV12, as
// ours hands pictures out.
// Encode and decode report `ratio`: the command line's time per frame over ours, so that higher
// is better as in every ratio of the benchmarks.
// Tuning, at 1920x1080 on two contents (a page of text scrolling under a moving window, and a
// desktop whose text window scrolls), the same frames at the same bit rate three ways: through
// `ffmpeg` with the encoder's earlier x264 tuning (two_frame: a two-frame rate buffer), through
// our encoder itself (current: one frame in flight, its output written out as a raw H.264
// stream), and through `ffmpeg` as the reference: `-preset veryfast -tune zerolatency` under
// the same limit of 1.5 times the average rate in any one second, as the command line takes
// it (maxrate at the average, a buffer of half a second). For each: wall and CPU time per
// frame (the command line's own user plus system time; ours, this process's over the encode
// loop alone), bit rate, SSIM against the source frames by FFmpeg's ssim filter, and the
// limit against the largest one-second window of the stream (limit_ratio, at least 1 where
// the stream kept the limit). time_ratio (the reference's CPU time per frame over ours) and
// ssim_gain compare our encoder with the reference.
// Every figure carries the number of cores it was measured on; rss_warm_MB (after the first
// 30 frames) against rss_end_MB shows whether memory stays flat over the run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/TimeSource.hpp"
#include "Tessalink/Video/VideoDecoder.hpp"
#include "Tessalink/Video/VideoEncoder.hpp"
#include "bench/support/ProcessCpu.hpp"

using namespace Tessalink;
namespace fs = std::filesystem;

namespace {

// 150 frames are five turns of the content, enough for a steady time per frame and its 95th
// percentile; twice as many made `make bench` a minute longer. Each figure is the best of its
// rounds; two already leave out a round that other work on the machine slowed.
int frameCount = 150;
int rounds = 2;
constexpr int distinctFrames = 30;  // the content repeats with this period
constexpr std::int64_t frameRate = 60;
// The decode benchmark cycles through the first frames of the encoded stream (it starts on a
// keyframe); keeping only these keeps the encode run's memory figure about the encoder.
constexpr std::size_t keptForDecoding = 2 * distinctFrames;

double cores() {
    return static_cast<double>(std::thread::hardware_concurrency());
}

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::uint32_t hash(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352dU;
    x ^= x >> 15;
    x *= 0x846ca68bU;
    x ^= x >> 16;
    return x;
}

// A page of text: rows of 8x12 glyph cells drawn from a hash, dark on white, in words.
std::vector<std::uint8_t> textPage(int width, int height, std::uint8_t ink, std::uint8_t paper, std::uint32_t seed) {
    std::vector<std::uint8_t> page(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), paper);
    for (int line = 0; line * 18 + 14 < height; ++line) {
        for (int cell = 2; cell * 8 + 8 < width - 16; ++cell) {
            const std::uint32_t glyph = hash(seed ^ static_cast<std::uint32_t>(line * 4099 + cell));
            if (glyph % 7 == 0) {
                continue;  // a space between words
            }
            for (int gy = 0; gy < 12; ++gy) {
                for (int gx = 0; gx < 6; ++gx) {
                    if ((hash(glyph + static_cast<std::uint32_t>(gy * 6 + gx)) & 3) == 0) {
                        page[static_cast<std::size_t>(line * 18 + 3 + gy) * static_cast<std::size_t>(width) +
                             static_cast<std::size_t>(cell * 8 + gx)] = ink;
                    }
                }
            }
        }
    }
    return page;
}

// Frame `index` of the screen: a page scrolling under a window that moves across it.
PixelBuffer screenFrame(int width, int height, int index, const std::vector<std::uint8_t>& page,
                        const std::vector<std::uint8_t>& windowText) {
    auto picture = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    const int pageRows = static_cast<int>(page.size() / static_cast<std::size_t>(width));
    const int scroll = (index * 6) % (pageRows - height);
    std::uint8_t* y = picture.mutablePlane(0);
    std::uint8_t* uv = picture.mutablePlane(1);
    for (int row = 0; row < height; ++row) {
        std::memcpy(y + static_cast<std::ptrdiff_t>(row) * picture.strides[0],
                    page.data() + static_cast<std::size_t>(row + scroll) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width));
    }
    std::memset(uv, 128, static_cast<std::size_t>(picture.strides[1]) * static_cast<std::size_t>(picture.planeRows(1)));
    const int ww = width * 2 / 5, wh = height * 2 / 5;
    const int wx = (index * 9) % (width - ww), wy = (index * 5) % (height - wh);
    for (int row = 0; row < wh; ++row) {
        std::uint8_t* dst = y + static_cast<std::ptrdiff_t>(wy + row) * picture.strides[0] + wx;
        if (row < 28) {
            std::memset(dst, 90, static_cast<std::size_t>(ww));  // title bar
        } else {
            std::memcpy(dst, windowText.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(ww),
                        static_cast<std::size_t>(ww));
        }
    }
    for (int row = 0; row < 14; ++row) {
        std::uint8_t* dst = uv + static_cast<std::ptrdiff_t>(wy / 2 + row) * picture.strides[1] + (wx & ~1);
        for (int col = 0; col < ww / 2; ++col) {
            dst[2 * col] = 170;
            dst[2 * col + 1] = 100;
        }
    }
    return picture;
}

// Frame `index` of a desktop: a shaded wallpaper and a panel around a window whose text
// scrolls 3 rows a frame, as in a terminal or an editor.
PixelBuffer desktopFrame(int width, int height, int index, const std::vector<std::uint8_t>& text) {
    auto picture = PixelBuffer::allocate(PixelBuffer::Format::nv12, width, height);
    std::uint8_t* y = picture.mutablePlane(0);
    std::uint8_t* uv = picture.mutablePlane(1);
    for (int row = 0; row < height; ++row) {
        for (int col = 0; col < width; ++col) {
            y[static_cast<std::ptrdiff_t>(row) * picture.strides[0] + col] =
                static_cast<std::uint8_t>(60 + row * 80 / height + ((col / 64 + row / 64) % 2) * 6);
        }
    }
    for (int row = 0; row < picture.planeRows(1); ++row) {
        for (int col = 0; col < width / 2; ++col) {
            uv[static_cast<std::ptrdiff_t>(row) * picture.strides[1] + 2 * col] =
                static_cast<std::uint8_t>(140 + row * 20 / picture.planeRows(1));
            uv[static_cast<std::ptrdiff_t>(row) * picture.strides[1] + 2 * col + 1] = 110;
        }
    }
    for (int row = 0; row < 28; ++row) {
        std::memset(y + static_cast<std::ptrdiff_t>(row) * picture.strides[0], 35, static_cast<std::size_t>(width));
    }
    const int wx = (width / 8) & ~1, wy = (height / 10) & ~1, ww = (width * 5 / 8) & ~1, wh = (height * 3 / 4) & ~1;
    const int textWidth = ww - 16;
    const int textRows = static_cast<int>(text.size() / static_cast<std::size_t>(textWidth));
    for (int row = 0; row < wh; ++row) {
        std::uint8_t* dst = y + static_cast<std::ptrdiff_t>(wy + row) * picture.strides[0] + wx;
        std::memset(dst, row < 30 ? 200 : 245, static_cast<std::size_t>(ww));
        if (row >= 30) {
            const int source = (row - 30 + index * 3) % (textRows - wh);
            std::memcpy(dst + 8, text.data() + static_cast<std::size_t>(source) * static_cast<std::size_t>(textWidth),
                        static_cast<std::size_t>(textWidth));
        }
    }
    for (int row = wy / 2; row < (wy + wh) / 2; ++row) {
        std::memset(uv + static_cast<std::ptrdiff_t>(row) * picture.strides[1] + wx, 128, static_cast<std::size_t>(ww));
    }
    return picture;
}

struct Run {
    std::string stdoutAndErr;
    double seconds = 0;
};

// The command line allocates fresh multi-megabyte buffers for every frame; on this machine's
// virtualised page faults that alone can triple its time. Keeping glibc from returning memory
// to the system makes it the stronger reference.
constexpr const char* steadyMalloc =
    "GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:glibc.malloc.trim_threshold=4294967295 ";

Run runCommand(const std::string& command) {
    Run run;
    const auto start = std::chrono::steady_clock::now();
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe != nullptr) {
        char chunk[4096];
        while (const std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) {
            run.stdoutAndErr.append(chunk, n);
        }
        pclose(pipe);
    }
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return run;
}

// ffmpeg's own wall time for its work ("bench: ... rtime=X s"), without process start-up.
double ffmpegSeconds(const Run& run) {
    const auto at = run.stdoutAndErr.rfind("rtime=");
    return at == std::string::npos ? run.seconds : std::stod(run.stdoutAndErr.substr(at + 6));
}

// ffmpeg's own CPU time for its work ("utime=X s stime=Y s").
double ffmpegCpuSeconds(const Run& run) {
    const auto at = run.stdoutAndErr.rfind("utime=");
    const auto system = run.stdoutAndErr.rfind("stime=");
    if (at == std::string::npos || system == std::string::npos) {
        return 0;
    }
    return std::stod(run.stdoutAndErr.substr(at + 6)) + std::stod(run.stdoutAndErr.substr(system + 6));
}

// The figures of one benchmark: the best round of ours and the best of the command line, since
// other work on the machine can only make a round slower.
struct Figures {
    double ourMs = 1e300, cliMs = 1e300, avgMs = 0, p95Ms = 0, frames = 0, rssWarm = 0, rssEnd = 0;

    void ours(double ms, std::optional<EncoderStats> stats, double count, double warm, double end) {
        if (ms < ourMs) {
            ourMs = ms;
            avgMs = stats ? stats->averageMs : 0;
            p95Ms = stats ? stats->p95Ms : 0;
            frames = count;
        }
        rssWarm = warm;
        rssEnd = end;
    }
    void reference(double ms) { cliMs = std::min(cliMs, ms); }
    void report(benchmark::State& state) const {
        state.counters["frames"] = frames;
        state.counters["ms_per_frame"] = ourMs;
        state.counters["avg_ms"] = avgMs;
        state.counters["p95_ms"] = p95Ms;
        state.counters["ffmpeg_ms"] = cliMs;
        state.counters["ratio"] = cliMs / ourMs;
        state.counters["cores"] = cores();
        state.counters["rss_warm_MB"] = rssWarm;
        state.counters["rss_end_MB"] = rssEnd;
    }
};

struct Encoded {
    VideoConfig config;
    std::vector<VideoFrame> frames;
};
std::map<std::string, Encoded> encodedStreams;

std::string sizeName(int width, int height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

std::int64_t bitrateFor(int width, int height) {
    return static_cast<std::int64_t>(width) * height * 6;  // about 12 Mbps at 1080p
}

// The timestamp of frame `index` of a stream at the frame rate.
MediaTime frameTime(int index) {
    return MediaTime::make(index * 1'000'000 / frameRate, VideoFormat::timescale);
}

// Our encoder's output as a raw H.264 stream holds it (as ffmpeg reads and writes one): a
// configuration's parameter sets, or a frame's NAL units, each after a start code.
std::expected<void, VideoError> writeAnnexB(std::ostream& out, const VideoConfig& config) {
    const auto description = VideoFormat::formatDescription(config);
    if (!description) {
        return std::unexpected(description.error());
    }
    const Bytes header = (*description)->annexBParameterSets();
    out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
    return {};
}

std::expected<void, VideoError> writeAnnexB(std::ostream& out, const VideoFrame& frame) {
    const auto annexB = VideoFormat::annexB(frame.data);
    if (!annexB) {
        return std::unexpected(annexB.error());
    }
    out.write(reinterpret_cast<const char*>(annexB->data()), static_cast<std::streamsize>(annexB->size()));
    return {};
}

// The encoder's x264 tuning before today's (High tools on the fastest preset, a rate buffer of
// two frames), today's, and the reference: x264's veryfast preset tuned for zero latency. The
// tuning benchmark runs our encoder itself for today's; the encode benchmark gives the command
// line today's settings.
enum class Tuning { twoFrameBuffer, current, reference };
constexpr Tuning tunings[] = {Tuning::twoFrameBuffer, Tuning::current, Tuning::reference};
constexpr const char* tuningNames[] = {"two_frame", "current", "reference"};

// The x264 settings as command-line options, at `bitrate`, all under the limit of 1.5 times
// the average rate in any one second.
std::string x264Options(Tuning tuning, std::int64_t bitrate) {
    const std::string common = " -c:v libx264 -tune zerolatency -profile:v high -thread_type slice -threads 0 -b:v " +
                               std::to_string(bitrate) + " -g " + std::to_string(frameRate * 10) +
                               " -bf 0 -rc-lookahead 0 -forced-idr 1";
    const std::int64_t limit = bitrate * 3 / 16 * 8;  // bits in any one second
    const std::string highTools = " -preset ultrafast -coder cabac -8x8dct 1 -deblock 0:0";
    // The rate at the average and half a second of buffer: together the limit, as the
    // command line is told it.
    const std::string halfSecondBuffer =
        " -maxrate " + std::to_string(limit - bitrate / 2) + " -bufsize " + std::to_string(bitrate / 2);
    // Ours: the rate at the average and a quarter second of buffer, which holds the limit also
    // where x264 overshoots its buffer after a still stretch.
    const std::string quarterSecondBuffer =
        " -maxrate " + std::to_string(limit - bitrate / 2) + " -bufsize " + std::to_string(bitrate / 4);
    switch (tuning) {
        case Tuning::twoFrameBuffer: {
            const std::int64_t maxRate = limit * frameRate / (frameRate + 2);
            return common + highTools + " -maxrate " + std::to_string(maxRate) + " -bufsize " +
                   std::to_string(maxRate * 2 / frameRate);
        }
        case Tuning::current:
            return common + highTools + quarterSecondBuffer +
                   " -x264-params partitions=i4x4:deadzone-inter=8:deadzone-intra=6:aq-mode=1:ratetol=6";
        case Tuning::reference:
            return common + " -preset veryfast" + halfSecondBuffer;
    }
    return common;
}

// The raw NV12 frames in `raw`, as many times round as `count` frames need, as ffmpeg input.
std::string rawInput(const fs::path& raw, int width, int height, int count) {
    return " -f rawvideo -pix_fmt nv12 -s " + sizeName(width, height) + " -framerate " + std::to_string(frameRate) +
           " -stream_loop " + std::to_string((count + distinctFrames - 1) / distinctFrames - 1) + " -i " +
           raw.string();
}

fs::path rawPath(int width, int height) {
    return fs::path("/dev/shm") / ("pelmaris-bench-" + sizeName(width, height) + ".nv12");
}

enum class Content { page, desktop };

// The distinct frames of the content at this size, also written to `raw`.
std::vector<PixelBuffer> writeScreenFrames(const fs::path& raw, int width, int height, Content content = Content::page) {
    const auto page = textPage(width, height * 2, 30, 235, 1);
    const auto windowText = textPage(width * 2 / 5, height * 2 / 5, 20, 200, 2);
    const auto terminalText = textPage(((width * 5 / 8) & ~1) - 16, height * 3, 40, 245, 7);
    std::vector<PixelBuffer> frames;
    std::ofstream out(raw, std::ios::binary);
    for (int i = 0; i < distinctFrames; ++i) {
        frames.push_back(content == Content::page ? screenFrame(width, height, i, page, windowText)
                                                  : desktopFrame(width, height, i, terminalText));
        const auto& f = frames.back();
        for (int plane = 0; plane < 2; ++plane) {
            for (int row = 0; row < f.planeRows(plane); ++row) {
                out.write(reinterpret_cast<const char*>(f.planes[static_cast<std::size_t>(plane)] +
                                                        static_cast<std::ptrdiff_t>(row) * f.strides[static_cast<std::size_t>(plane)]),
                          width);
            }
        }
    }
    return frames;
}

void encodeBenchmark(benchmark::State& state, int width, int height) {
    const fs::path raw = rawPath(width, height);
    const std::vector<PixelBuffer> frames = writeScreenFrames(raw, width, height);
    const std::int64_t bitrate = bitrateFor(width, height);
    Figures figures;
    for (auto _ : state) {
        Encoded encoded;
        std::mutex lock;
        std::condition_variable changed;
        std::size_t done = 0;
        double rssStart = 0;
        auto encoder = VideoEncoder::create({width, height, VideoCodec::h264, bitrate, frameRate},
                                            [&](VideoEncoder::Output output) {
                                                std::lock_guard guard(lock);
                                                if (auto* c = std::get_if<VideoConfig>(&output)) {
                                                    encoded.config = *c;
                                                } else {
                                                    if (encoded.frames.size() < keptForDecoding) {
                                                        encoded.frames.push_back(std::move(std::get<VideoFrame>(output)));
                                                    }
                                                    ++done;
                                                    changed.notify_all();
                                                }
                                            });
        if (!encoder) {
            state.SkipWithError(encoder.error().toString().c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < frameCount; ++i) {
            (*encoder)->encode(frames[static_cast<std::size_t>(i % distinctFrames)], frameTime(i));
            std::unique_lock guard(lock);
            changed.wait(guard, [&] { return done > static_cast<std::size_t>(i); });
            if (i == distinctFrames) {
                rssStart = residentMegabytes();  // once the encoder and its buffers are warm
            }
        }
        const double rssEnd = residentMegabytes();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const auto stats = (*encoder)->statistics(false);
        encoder->reset();

        // The same frames, the same x264 settings, through the command line.
        const std::string command = std::string(steadyMalloc) + "ffmpeg -hide_banner -nostdin -benchmark" +
                                    rawInput(raw, width, height, frameCount) + " -frames:v " +
                                    std::to_string(frameCount) + x264Options(Tuning::current, bitrate) +
                                    " -pix_fmt nv12 -f null -";
        figures.reference(ffmpegSeconds(runCommand(command)) * 1000.0 / frameCount);
        figures.ours(seconds * 1000.0 / frameCount, stats, frameCount, rssStart, rssEnd);
        encodedStreams[sizeName(width, height)] = std::move(encoded);
    }
    figures.report(state);
    fs::remove(raw);
}

// FFmpeg's ssim filter over `stream` against the source frames: the "All" figure.
double ssim(const fs::path& stream, const fs::path& raw, int width, int height) {
    const Run run = runCommand("ffmpeg -hide_banner -nostdin" + rawInput(raw, width, height, frameCount) +
                               " -framerate " + std::to_string(frameRate) + " -f h264 -i " + stream.string() +
                               " -frames:v " + std::to_string(frameCount) + " -lavfi '[1:v][0:v]ssim' -f null -");
    const auto at = run.stdoutAndErr.rfind(" All:");
    return at == std::string::npos ? 0 : std::stod(run.stdoutAndErr.substr(at + 5));
}

// The limit against the largest one-second window of `stream` (frames at the frame rate); 0
// for a stream without frames.
double limitRatio(const fs::path& stream, std::int64_t bitrate) {
    const Run run = runCommand("ffprobe -v error -f h264 -show_entries packet=size -of csv=p=0 " + stream.string());
    std::vector<double> sizes;
    std::istringstream lines(run.stdoutAndErr);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
            sizes.push_back(std::stod(line));
        }
    }
    double largest = 0;
    double window = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        window += sizes[i];
        if (i >= static_cast<std::size_t>(frameRate)) {
            window -= sizes[i - static_cast<std::size_t>(frameRate)];
        }
        largest = std::max(largest, window);
    }
    return largest > 0 ? static_cast<double>(bitrate * 3 / 16) / largest : 0;
}

// Wall and CPU time per frame.
struct FrameTimes {
    double ms = 0, cpuMs = 0;
};

// Our encoder on `frames`, round and round for `frameCount` frames at the frame rate, one
// frame in flight as on a live screen; what it hands out goes to `stream` as a raw H.264
// stream. The times cover the encode loop alone: the stream is written after it.
std::expected<FrameTimes, std::string> encodeToStream(const std::vector<PixelBuffer>& frames, int width, int height,
                                                      std::int64_t bitrate, const fs::path& stream) {
    // Filled on the encoder's worker; each flush hands what came over to this thread.
    std::vector<VideoEncoder::Output> outputs;
    auto encoder = VideoEncoder::create({width, height, VideoCodec::h264, bitrate, frameRate},
                                        [&](VideoEncoder::Output output) { outputs.push_back(std::move(output)); });
    if (!encoder) {
        return std::unexpected(encoder.error().toString());
    }
    const double cpuStart = PelmarisBench::processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frameCount; ++i) {
        (*encoder)->encode(frames[static_cast<std::size_t>(i % distinctFrames)], frameTime(i));
        (*encoder)->flush();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpuSeconds = PelmarisBench::processCpuSeconds() - cpuStart;
    encoder->reset();

    std::ofstream out(stream, std::ios::binary);
    int handedOut = 0;
    for (const auto& output : outputs) {
        const auto written = std::visit([&](const auto& item) { return writeAnnexB(out, item); }, output);
        if (!written) {
            return std::unexpected(written.error().toString());
        }
        handedOut += std::holds_alternative<VideoFrame>(output) ? 1 : 0;
    }
    out.close();
    if (!out) {
        return std::unexpected("could not write " + stream.string());
    }
    // A frame left out would shift the SSIM comparison and thin the rate windows.
    if (handedOut != frameCount) {
        return std::unexpected("the encoder handed out " + std::to_string(handedOut) + " frames of " +
                               std::to_string(frameCount));
    }
    return FrameTimes{seconds * 1000.0 / frameCount, cpuSeconds * 1000.0 / frameCount};
}

// The same frames through `ffmpeg` with the x264 settings of `tuning`, into `stream`.
FrameTimes encodeToStream(Tuning tuning, const fs::path& raw, int width, int height, std::int64_t bitrate,
                          const fs::path& stream) {
    const Run run = runCommand(std::string(steadyMalloc) + "ffmpeg -hide_banner -nostdin -y -benchmark" +
                               rawInput(raw, width, height, frameCount) + " -frames:v " + std::to_string(frameCount) +
                               x264Options(tuning, bitrate) + " -f h264 " + stream.string());
    return {ffmpegSeconds(run) * 1000.0 / frameCount, ffmpegCpuSeconds(run) * 1000.0 / frameCount};
}

void tuningBenchmark(benchmark::State& state, int width, int height, Content content) {
    const fs::path raw = rawPath(width, height);
    const std::vector<PixelBuffer> frames = writeScreenFrames(raw, width, height, content);
    const std::int64_t bitrate = bitrateFor(width, height);
    struct Result {
        double ms = 1e300, cpuMs = 1e300, ssim = 0, kbps = 0, limit = 0;
    };
    Result results[std::size(tunings)];
    for (auto _ : state) {
        double seconds = 0;
        for (std::size_t t = 0; t < std::size(tunings); ++t) {
            const fs::path stream = fs::path("/dev/shm") / ("pelmaris-bench-tuning-" + std::to_string(t) + ".h264");
            FrameTimes times;
            if (tunings[t] == Tuning::current) {
                const auto ours = encodeToStream(frames, width, height, bitrate, stream);
                if (!ours) {
                    state.SkipWithError(ours.error().c_str());
                    fs::remove(stream);
                    fs::remove(raw);
                    return;
                }
                times = *ours;
            } else {
                times = encodeToStream(tunings[t], raw, width, height, bitrate, stream);
            }
            seconds += times.ms / 1000.0;
            results[t].ms = std::min(results[t].ms, times.ms);
            results[t].cpuMs = std::min(results[t].cpuMs, times.cpuMs);
            if (results[t].ssim == 0) {  // the same stream every round
                results[t].ssim = ssim(stream, raw, width, height);
                results[t].kbps = static_cast<double>(fs::file_size(stream)) * 8.0 * frameRate / frameCount / 1000.0;
                results[t].limit = limitRatio(stream, bitrate);
            }
            fs::remove(stream);
        }
        state.SetIterationTime(seconds);
    }
    for (std::size_t t = 0; t < std::size(tunings); ++t) {
        const std::string name = tuningNames[t];
        state.counters[name + "_ms"] = results[t].ms;
        state.counters[name + "_cpu_ms"] = results[t].cpuMs;
        state.counters[name + "_ssim"] = results[t].ssim;
        state.counters[name + "_kbps"] = results[t].kbps;
        state.counters[name + "_limit_ratio"] = results[t].limit;
    }
    // Our encoder against the reference on the same frames: CPU time per frame, and SSIM.
    state.counters["time_ratio"] = results[2].cpuMs / results[1].cpuMs;
    state.counters["ssim_gain"] = results[1].ssim - results[2].ssim;
    state.counters["cores"] = cores();
    fs::remove(raw);
}

void decodeBenchmark(benchmark::State& state, int width, int height) {
    const auto found = encodedStreams.find(sizeName(width, height));
    if (found == encodedStreams.end()) {
        state.SkipWithError("the encode benchmark of this size did not run");
        return;
    }
    const Encoded& encoded = found->second;
    const fs::path stream = fs::path("/dev/shm") / ("pelmaris-bench-" + sizeName(width, height) + ".h264");
    {
        std::ofstream out(stream, std::ios::binary);
        auto written = writeAnnexB(out, encoded.config);
        // The same frames, in the same cycle, as our decoder gets them.
        for (int i = 0; written && i < frameCount; ++i) {
            written = writeAnnexB(out, encoded.frames[static_cast<std::size_t>(i) % encoded.frames.size()]);
        }
        if (!written) {
            state.SkipWithError(written.error().toString().c_str());
            return;
        }
    }
    Figures figures;
    for (auto _ : state) {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<double> times;
        times.reserve(static_cast<std::size_t>(frameCount));
        double rssStart = 0;
        double rssEnd = 0;
        const auto start = std::chrono::steady_clock::now();
        {
            auto queue = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.decoder");
            VideoDecoder decoder(
                1.0, 1 << 20, systemTime(),
                [&](VideoDecoder::Output output) {
                    if (auto* image = std::get_if<VideoDecoder::Image>(&output)) {
                        std::lock_guard guard(lock);
                        times.push_back(image->decodeMs);
                        changed.notify_all();
                    }
                },
                0, queue);
            decoder.configure(encoded.config);
            // The stream starts on a keyframe, so it can be played again and again.
            for (int i = 0; i < frameCount; ++i) {
                decoder.decode(encoded.frames[static_cast<std::size_t>(i) % encoded.frames.size()]);
                if (i == distinctFrames) {
                    queue->sync([] {});
                    rssStart = residentMegabytes();
                }
                if (i % 16 == 15) {
                    queue->sync([] {});  // keep the queue short, as a live stream would
                }
            }
            queue->sync([] {});
            rssEnd = residentMegabytes();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        const auto stats = EncoderStats::of(times);
        const std::string command = std::string(steadyMalloc) +
                                    "ffmpeg -hide_banner -nostdin -benchmark -threads 0 -thread_type slice "
                                    "-flags low_delay -f h264 -i " +
                                    stream.string() + " -fps_mode passthrough -pix_fmt nv12 -f null -";
        figures.reference(ffmpegSeconds(runCommand(command)) * 1000.0 / frameCount);
        figures.ours(seconds * 1000.0 / frameCount, stats, static_cast<double>(times.size()), rssStart, rssEnd);
    }
    figures.report(state);
    fs::remove(stream);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--frames=", 9) == 0) {
            frameCount = std::max(1, std::atoi(argv[i] + 9));
            rounds = frameCount > 1000 ? 1 : 2;
        } else {
            args.push_back(argv[i]);
        }
    }
    int count = static_cast<int>(args.size());
    Log::encode().setLevel(Log::Level::warning);
    Log::decode().setLevel(Log::Level::warning);
    const std::pair<int, int> sizes[] = {{1920, 1080}, {2388, 1492}, {2752, 2064}};
    for (const auto& [w, h] : sizes) {
        benchmark::RegisterBenchmark(("Encode/" + sizeName(w, h)).c_str(), encodeBenchmark, w, h)
            ->Iterations(rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [name, content] : {std::pair{"page", Content::page}, {"desktop", Content::desktop}}) {
        benchmark::RegisterBenchmark((std::string("Tuning/") + name + "/1920x1080").c_str(), tuningBenchmark, 1920,
                                     1080, content)
            ->Iterations(rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    for (const auto& [w, h] : sizes) {
        benchmark::RegisterBenchmark(("Decode/" + sizeName(w, h)).c_str(), decodeBenchmark, w, h)
            ->Iterations(rounds)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&count, args.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
