/*
 * Converts between system clock time points and seconds counted from 2001, and writes a paired
 * device as a JSON object with a fixed key order.
 */
#include "Tessalink/Security/PairedDevice.hpp"

#include <nlohmann/json.hpp>

namespace Tessalink {

namespace {
// 2001-01-01 00:00:00 UTC is 978,307,200 s after the Unix epoch.
constexpr double referenceEpoch = 978'307'200.0;
}  // namespace

double referenceSeconds(std::chrono::system_clock::time_point time) {
    // Earlier times come out negative: the Unix epoch itself gives -978307200.
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceEpoch;
}

std::chrono::system_clock::time_point referenceTime(double seconds) {
    // The cast drops any fraction finer than a clock tick.
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds + referenceEpoch)));
}

void to_json(nlohmann::ordered_json& json, const PairedDevice& device) {
    json = nlohmann::ordered_json{
        {"fingerprint", device.fingerprint}, {"name", device.name}, {"pairedAt", device.pairedAt}};
}

}  // namespace Tessalink
