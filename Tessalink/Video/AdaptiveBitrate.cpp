#include "Tessalink/Video/AdaptiveBitrate.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {

namespace {

// Half away from zero, computed from the integer rate in double precision: the encoder sees the
// same number on every platform.
std::int64_t scaledBitrate(std::int64_t bitrate, double factor) {
    return static_cast<std::int64_t>(std::round(static_cast<double>(bitrate) * factor));
}

}  // namespace

AdaptiveBitrate::Config::Config(std::int64_t minBitrate, std::int64_t maxBitrate, std::vector<double> scales)
    : minBitrate(minBitrate), maxBitrate(maxBitrate), scales(std::move(scales)) {}

AdaptiveBitrate::AdaptiveBitrate(Config config, std::optional<std::int64_t> startBitrate)
    : config_(std::move(config)),
      bitrate_(std::min(config_.maxBitrate, std::max(config_.minBitrate, startBitrate.value_or(config_.maxBitrate)))) {
    if (config_.scales.empty()) {
        fatal(__FILE__, "adaptive bitrate needs at least one resolution scale");
    }
}

double AdaptiveBitrate::scale() const {
    return config_.scales[static_cast<std::size_t>(scaleIndex_)];
}

void AdaptiveBitrate::noteRoundTrip(double rttMs) {
    // Written as "greater than zero" so that NaN, zero and negative samples never become the
    // baseline; they still count as a sample that is not high.
    if (rttMs > 0) {
        baselineRTTMs_ = baselineRTTMs_ ? std::min(rttMs, *baselineRTTMs_) : rttMs;
    }
    if (!baselineRTTMs_) {
        highRTTSamples_ = 0;
        return;
    }
    const double baseline = *baselineRTTMs_;
    // Both margins must be exceeded: doubling alone is noise on a fast LAN, +30 ms alone is
    // noise on a slow route.
    if (rttMs > 2 * baseline && rttMs > baseline + 30) {
        highRTTSamples_ += 1;
    } else {
        highRTTSamples_ = 0;
    }
}

std::optional<AdaptiveBitrate::Decision> AdaptiveBitrate::update(double skippedRatio, std::optional<double> rttMs) {
    if (rttMs) {
        noteRoundTrip(*rttMs);
    }

    const std::int64_t before = bitrate_;
    const std::int64_t scaleBefore = scaleIndex_;
    const std::int64_t lastScale = static_cast<std::int64_t>(config_.scales.size()) - 1;
    const bool congested =
        skippedRatio > config_.skippedThreshold || highRTTSamples_ >= config_.highRTTSamplesToCongest;

    if (congested) {
        calm_ = 0;
        if (before <= config_.minBitrate) {
            // Only congestion that persists with nothing left to cut from the rate costs
            // resolution; at the last step the count keeps going, harmlessly.
            congestedAtFloor_ += 1;
            if (congestedAtFloor_ >= config_.congestedIntervalsToScaleDown && scaleBefore < lastScale) {
                scaleIndex_ = scaleBefore + 1;
                congestedAtFloor_ = 0;
            }
        }
        bitrate_ = std::max(config_.minBitrate, scaledBitrate(before, config_.decreaseFactor));
    } else {
        congestedAtFloor_ = 0;
        calm_ += 1;
        if (before < config_.maxBitrate && calm_ >= config_.calmIntervalsToIncrease) {
            bitrate_ = std::min(config_.maxBitrate, scaledBitrate(before, config_.increaseFactor));
            calm_ = 0;
        } else if (before >= config_.maxBitrate && scaleBefore > 0 && calm_ >= config_.calmIntervalsToScaleUp) {
            // A larger picture at the old rate would look worse than the smaller one did, so the
            // rate restarts at 60 % of the ceiling and climbs from there.
            scaleIndex_ = scaleBefore - 1;
            bitrate_ = std::max(config_.minBitrate, config_.maxBitrate * 6 / 10);
            calm_ = 0;
        }
    }

    if (bitrate_ == before && scaleIndex_ == scaleBefore) {
        return std::nullopt;
    }
    return Decision{bitrate_, scaleIndex_};
}

}  // namespace Tessalink
