#pragma once
// The set of paired devices, keyed by fingerprint, kept in memory and written back to the
// secret store as a JSON list on every change.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio/async_result.hpp>

#include "Tessalink/Core/Completion.hpp"
#include "Tessalink/Security/PairedDevice.hpp"
#include "Tessalink/Security/SecretStore.hpp"
#include "Tessalink/Security/SecurityError.hpp"

namespace Tessalink {

class SerialQueue;

/// Secret-store accounts of the trust store.
inline constexpr std::string_view pairedDevicesAccount = "paired-devices";
inline constexpr std::string_view pairedDevicesUnreadableAccount = "paired-devices.unreadable";

/// Shared by reference among its users; every operation may be called from any thread.
/// Readers (`isTrusted`, `device`, `all`) take only a short map lock and never wait for the
/// secret store, so TLS verification can call them. Every access to the secret store runs on
/// the storage queue, one at a time, so a slow store (a keyring waiting to be unlocked) never
/// holds up the caller's thread: `add` and `remove` complete later, on the caller's executor.
/// The stored list always equals the map that becomes current; a failed write changes nothing.
class TrustStore : public std::enable_shared_from_this<TrustStore> {
public:
    using Result = std::expected<void, SecurityError>;

    /// Loads "paired-devices" from `store` on `storage` (a serial queue shared with the rest of
    /// the process's storage; a queue of its own when absent), waiting for the result. Only a
    /// failing read fails; a list that does not decode is logged, copied to
    /// "paired-devices.unreadable" and the store starts empty. Any thread; it waits.
    static std::expected<std::shared_ptr<TrustStore>, SecurityError> open(std::shared_ptr<SecretStore> store,
                                                                          std::shared_ptr<SerialQueue> storage = {});

    TrustStore(const TrustStore&) = delete;
    TrustStore& operator=(const TrustStore&) = delete;

    /// Whether a device with this fingerprint is paired. Never waits for the secret store.
    bool isTrusted(const Fingerprint& fingerprint) const;
    /// A copy of the entry for `fingerprint`, if any. Never waits for the secret store.
    std::optional<PairedDevice> device(const Fingerprint& fingerprint) const;
    /// Every entry, by `pairedAt` ascending. Never waits for the secret store.
    std::vector<PairedDevice> all() const;

    /// Inserts `device` or replaces the entry with its fingerprint: stores the list on the
    /// storage queue, then makes it current, then completes `token` (`use_awaitable`,
    /// `use_future`, a callback) with the outcome. `device.pairedAt` must be finite.
    template <typename CompletionToken>
    auto add(PairedDevice device, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(Result)>(
            [self = shared_from_this()](auto handler, PairedDevice added) {
                self->change([added = std::move(added)](Map& devices) { devices.insert_or_assign(added.fingerprint, added); },
                             completionOf<Result>(std::move(handler)));
            },
            token, std::move(device));
    }
    /// Drops the entry for `fingerprint` (if any), as `add` stores a change.
    template <typename CompletionToken>
    auto remove(Fingerprint fingerprint, CompletionToken&& token) {
        return asio::async_initiate<CompletionToken, void(Result)>(
            [self = shared_from_this()](auto handler, Fingerprint removed) {
                self->change([removed = std::move(removed)](Map& devices) { devices.erase(removed); },
                             completionOf<Result>(std::move(handler)));
            },
            token, std::move(fingerprint));
    }

private:
    using Map = std::unordered_map<Fingerprint, PairedDevice>;

    TrustStore(std::shared_ptr<SecretStore> store, std::shared_ptr<SerialQueue> storage);
    // Queues `edit` on the storage queue; `done` receives the outcome there.
    void change(std::function<void(Map&)> edit, std::move_only_function<void(Result)> done);
    // Storage queue only.
    Result load();
    Result applyChange(const std::function<void(Map&)>& edit);

    std::shared_ptr<SecretStore> store_;
    std::shared_ptr<SerialQueue> storage_;
    mutable std::mutex mapMutex_;
    Map devices_;
    // An unreadable list whose copy could not be kept at start; storage queue only. Until the
    // copy is safe, the list it came from must not be overwritten.
    std::optional<Bytes> pendingUnreadableCopy_;
};

/// The stored list form: compact JSON, sorted by pairedAt (stable).
std::string encodePairedDevices(std::vector<PairedDevice> devices);
/// Decodes a stored list; nullopt when it is not a valid list.
std::optional<std::vector<PairedDevice>> decodePairedDevices(std::span<const std::uint8_t> bytes);

}  // namespace Tessalink
