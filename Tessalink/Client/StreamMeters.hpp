#pragma once
// Meters the client application keeps while it watches a stream: glass-to-glass latency from
// probes, whether the host honours the requested desktop shape, and frame and bit rates.
// All are plain values without a clock: the caller passes every time in and serialises calls.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "Tessalink/Core/Message.hpp"

namespace Tessalink {

/// The probe ids a tracker hands out: a count from `first` that wraps from 4,294,967,295 to 1,
/// for 0 marks a frame without a probe. A value; the caller serialises calls.
class ProbeIDCounter {
public:
    /// Starts at `first` (0 counts as 1).
    explicit ProbeIDCounter(std::uint32_t first = 1) : next_(first == 0 ? 1 : first) {}
    /// The next id; never 0.
    std::uint32_t operator()();
    /// The id the next call returns.
    std::uint32_t peek() const { return next_; }

private:
    std::uint32_t next_;
};

/// Turns latency probes into latencies in milliseconds and keeps the median of the latest ones.
/// Times are seconds on any clock the caller uses consistently.
class LatencyProbeTracker {
public:
    /// Where probe ids come from; a source never returns 0.
    using IDSource = std::function<std::uint32_t()>;

    /// Probes remembered while waiting for their frame; older ones are forgotten.
    static constexpr std::size_t maxOutstanding = 32;

    /// The median covers the latest `window` latencies (a negative window counts as 0). Ids come
    /// from `ids`: the protocol's count from 1 unless a caller continues another.
    explicit LatencyProbeTracker(std::int64_t window, IDSource ids = ProbeIDCounter());

    /// Notes a probe sent at `at` and returns its id for the `latencyProbe` message; never 0.
    std::uint32_t send(double at);
    /// The latency of the probe `id` whose frame was displayed at `at`, in milliseconds; absent
    /// for id 0 (a frame without a probe), an unknown or already answered id, or a latency that
    /// is not a finite number.
    std::optional<double> displayed(std::uint32_t id, double at);
    /// The median of the kept latencies, absent before the first.
    std::optional<double> medianMs() const;

    std::int64_t window() const { return window_; }
    std::size_t outstandingCount() const { return sent_.size(); }
    /// The kept latencies, oldest first.
    const std::deque<double>& samples() const { return samples_; }

private:
    struct Outstanding {
        std::uint32_t id;
        double sentAt;
    };
    /// In the order sent, so that of several equally old probes the first sent is forgotten.
    std::vector<Outstanding> sent_;
    std::deque<double> samples_;
    IDSource ids_;
    std::int64_t window_;
};

/// Notices when the host keeps sending video whose shape does not match the desktop shape the
/// client asked for, so that the client can stop asking.
class FitCheck {
public:
    /// Consecutive mismatching video sizes after which the client gives up.
    static constexpr std::int64_t observationsToGiveUp = 12;

    /// Starts over with a new request (or none).
    void request(std::optional<DesktopFit> fit);
    /// Judges one video size by its aspect ratio only (within 2 %); true once
    /// `observationsToGiveUp` consecutive sizes did not fit. Without a request, or with a zero
    /// height on either side, nothing is judged and the count stays as it was.
    bool observe(std::uint32_t videoWidth, std::uint32_t videoHeight);

    const std::optional<DesktopFit>& requested() const { return requested_; }
    std::int64_t mismatches() const { return mismatches_; }

private:
    std::optional<DesktopFit> requested_;
    std::int64_t mismatches_ = 0;
};

/// Frames and bits per second over a sliding window. Instants are nanoseconds on the monotonic
/// clock, as a time source reads it (`monotonicNow().time_since_epoch()`).
class RateMeter {
public:
    struct Snapshot {
        double framesPerSecond = 0;
        double bitsPerSecond = 0;
        double megabitsPerSecond() const { return bitsPerSecond / 1'000'000; }
        bool operator==(const Snapshot&) const = default;
    };

    explicit RateMeter(std::chrono::nanoseconds window) : window_(window) {}

    /// Counts one frame of `bytes` that arrived at `at`.
    void record(std::int64_t bytes, std::int64_t at);
    /// The rates over the window ending at `at`, always divided by the full window length;
    /// zero when nothing arrived in it.
    Snapshot snapshot(std::int64_t at);

    std::chrono::nanoseconds window() const { return window_; }
    std::size_t sampleCount() const { return samples_.size(); }

private:
    struct Sample {
        std::int64_t time;
        std::int64_t bytes;
    };
    void prune(std::int64_t now);

    std::chrono::nanoseconds window_;
    std::deque<Sample> samples_;
};

}  // namespace Tessalink
