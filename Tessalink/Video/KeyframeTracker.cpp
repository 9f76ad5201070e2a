#include "Tessalink/Video/KeyframeTracker.hpp"

namespace Tessalink {

bool KeyframeTracker::submit(std::uint64_t pts) {
    if (!pending) {
        return false;
    }
    pending = false;
    awaitingSince = pts;
    return true;
}

void KeyframeTracker::submitFailed(bool forced) {
    if (forced) {
        pending = true;
    }
}

bool KeyframeTracker::dropped(std::uint64_t pts) {
    if (awaitingSince && pts >= *awaitingSince && !pending) {
        pending = true;
        return true;
    }
    return false;
}

void KeyframeTracker::emitted(std::uint64_t pts, bool isKeyframe) {
    if (!awaitingSince || pts < *awaitingSince) {
        return;
    }
    if (isKeyframe) {
        awaitingSince.reset();
    } else {
        pending = true;
    }
}

}  // namespace Tessalink
