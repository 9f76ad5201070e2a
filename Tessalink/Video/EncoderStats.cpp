/*
 * Summarises encode times by sorting them. Single samples fill a window that is drained into a
 * bounded history, and both the finished window and the history joined with the unfinished window
 * go through the same summary.
 */
#include "Tessalink/Video/EncoderStats.hpp"

#include <algorithm>
#include <cmath>

namespace Tessalink {

std::optional<EncoderStats> EncoderStats::of(std::vector<double> samples) {
    if (samples.empty()) {
        return std::nullopt;
    }
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    double sum = 0;
    for (double s : samples) {
        sum += s;
    }
    // Twenty samples give index 19, the maximum; 100 give index 95, which leaves four samples
    // ranked above it.
    const auto p95Index = std::min(n - 1, static_cast<std::size_t>(std::floor(0.95 * static_cast<double>(n))));
    return EncoderStats{static_cast<std::int64_t>(n), sum / static_cast<double>(n), samples[p95Index], samples.back()};
}

std::optional<EncoderStats> EncodeTimes::record(double ms, std::int64_t windowSize) {
    window_.push_back(ms);
    if (static_cast<std::int64_t>(window_.size()) < windowSize) {
        return std::nullopt;
    }
    // Passes a copy, so the sort leaves `window_` in arrival order; the trim below relies on that
    // to drop the oldest samples.
    auto summary = EncoderStats::of(window_);
    recorded_.insert(recorded_.end(), window_.begin(), window_.end());
    if (recorded_.size() > maxRecorded) {
        recorded_.erase(recorded_.begin(), recorded_.end() - static_cast<std::ptrdiff_t>(maxRecorded));
    }
    window_.clear();
    return summary;
}

std::optional<EncoderStats> EncodeTimes::statistics(bool reset) {
    std::vector<double> all;
    all.reserve(recorded_.size() + window_.size());
    all.insert(all.end(), recorded_.begin(), recorded_.end());
    all.insert(all.end(), window_.begin(), window_.end());
    if (reset) {
        recorded_.clear();
        window_.clear();
    }
    return EncoderStats::of(std::move(all));
}

}  // namespace Tessalink
