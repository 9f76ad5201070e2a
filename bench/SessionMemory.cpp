// The host's resident memory over many sessions, each a tablet connecting, streaming a changing
// 1920x1080 screen from a private X server and disconnecting, as the host runs them (real host
// server, stream controller, capture and encoder, and a decoding client on loopback).
//
// Three runs side by side, each in a process of its own (the allocator's state is the
// process's):
//   host        the host's allocator setting (large blocks kept while streaming) and, after each
//               session, the freed memory handed back, as the host controller does
//   untuned     the same sessions with glibc's defaults: the reference
//   kept        the setting without handing anything back
// Each reports its resident size after the first session and after the last, their ratio (first
// over last: 1.0 stayed flat, lower grew, so that higher is better as in every ratio of the
// benchmarks), and what was in use at the end; the host run also how long handing memory back
// took, and its size after the last session against the reference's (the reference's over the
// host's).
//
// Sessions per run: $PELMARIS_BENCH_SESSIONS, 600 when unset.

#include <malloc.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/MemoryPolicy.hpp"
#include "host-app/X11/XcbScreenCapture.hpp"
#include "tests/support/ScreenPainter.hpp"
#include "tests/support/StreamLoopback.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Tessalink::Testing::ScreenPainter;
using Tessalink::Testing::XServer;

namespace {

constexpr int width = 1920;
constexpr int height = 1080;
// Frames each session's client receives before it disconnects: the keyframe and a few more, so
// each session goes through every allocation of a stream (what grows the heap is the sessions
// coming and going). The capture's pace of 60 a second makes each frame cost a sixtieth of a
// second of every session: at 20 frames the 600 sessions took over five minutes.
constexpr std::int64_t framesPerSession = 6;

std::uint64_t residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoull(line.substr(6));
        }
    }
    return 0;
}

