#pragma once
// Keeps the display awake while a device is connected: wakes it at session start and keeps it
// from idling to sleep until the session ends. The process's end drops anything still held.

#include <cstdint>
#include <memory>
#include <string>

#include "host-app/power/PowerAssertions.hpp"

namespace Pelmaris {

class SleepAssertion {
public:
    /// Holds nothing yet. Main thread only.
    explicit SleepAssertion(std::shared_ptr<PowerAssertions> power) : power_(std::move(power)) {}
    SleepAssertion(const SleepAssertion&) = delete;
    SleepAssertion& operator=(const SleepAssertion&) = delete;

    /// Wakes the display and keeps it awake, naming `reason`; nothing while already held. A
    /// failure is logged and leaves the assertion released, so the next `hold` tries again.
    /// Main thread only.
    void hold(const std::string& reason);
    /// Lets the display idle again and ends the activity declaration. Main thread only.
    void release();

    /// Whether the no-idle-sleep assertion is held. Main thread only.
    bool isHeld() const { return isHeld_; }

private:
    std::shared_ptr<PowerAssertions> power_;
    std::uint32_t id_ = 0;
    std::uint32_t activityID_ = 0;
    bool isHeld_ = false;
};

}  // namespace Pelmaris
