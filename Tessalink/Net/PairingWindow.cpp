#include "Tessalink/Net/PairingWindow.hpp"

namespace Tessalink {

void PairingWindow::open(std::chrono::nanoseconds duration) {
    std::lock_guard lock(mutex_);
    deadline_ = clock_() + duration.count();
}

void PairingWindow::close() {
    std::lock_guard lock(mutex_);
    deadline_.reset();
}

bool PairingWindow::isOpen() const {
    std::lock_guard lock(mutex_);
    return deadline_ && clock_() < *deadline_;
}

std::optional<std::int64_t> PairingWindow::closesAt() const {
    std::lock_guard lock(mutex_);
    if (deadline_ && clock_() < *deadline_) {
        return deadline_;
    }
    return std::nullopt;
}

}  // namespace Tessalink