// Repaints the whole screen with new content until stopped, so every session streams frames.
class Animator {
public:
    explicit Animator(const std::string& display)
        : thread_([this, display] {
              auto painter = ScreenPainter::open(display);
              std::minstd_rand random(1);
              while (!stop_.load()) {
                  painter->beginFrame();
                  painter->fill(0, 0, width, height, static_cast<std::uint32_t>(random()) & 0xFFFFFF);
                  for (int i = 0; i < 32; ++i) {
                      painter->fill(static_cast<int>(random() % (width - 200)), static_cast<int>(random() % (height - 100)),
                                    200, 100, static_cast<std::uint32_t>(random()) & 0xFFFFFF);
                  }
                  painter->present();
                  painter->sync();
                  std::this_thread::sleep_for(16ms);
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

// One run of `sessions` sessions; prints one "result" line.
int runSessions(const std::string& variant, int sessions) {
    const bool keep = variant != "untuned";
    const bool giveBack = variant == "host";
    if (keep) {
        Tessalink::keepLargeBlocks();
    }
    for (auto* log : {&Tessalink::Log::net(), &Tessalink::Log::capture(), &Tessalink::Log::encode(),
                      &Tessalink::Log::decode(), &Tessalink::Log::input()}) {
        log->setLevel(Tessalink::Log::Level::error);
    }
    auto server = XServer::start({.kind = XServer::Kind::xvfb, .width = width, .height = height});
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().c_str());
        return 1;
    }
    auto screens = std::make_shared<Pelmaris::XcbScreenCapture>((*server)->display());
    const auto display = screens->mainDisplay();
    Animator animator((*server)->display());
    Tessalink::Testing::HostBench bench;
    if (bench.start() == 0) {
        std::fprintf(stderr, "the host server did not start\n");
        return 1;
    }
    const Tessalink::VideoSize size{double(width), double(height)};
    std::uint64_t first = 0;
    double givingBack = 0;
    double longestGivingBack = 0;
    for (int i = 1; i <= sessions; ++i) {
        {
            Pelmaris::Testing::LoopbackClient client(bench, size, {});
            if (!client.connected()) {
                std::fprintf(stderr, "session %d: the client did not connect\n", i);
                return 1;
            }
            Pelmaris::Testing::LoopbackStream stream(
                bench, screens, display, size,
                {Tessalink::StreamResolution::native, Tessalink::VideoCodec::h264, 20'000'000, true});
            const auto guard = std::chrono::steady_clock::now() + 60s;
            while (client.framesReceived() < framesPerSession) {
                if (std::chrono::steady_clock::now() > guard) {
                    std::fprintf(stderr, "session %d: no frames\n", i);
                    return 1;
                }
                std::this_thread::sleep_for(5ms);
            }
        }  // the stream stops and ends the session, then the tablet goes
        if (giveBack) {
            const auto start = std::chrono::steady_clock::now();
            Tessalink::returnFreedMemory();
            const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            givingBack += took;
            longestGivingBack = std::max(longestGivingBack, took);
        }
        if (i == 1) {
            first = residentKiB();
        }
    }
    const auto last = residentKiB();
    const auto info = mallinfo2();
    std::printf("result %llu %llu %llu %.3f %.3f\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(last), static_cast<unsigned long long>(info.uordblks + info.hblkhd),
                givingBack / sessions * 1e3, longestGivingBack * 1e3);
    return 0;
}

struct Run {
    std::string variant;
    pid_t pid = -1;
    int output = -1;
    std::string text;
};

Run start(const std::string& variant, int sessions) {
    Run run{variant};
    int fds[2];
    if (::pipe(fds) != 0) {
        return run;
    }
    run.pid = ::fork();
    if (run.pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], 1);
        ::close(fds[0]);
        ::close(fds[1]);
        const std::string variantArgument = "--variant=" + variant;
        const std::string sessionsArgument = "--sessions=" + std::to_string(sessions);
        ::execl("/proc/self/exe", "bench-SessionMemory", variantArgument.c_str(), sessionsArgument.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    run.output = fds[0];
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    std::string variant;
    int sessions = 600;
    if (const char* configured = std::getenv("PELMARIS_BENCH_SESSIONS")) {
        sessions = std::max(2, std::atoi(configured));
    }
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument.rfind("--variant=", 0) == 0) {
            variant = argument.substr(10);
        } else if (argument.rfind("--sessions=", 0) == 0) {
            sessions = std::atoi(argument.c_str() + 11);
        }
        // The benchmark runner's own options (--benchmark_...) mean nothing here.
    }
    if (!variant.empty()) {
        return runSessions(variant, sessions);
    }

    std::printf("Resident memory over %d sessions (connect, stream %lld frames of %dx%d, disconnect):\n", sessions,
                static_cast<long long>(framesPerSession), width, height);
    std::fflush(stdout);
    std::vector<Run> runs;
    for (const char* name : {"host", "untuned", "kept"}) {
        runs.push_back(start(name, sessions));
    }
    int status = 0;
    std::map<std::string, std::vector<double>> results;
    for (auto& run : runs) {
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(run.output, buffer, sizeof buffer)) > 0) {
            run.text.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(run.output);
        int exit = 0;
        ::waitpid(run.pid, &exit, 0);
        std::istringstream line(run.text.substr(std::min(run.text.find("result "), run.text.size())));
        std::string word;
        std::vector<double> values(5);
        if (!(line >> word >> values[0] >> values[1] >> values[2] >> values[3] >> values[4]) || exit != 0) {
            std::printf("  %-8s failed\n", run.variant.c_str());
            status = 1;
            continue;
        }
        results[run.variant] = values;
        std::printf("  %-8s after the first %7.1f MB, after the last %7.1f MB: ratio %.2f; in use at the end %.1f MB\n",
                    run.variant.c_str(), values[0] / 1024, values[1] / 1024, values[0] / values[1], values[2] / 1e6);
    }
    if (results.contains("host")) {
        const auto& host = results["host"];
        std::printf("  handing memory back after a session took %.2f ms on average, %.2f ms at most\n", host[3],
                    host[4]);
        if (results.contains("untuned")) {
            const auto& untuned = results["untuned"];
            std::printf("  host after the last vs untuned after the last: ratio %.2f\n", untuned[1] / host[1]);
        }
    }
    return status;
}
