#pragma once
// The record of a paired device.

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "Tessalink/Security/Fingerprint.hpp"

namespace Tessalink {

/// A plain value.
struct PairedDevice {
    /// Of the paired device's certificate; also its identity in lists.
    Fingerprint fingerprint;
    /// The device name given at pairing time.
    std::string name;
    /// When pairing completed: seconds since 2001-01-01 00:00:00 UTC. Must be finite.
    double pairedAt = 0;

    const Fingerprint& id() const { return fingerprint; }

    bool operator==(const PairedDevice&) const = default;
};

/// Seconds since 2001-01-01 00:00:00 UTC for a time point, as `pairedAt` holds it.
double referenceSeconds(std::chrono::system_clock::time_point time);
/// The time point of `seconds` since 2001-01-01 00:00:00 UTC; `seconds` must be finite.
std::chrono::system_clock::time_point referenceTime(double seconds);

/// {"fingerprint":{"bytes":"..."},"name":"...","pairedAt":...}, keys in that order. A list of
/// them is read back by `decodePairedDevices` (TrustStore.hpp).
void to_json(nlohmann::ordered_json& json, const PairedDevice& device);

}  // namespace Tessalink
