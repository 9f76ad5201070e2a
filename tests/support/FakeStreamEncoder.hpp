#pragma once
// An encoder that encodes nothing, for the stream logic's tests: it records what it was asked,
// holds as many frames "in flight" as the test says and hands out whatever output the test
// makes it emit.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "host-app/stream/StreamEncoder.hpp"

namespace Pelmaris::Testing {

struct FakeEncoding {
    Tessalink::VideoEncoder::Settings settings;
    Tessalink::VideoEncoder::OutputHandler output;
    std::vector<std::pair<Tessalink::PixelBuffer, Tessalink::MediaTime>> encoded;
    int keyframeRequests = 0;
    std::vector<std::int64_t> bitrates;
    std::int64_t inFlight = 0;
    int flushes = 0;
    bool destroyed = false;
    std::optional<Tessalink::EncoderStats> stats;

    /// Microsecond times of the frames encoded, in order.
    std::vector<std::uint64_t> encodedMicros() const {
        std::vector<std::uint64_t> times;
        for (const auto& [buffer, time] : encoded) {
            times.push_back(Tessalink::VideoFormat::microseconds(time));
        }
        return times;
    }
};

/// Makes fake encoders and keeps each one's record; can be told to fail the next creation.
class FakeEncoderFactory {
public:
    std::optional<Tessalink::VideoError> nextError;

    const std::vector<std::shared_ptr<FakeEncoding>>& encoders() const { return encoders_; }
    FakeEncoding& last() const { return *encoders_.back(); }

    EncoderFactory factory() {
        return [this](const Tessalink::VideoEncoder::Settings& settings, Tessalink::VideoEncoder::OutputHandler output)
                   -> std::expected<std::unique_ptr<StreamEncoder>, Tessalink::VideoError> {
            if (nextError) {
                auto error = *nextError;
                nextError.reset();
                return std::unexpected(error);
            }
            auto record = std::make_shared<FakeEncoding>();
            record->settings = settings;
            record->output = std::move(output);
            encoders_.push_back(record);
            return std::make_unique<Fake>(record);
        };
    }

private:
    class Fake final : public StreamEncoder {
    public:
        explicit Fake(std::shared_ptr<FakeEncoding> record) : record_(std::move(record)) {}
        ~Fake() override { record_->destroyed = true; }
        void encode(Tessalink::PixelBuffer buffer, Tessalink::MediaTime time) override {
            record_->encoded.emplace_back(std::move(buffer), time);
        }
        void requestKeyframe() override { ++record_->keyframeRequests; }
        void setBitrate(std::int64_t bitsPerSecond) override { record_->bitrates.push_back(bitsPerSecond); }
        std::int64_t framesInFlight() const override { return record_->inFlight; }
        void flush() override { ++record_->flushes; }
        std::optional<Tessalink::EncoderStats> statistics(bool) override { return record_->stats; }

    private:
        std::shared_ptr<FakeEncoding> record_;
    };

    std::vector<std::shared_ptr<FakeEncoding>> encoders_;
};

}  // namespace Pelmaris::Testing
