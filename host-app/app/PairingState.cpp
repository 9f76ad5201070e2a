/*
 * Formats a pairing code and the time left as text, in pure functions that keep no state.
 */
#include "host-app/app/PairingState.hpp"

#include <cmath>

namespace Pelmaris {

std::string codeDisplayText(const std::string& code) {
    // The subtraction below is unsigned: for "12" it would wrap round and `substr` would throw, so
    // shorter text is returned whole.
    if (code.size() < 3) {
        return code;
    }
    return code.substr(0, 3) + " " + code.substr(code.size() - 3);
}

std::string codeAccessibleText(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (!out.empty()) {
            out += ' ';
        }
        out += c;
    }
    return out;
}

std::optional<std::string> pairingCountdownText(std::optional<double> secondsLeft) {
    // NaN and infinity must go before the cast, which is undefined for them. 0.9 gives nothing;
    // 93.7 is cut to 93.
    if (!secondsLeft || !std::isfinite(*secondsLeft) || *secondsLeft < 1) {
        return std::nullopt;
    }
    return "Pairing is open for " + std::to_string(static_cast<long long>(*secondsLeft)) + " s";
}

}  // namespace Pelmaris
