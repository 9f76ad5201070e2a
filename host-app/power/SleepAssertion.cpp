/*
 * Pairs a one-time wake of the display with a lasting idle assertion, each tracked by its own
 * identifier so that either can be released without the other.
 */
#include "host-app/power/SleepAssertion.hpp"

#include "Tessalink/Core/Log.hpp"

namespace Pelmaris {

void SleepAssertion::hold(const std::string& reason) {
    if (isHeld_) {
        return;
    }
    // Waking the display is worth trying even when the idle assertion below fails.
    if (auto result = power_->declareUserActivity(reason, activityID_); result != 0) {
        Tessalink::Log::net().error("Couldn't wake the display: {}", result);
    }
    auto result = power_->preventIdleDisplaySleep(reason, id_);
    // `id_` counts only while `isHeld_` is true, so `release` checks the flag, not the identifier.
    isHeld_ = result == 0;
    if (!isHeld_) {
        Tessalink::Log::net().error("Couldn't prevent idle sleep: {}", result);
    }
}

void SleepAssertion::release() {
    if (isHeld_) {
        power_->release(id_);
        isHeld_ = false;
    }
    // Checked apart from `isHeld_`: the wake may have stored an identifier though the idle
    // assertion failed. Zero makes the next `hold` declare a new activity.
    if (activityID_ != 0) {
        power_->release(activityID_);
        activityID_ = 0;
    }
}

}  // namespace Pelmaris
