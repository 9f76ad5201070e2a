#include "Tessalink/Security/PairedDevice.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace Tessalink {

namespace {
// 2001-01-01 00:00:00 UTC is 978,307,200 s after the Unix epoch.
constexpr double referenceEpoch = 978'307'200.0;
}  // namespace

double referenceSeconds(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count() - referenceEpoch;
}

std::chrono::system_clock::time_point referenceTime(double seconds) {
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double>(seconds + referenceEpoch)));
}

void to_json(nlohmann::ordered_json& json, const PairedDevice& device) {
    json = nlohmann::ordered_json{
        {"fingerprint", device.fingerprint}, {"name", device.name}, {"pairedAt", device.pairedAt}};
}

void from_json(const nlohmann::ordered_json& json, PairedDevice& device) {
    if (!json.is_object()) {
        throw std::invalid_argument("paired device is not an object");
    }
    const auto& name = json.at("name");
    const auto& pairedAt = json.at("pairedAt");
    // nlohmann would turn a Boolean into a number; the stored form allows only numbers.
    if (!name.is_string() || !pairedAt.is_number()) {
        throw std::invalid_argument("paired device field of the wrong type");
    }
    const double seconds = pairedAt.get<double>();
    // Written back, a non-finite time would become null and make the whole list unreadable.
    if (!std::isfinite(seconds)) {
        throw std::invalid_argument("paired device time is not finite");
    }
    json.at("fingerprint").get_to(device.fingerprint);
    device.name = name.get<std::string>();
    device.pairedAt = seconds;
}

}  // namespace Tessalink
