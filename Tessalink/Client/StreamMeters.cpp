#include "Tessalink/Client/StreamMeters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Tessalink {

// ------------------------------------------------------------------ LatencyProbeTracker

std::uint32_t ProbeIDCounter::operator()() {
    const std::uint32_t id = next_;
    // 0 marks a frame without a probe, so the count wraps to 1.
    next_ = id == std::numeric_limits<std::uint32_t>::max() ? 1 : id + 1;
    return id;
}

LatencyProbeTracker::LatencyProbeTracker(std::int64_t window, IDSource ids)
    : ids_(std::move(ids)), window_(std::max<std::int64_t>(window, 0)) {}

std::uint32_t LatencyProbeTracker::send(double at) {
    const std::uint32_t id = ids_();

    // An id still outstanding from before a wrap is replaced, not duplicated.
    std::erase_if(sent_, [id](const Outstanding& o) { return o.id == id; });
    sent_.push_back({id, at});
    if (sent_.size() > maxOutstanding) {
        // Probes whose frames were lost would otherwise pile up for the life of the stream.
        auto oldest = std::min_element(sent_.begin(), sent_.end(),
                                       [](const Outstanding& a, const Outstanding& b) { return a.sentAt < b.sentAt; });
        sent_.erase(oldest);
    }
    return id;
}

std::optional<double> LatencyProbeTracker::displayed(std::uint32_t id, double at) {
    if (id == 0) {
        return std::nullopt;
    }
    auto entry = std::find_if(sent_.begin(), sent_.end(), [id](const Outstanding& o) { return o.id == id; });
    if (entry == sent_.end()) {
        return std::nullopt;
    }
    const double latency = (at - entry->sentAt) * 1000;
    sent_.erase(entry);
    // A NaN among the samples would break the ordering the median sorts by.
    if (!std::isfinite(latency)) {
        return std::nullopt;
    }
    samples_.push_back(latency);
    while (static_cast<std::int64_t>(samples_.size()) > window_) {
        samples_.pop_front();
    }
    return latency;
}

std::optional<double> LatencyProbeTracker::medianMs() const {
    if (samples_.empty()) {
        return std::nullopt;
    }
    std::vector<double> sorted(samples_.begin(), samples_.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    if (n % 2 == 1) {
        return sorted[n / 2];
    }
    return (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

// ------------------------------------------------------------------ FitCheck

void FitCheck::request(std::optional<DesktopFit> fit) {
    requested_ = fit;
    mismatches_ = 0;
}

bool FitCheck::observe(std::uint32_t videoWidth, std::uint32_t videoHeight) {
    if (!requested_ || videoHeight == 0 || requested_->pixelHeight == 0) {
        return false;
    }
    const double requestedAspect =
        static_cast<double>(requested_->pixelWidth) / static_cast<double>(requested_->pixelHeight);
    const double videoAspect = static_cast<double>(videoWidth) / static_cast<double>(videoHeight);
    // Only the shape matters: the host may well send a smaller picture of the same shape.
    if (std::abs(requestedAspect - videoAspect) / requestedAspect > 0.02) {
        mismatches_ += 1;
    } else {
        mismatches_ = 0;
    }
    return mismatches_ >= observationsToGiveUp;
}

// ------------------------------------------------------------------ RateMeter

void RateMeter::prune(std::int64_t now) {
    // Drops from the oldest up to the first sample inside the window; a sample exactly one
    // window old is outside.
    const std::int64_t cutoff = now - window_.count();
    while (!samples_.empty() && !(samples_.front().time > cutoff)) {
        samples_.pop_front();
    }
}

void RateMeter::record(std::int64_t bytes, std::int64_t at) {
    samples_.push_back({at, bytes});
    prune(at);
}

RateMeter::Snapshot RateMeter::snapshot(std::int64_t at) {
    prune(at);
    const double seconds = std::chrono::duration<double>(window_).count();
    if (samples_.empty() || !(seconds > 0)) {
        return {};
    }
    std::int64_t bytes = 0;
    for (const Sample& s : samples_) {
        bytes += s.bytes;
    }
    return {static_cast<double>(samples_.size()) / seconds, static_cast<double>(bytes) * 8 / seconds};
}

}  // namespace Tessalink
