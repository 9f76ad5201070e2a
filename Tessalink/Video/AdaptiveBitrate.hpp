#pragma once
// The stream's bit rate and resolution step, judged once per adaptation interval from the share
// of skipped frames and the latest round-trip time.

#include <cstdint>
#include <optional>
#include <vector>

namespace Tessalink {

/// A plain value: no clock, no thread, no I/O. Its owner feeds it once per interval and applies
/// each decision. Not thread-safe; the owner serialises every call.
class AdaptiveBitrate {
public:
    /// The controller's tuning. `scales` must not be empty and `minBitrate` must not exceed
    /// `maxBitrate`.
    struct Config {
        std::int64_t minBitrate;
        std::int64_t maxBitrate;
        /// Resolution factors, index 0 the largest (the full target size).
        std::vector<double> scales;
        double decreaseFactor = 0.7;
        double increaseFactor = 1.15;
        /// A larger share of skipped frames marks the interval congested.
        double skippedThreshold = 0.05;
        std::int64_t highRTTSamplesToCongest = 2;
        std::int64_t calmIntervalsToIncrease = 3;
        std::int64_t congestedIntervalsToScaleDown = 3;
        std::int64_t calmIntervalsToScaleUp = 10;

        Config(std::int64_t minBitrate, std::int64_t maxBitrate, std::vector<double> scales);
    };

    /// What changed in one interval: the new bit rate and resolution step.
    struct Decision {
        std::int64_t bitrate = 0;
        std::int64_t scaleIndex = 0;
        bool operator==(const Decision&) const = default;
    };

    /// Starts at `startBitrate` clamped to the config's range, or at the ceiling when absent,
    /// at full resolution. An empty `scales` list is a programming error and stops the program.
    explicit AdaptiveBitrate(Config config, std::optional<std::int64_t> startBitrate = std::nullopt);

    const Config& config() const { return config_; }
    std::int64_t bitrate() const { return bitrate_; }
    std::int64_t scaleIndex() const { return scaleIndex_; }
    /// The resolution factor of the current step.
    double scale() const;
    /// The lowest positive round-trip time seen, in milliseconds; it only ever falls.
    std::optional<double> baselineRTTMs() const { return baselineRTTMs_; }
    std::int64_t calm() const { return calm_; }
    std::int64_t congestedAtFloor() const { return congestedAtFloor_; }
    std::int64_t highRTTSamples() const { return highRTTSamples_; }

    /// Judges one interval: `skippedRatio` is the share of captured frames skipped in it,
    /// `rttMs` the latest round-trip time (absent when none arrived). Returns the new bit rate
    /// and step when either changed, absent otherwise.
    std::optional<Decision> update(double skippedRatio, std::optional<double> rttMs);

private:
    void noteRoundTrip(double rttMs);

    Config config_;
    std::int64_t bitrate_;
    std::int64_t scaleIndex_ = 0;
    std::optional<double> baselineRTTMs_;
    std::int64_t calm_ = 0;
    std::int64_t congestedAtFloor_ = 0;
    std::int64_t highRTTSamples_ = 0;
};

}  // namespace Tessalink
