#include "Tessalink/Security/TrustStore.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/StableSort.hpp"

namespace Tessalink {

namespace {

// Oldest first; devices paired at the same moment keep the order they were collected in.
void sortByPairedAt(std::vector<PairedDevice>& devices) {
    stableSort(devices, [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
}

}  // namespace

std::string encodePairedDevices(std::vector<PairedDevice> devices) {
    sortByPairedAt(devices);
    auto list = nlohmann::ordered_json::array();
    for (const auto& device : devices) {
        if (!std::isfinite(device.pairedAt)) {
            fatal(__FILE__, "PairedDevice encoding cannot fail: pairedAt is not finite");
        }
        list.push_back(device);
    }
    // Names come from peers already cleaned; replacing stray bytes keeps the writer total.
    return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::vector<PairedDevice>> decodePairedDevices(std::span<const std::uint8_t> bytes) {
    // nlohmann's reader takes a NUL byte as the end of input and would ignore what follows;
    // no valid JSON text holds one.
    if (std::find(bytes.begin(), bytes.end(), std::uint8_t{0}) != bytes.end()) {
        return std::nullopt;
    }
    try {
        const auto list = nlohmann::ordered_json::parse(bytes.begin(), bytes.end());
        if (!list.is_array()) {
            return std::nullopt;
        }
        std::vector<PairedDevice> devices;
        devices.reserve(list.size());
        for (const auto& entry : list) {
            devices.push_back(entry.get<PairedDevice>());
        }
        return devices;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

TrustStore::TrustStore(std::shared_ptr<SecretStore> store, std::shared_ptr<SerialQueue> storage)
    : store_(std::move(store)), storage_(std::move(storage)) {}

std::expected<std::shared_ptr<TrustStore>, SecurityError> TrustStore::open(std::shared_ptr<SecretStore> store,
                                                                           std::shared_ptr<SerialQueue> storage) {
    if (!storage) {
        storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
    }
    std::shared_ptr<TrustStore> trust(new TrustStore(std::move(store), std::move(storage)));
    if (auto loaded = trust->storage_->sync([&trust] { return trust->load(); }); !loaded) {
        return std::unexpected(loaded.error());
    }
    return trust;
}

TrustStore::Result TrustStore::load() {
    auto stored = store_->read(pairedDevicesAccount);
    if (!stored) {
        return std::unexpected(stored.error());
    }
    if (!stored->has_value()) {
        return {};
    }
    auto devices = decodePairedDevices(**stored);
    if (!devices) {
        Log::net().error("Paired device list is unreadable; keeping a copy and starting empty");
        if (auto kept = store_->write(**stored, pairedDevicesUnreadableAccount); !kept) {
            Log::net().warn("Could not keep the unreadable paired device list: {}", kept.error().toString());
            pendingUnreadableCopy_ = std::move(**stored);
        }
        return {};
    }
    std::lock_guard lock(mapMutex_);
    for (auto& device : *devices) {
        // Later entries of the list win.
        devices_.insert_or_assign(device.fingerprint, std::move(device));
    }
    return {};
}

bool TrustStore::isTrusted(const Fingerprint& fingerprint) const {
    std::lock_guard lock(mapMutex_);
    return devices_.contains(fingerprint);
}

std::optional<PairedDevice> TrustStore::device(const Fingerprint& fingerprint) const {
    std::lock_guard lock(mapMutex_);
    auto found = devices_.find(fingerprint);
    if (found == devices_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<PairedDevice> TrustStore::all() const {
    std::vector<PairedDevice> devices;
    {
        std::lock_guard lock(mapMutex_);
        devices.reserve(devices_.size());
        for (const auto& [fingerprint, device] : devices_) {
            devices.push_back(device);
        }
    }
    sortByPairedAt(devices);
    return devices;
}

void TrustStore::change(std::function<void(Map&)> edit, std::move_only_function<void(Result)> done) {
    // The queue runs one change at a time, so two changes never interleave and the stored list
    // is always the map that becomes current; no lock is held while the store is called.
    storage_->post([self = shared_from_this(), edit = std::move(edit), done = std::move(done)]() mutable {
        done(self->applyChange(edit));
    });
}

TrustStore::Result TrustStore::applyChange(const std::function<void(Map&)>& edit) {
    if (pendingUnreadableCopy_) {
        // The next write replaces the unreadable list: keep its copy first, or refuse the change
        // rather than lose the only bytes of those pairings.
        if (auto kept = store_->write(*pendingUnreadableCopy_, pairedDevicesUnreadableAccount); !kept) {
            return std::unexpected(kept.error());
        }
        pendingUnreadableCopy_.reset();
    }
    Map next;
    {
        std::lock_guard lock(mapMutex_);
        next = devices_;
    }
    edit(next);
    std::vector<PairedDevice> list;
    list.reserve(next.size());
    for (const auto& [fingerprint, device] : next) {
        list.push_back(device);
    }
    const std::string json = encodePairedDevices(std::move(list));
    auto written =
        store_->write(std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), pairedDevicesAccount);
    if (!written) {
        // Memory must never show a device the store does not hold.
        return std::unexpected(written.error());
    }
    std::lock_guard lock(mapMutex_);
    devices_ = std::move(next);
    return {};
}

}  // namespace Tessalink
