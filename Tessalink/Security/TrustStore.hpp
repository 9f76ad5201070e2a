#pragma once
// The set of paired devices, keyed by fingerprint, kept in memory and written back to the
// secret store as a JSON list on every change.

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Tessalink/Security/PairedDevice.hpp"
#include "Tessalink/Security/SecretStore.hpp"
#include "Tessalink/Security/SecurityError.hpp"

namespace Tessalink {

/// Secret-store accounts of the trust store.
inline constexpr std::string_view pairedDevicesAccount = "paired-devices";
inline constexpr std::string_view pairedDevicesUnreadableAccount = "paired-devices.unreadable";

/// Shared by reference among its users; every operation may be called from any thread.
/// Readers (`isTrusted`, `device`, `all`) take only a short map lock and never wait for the
/// secret store, so TLS verification can call them. Writers are serialised, and the stored
/// list always equals the map that becomes current; a failed write changes nothing.
class TrustStore {
public:
    /// Loads "paired-devices" from `store`. Only a failing read fails; a list that does not
    /// decode is logged, copied to "paired-devices.unreadable" and the store starts empty.
    static std::expected<std::shared_ptr<TrustStore>, SecurityError> open(std::shared_ptr<SecretStore> store);

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    /// Whether a device with this fingerprint is paired.
    bool isTrusted(const Fingerprint& fingerprint) const;
    /// A copy of the entry for `fingerprint`, if any.
    std::optional<PairedDevice> device(const Fingerprint& fingerprint) const;
    /// Every entry, by `pairedAt` ascending.
    std::vector<PairedDevice> all() const;

    /// Inserts `device` or replaces the entry with its fingerprint; stores the list, then makes
    /// it current. `device.pairedAt` must be finite.
    std::expected<void, SecurityError> add(const PairedDevice& device);
    /// Drops the entry for `fingerprint` (if any); stores the list, then makes it current.
    std::expected<void, SecurityError> remove(const Fingerprint& fingerprint);

private:
    using Map = std::unordered_map<Fingerprint, PairedDevice>;

    explicit TrustStore(std::shared_ptr<SecretStore> store);
    template <typename Change>
    std::expected<void, SecurityError> change(Change&& edit);

    std::shared_ptr<SecretStore> store_;
    mutable std::mutex mapMutex_;
    Map devices_;
    // Taken before mapMutex_, held across the secret-store write.
    std::mutex writes_;
    // An unreadable list whose copy could not be kept at start; guarded by writes_. Until the
    // copy is safe, the list it came from must not be overwritten.
    std::optional<Bytes> pendingUnreadableCopy_;
};

/// The stored list form: compact JSON, sorted by pairedAt (stable).
std::string encodePairedDevices(std::vector<PairedDevice> devices);
/// Decodes a stored list; nullopt when it is not a valid list.
std::optional<std::vector<PairedDevice>> decodePairedDevices(std::span<const std::uint8_t> bytes);

}  // namespace Tessalink
