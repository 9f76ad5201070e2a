#include "Tessalink/Client/ReconnectBackoff.hpp"

#include <limits>

namespace Tessalink {

std::optional<ReconnectBackoff::Duration> ReconnectBackoff::nextDelay() {
    if (!(elapsed < limit)) {
        return std::nullopt;
    }
    Duration delay = initial;
    for (std::int64_t i = 0; i < attempt; ++i) {
        // Once at or past the cap the delay stays put; stopping there also keeps a long run
        // of attempts from doubling past the range of the duration. A delay of zero or less
        // cannot grow by doubling.
        if (delay >= maximum || delay <= Duration::zero()) {
            break;
        }
        delay = delay > maximum - delay ? maximum : delay * 2;
    }
    if (delay > maximum) {
        delay = maximum;
    }
    ++attempt;
    const auto room = Duration::max() - elapsed;
    elapsed = delay > Duration::zero() && delay > room ? Duration::max() : elapsed + delay;
    return delay;
}

void ReconnectBackoff::reset() {
    attempt = 0;
    elapsed = Duration::zero();
}

}  // namespace Tessalink
