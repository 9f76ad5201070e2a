#pragma once
// Screen capture without a display server, for the stream logic's tests. The test plays the
// capture queue: it delivers frames, runs the work a capturer was asked to perform and stops
// captures as the system would, all on its own thread.
//
//     auto screens = std::make_shared<FakeScreenCapture>();
//     screens->addDisplay({1, "Main", 1920, 1080, 1});
//     ... start a stream ...
//     screens->last().deliver(buffer, time);   // a frame arrives on the "capture queue"
//     screens->last().runPerformed();          // keyframe refreshes queued with perform()

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-app/stream/ScreenCapture.hpp"

namespace Pelmaris::Testing {

/// What one capturer made by the fake saw and was asked to do.
struct FakeCapture {
    Capturer::FrameHandler onFrame;
    Capturer::StopHandler onStop;
    std::optional<std::uint32_t> display;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool showsCursor = false;
    bool started = false;
    bool stopped = false;
    bool destroyed = false;
    std::deque<std::function<void()>> performed;
    /// A start held back by `holdStarts`: call it to complete the start.
    std::function<void()> pendingStart;
    /// A stop held back by `holdStops`: call it to complete the stop.
    std::function<void()> pendingStop;

    /// Hands one frame to the capturer's owner, as the capture queue would.
    void deliver(const Tessalink::PixelBuffer& buffer, Tessalink::MediaTime time) const { onFrame(buffer, time); }
    /// Runs the work queued with `perform`, in order. Returns how much ran.
    int runPerformed() {
        int ran = 0;
        while (!performed.empty() && !destroyed) {
            auto work = std::move(performed.front());
            performed.pop_front();
            work();
            ++ran;
        }
        return ran;
    }
    /// Ends the capture as the system would, with `description`.
    void stopBySystem(const std::string& description) const { onStop(description); }
};

class FakeScreenCapture final : public ScreenCapture {
public:
    /// The next `start` fails with this error (once).
    std::optional<CaptureError> nextStartError;
    /// Starts wait until the test calls `pendingStart`.
    bool holdStarts = false;
    /// Stops wait until the test calls `pendingStop` (capture still reads the display meanwhile).
    bool holdStops = false;
    std::optional<CaptureError> displaysError;
    std::uint32_t mainDisplayID = 0;

    void addDisplay(Tessalink::DisplayInfo display) { displays_.push_back(std::move(display)); }
    void removeDisplay(std::uint32_t id) { std::erase_if(displays_, [id](const auto& d) { return d.id == id; }); }
    void resizeDisplay(std::uint32_t id, std::uint32_t width, std::uint32_t height) {
        for (auto& display : displays_) {
            if (display.id == id) {
                display.width = width;
                display.height = height;
            }
        }
    }

    /// Every capturer made so far, oldest first.
    const std::vector<std::shared_ptr<FakeCapture>>& captures() const { return captures_; }
    FakeCapture& last() const { return *captures_.back(); }

    std::expected<std::vector<Tessalink::DisplayInfo>, CaptureError> displays() override {
        if (displaysError) {
            return std::unexpected(*displaysError);
        }
        return displays_;
    }

    Tessalink::VideoSize nativeSize(std::uint32_t display) override {
        for (const auto& info : displays_) {
            if (info.id == display) {
                return {static_cast<double>(info.width), static_cast<double>(info.height)};
            }
        }
        return {};
    }

    std::uint32_t mainDisplay() override { return mainDisplayID; }

    std::unique_ptr<Capturer> makeCapturer(Capturer::FrameHandler onFrame, Capturer::StopHandler onStop) override {
        auto capture = std::make_shared<FakeCapture>();
        capture->onFrame = std::move(onFrame);
        capture->onStop = std::move(onStop);
        captures_.push_back(capture);
        return std::make_unique<Fake>(*this, capture);
    }

private:
    class Fake final : public Capturer {
    public:
        Fake(FakeScreenCapture& owner, std::shared_ptr<FakeCapture> capture)
            : owner_(owner), capture_(std::move(capture)) {}
        ~Fake() override {
            capture_->destroyed = true;
            capture_->performed.clear();
        }

        void perform(std::function<void()> work) override { capture_->performed.push_back(std::move(work)); }

        void start(std::uint32_t display, std::int64_t width, std::int64_t height, bool showsCursor,
                   StartHandler done) override {
            capture_->display = display;
            capture_->width = width;
            capture_->height = height;
            capture_->showsCursor = showsCursor;
            auto finish = [this, display, done = std::move(done)] {
                if (owner_.nextStartError) {
                    auto error = *owner_.nextStartError;
                    owner_.nextStartError.reset();
                    done(std::unexpected(error));
                    return;
                }
                if (owner_.nativeSize(display) == Tessalink::VideoSize{}) {
                    done(std::unexpected(CaptureError::noDisplay()));
                    return;
                }
                capture_->started = true;
                done({});
            };
            if (owner_.holdStarts) {
                capture_->pendingStart = std::move(finish);
            } else {
                finish();
            }
        }

        void stop(std::function<void()> done) override {
            capture_->stopped = true;
            if (owner_.holdStops) {
                capture_->pendingStop = std::move(done);
            } else {
                done();
            }
        }

    private:
        FakeScreenCapture& owner_;
        std::shared_ptr<FakeCapture> capture_;
    };

    std::vector<Tessalink::DisplayInfo> displays_;
    std::vector<std::shared_ptr<FakeCapture>> captures_;
};

}  // namespace Pelmaris::Testing
