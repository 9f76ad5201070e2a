#pragma once
// The platform's display power management as the sleep assertion uses it: wake the display as
// user activity would, and keep it from idling to sleep until released. On X the screen saver
// extension stands behind it (host-app/X11/ScreenSaver); tests use a fake.

#include <cstdint>
#include <string>

namespace Pelmaris {

class PowerAssertions {
public:
    virtual ~PowerAssertions() = default;

    /// Wakes the display and resets its idle time, as user input would. `activityID` names the
    /// declaration: 0 makes a new one and stores its identifier there; an existing identifier
    /// is renewed. Returns 0, or the platform's error code. Main thread only.
    virtual int declareUserActivity(const std::string& reason, std::uint32_t& activityID) = 0;

    /// Keeps the display from idling to sleep (or blanking) until `release(id)`. Stores the
    /// assertion's identifier in `id` on success. Returns 0, or the platform's error code.
    /// Main thread only.
    virtual int preventIdleDisplaySleep(const std::string& reason, std::uint32_t& id) = 0;

    /// Ends an assertion or activity declaration made above. Main thread only.
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace Pelmaris
