/*
 * Keeps one optional deadline under a mutex; opening replaces it, closing clears it, and expiry is
 * found only by comparing with the clock.
 */
#include "Tessalink/Net/PairingWindow.hpp"

namespace Tessalink {

void PairingWindow::open(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    deadline_ = time_->continuousNow() + duration;
}

void PairingWindow::close() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
}

bool PairingWindow::isOpen() const {
    std::lock_guard lock(mutex_);
    return deadline_ && time_->continuousNow() < *deadline_;
}

std::optional<std::chrono::nanoseconds> PairingWindow::remaining() const {
    std::lock_guard lock(mutex_);
    if (!deadline_) {
        return std::nullopt;
    }
    const auto left = *deadline_ - time_->continuousNow();
    // Exactly at the deadline nothing is left, which agrees with the strict comparison in
    // isOpen().
    if (left <= std::chrono::nanoseconds::zero()) {
        return std::nullopt;
    }
    return left;
}

}  // namespace Tessalink
