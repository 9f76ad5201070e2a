#pragma once
// Encode-time statistics: a summary over each second's window, and a capped history.
// Plain values; the encoder keeps `EncodeTimes` under its lock.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Tessalink {

struct EncoderStats {
    std::int64_t frames = 0;
    double averageMs = 0;
    double p95Ms = 0;
    double maxMs = 0;

    /// Statistics of a list of samples; absent for an empty list. The sum is taken in
    /// ascending order; p95 is the sorted sample at min(n - 1, floor(0.95 n)).
    static std::optional<EncoderStats> of(std::vector<double> samples);

    bool operator==(const EncoderStats&) const = default;
};

class EncodeTimes {
public:
    /// Samples kept besides the unfinished window.
    static constexpr std::size_t maxRecorded = 36'000;

    /// Adds one encode time. When the window reaches `windowSize` samples it is summarised,
    /// moved into the history (trimmed to the newest `maxRecorded`) and emptied; the summary
    /// is returned then, absent otherwise.
    std::optional<EncoderStats> record(double ms, std::int64_t windowSize);
    /// Statistics over the history followed by the window; with `reset` both are emptied.
    std::optional<EncoderStats> statistics(bool reset);

    const std::vector<double>& window() const { return window_; }
    const std::vector<double>& recorded() const { return recorded_; }

private:
    std::vector<double> window_;
    std::vector<double> recorded_;
};

}  // namespace Tessalink
