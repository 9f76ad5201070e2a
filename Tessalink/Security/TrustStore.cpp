#include "Tessalink/Security/TrustStore.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "Tessalink/Core/Fatal.hpp"
#include "Tessalink/Core/Log.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/StableSort.hpp"
#include "Tessalink/Security/Base64.hpp"

namespace Tessalink {

namespace {

// Oldest first; devices paired at the same moment keep the order they were collected in.
void sortByPairedAt(std::vector<PairedDevice>& devices) {
    stableSort(devices, [](const PairedDevice& a, const PairedDevice& b) { return a.pairedAt < b.pairedAt; });
}

// Reads the stored list as it streams past: each entry goes straight into a device, nothing of
// an unknown member is kept, and the first fault ends the reading (an unreadable list costs no
// more than reading up to its fault, however much follows). It accepts what a tree of the whole
// text would give: a list of objects, each with a Base64 text "bytes" in a "fingerprint" object,
// a text "name" and a number "pairedAt"; members in any order, unknown ones ignored, and a
// repeated member taking its last value (a repeated "fingerprint" its whole last object).
class PairedDeviceListReader final : public nlohmann::json_sax<nlohmann::ordered_json> {
public:
    bool null() override { return scalar(std::nullopt, std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt, std::nullopt); }
    bool number_integer(number_integer_t value) override { return scalar(std::nullopt, static_cast<double>(value)); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(std::nullopt, static_cast<double>(value)); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(std::nullopt, value); }
    bool string(string_t& value) override { return scalar(std::move(value), std::nullopt); }
    bool binary(binary_t&) override { return scalar(std::nullopt, std::nullopt); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& key) override {
        if (skipping_ > 0) {
            return true;
        }
        if (level_ == Level::entry) {
            member_ = key == "fingerprint" ? Member::fingerprint
                      : key == "name"      ? Member::name
                      : key == "pairedAt"  ? Member::pairedAt
                                           : Member::other;
        } else {
            member_ = key == "bytes" ? Member::bytes : Member::other;
        }
        // A member named again replaces what it held.
        forget(member_);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    /// The devices, once the whole list has been read.
    std::optional<std::vector<PairedDevice>> devices() && {
        if (level_ != Level::done) {
            return std::nullopt;
        }
        return std::move(devices_);
    }

private:
    enum class Level { start, list, entry, fingerprint, done };
    enum class Member { other, fingerprint, name, pairedAt, bytes };

    void forget(Member member) {
        switch (member) {
        case Member::fingerprint:
        case Member::bytes:
            bytes_.reset();
            break;
        case Member::name:
            name_.reset();
            break;
        case Member::pairedAt:
            pairedAt_.reset();
            break;
        case Member::other:
            break;
        }
    }

    // A value that is no container: a text, a number, or anything else (absent both).
    bool scalar(std::optional<std::string> text, std::optional<double> number) {
        if (skipping_ > 0) {
            return true;
        }
        switch (level_) {
        case Level::entry:
            if (member_ == Member::name) {
                name_ = std::move(text);
            } else if (member_ == Member::pairedAt) {
                pairedAt_ = number;
            }
            return true;
        case Level::fingerprint:
            if (member_ == Member::bytes) {
                bytes_ = std::move(text);
            }
            return true;
        case Level::start:  // not a list
        case Level::list:   // an entry that is not an object
        case Level::done:
            return false;
        }
        return false;
    }

    bool open(bool object) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        switch (level_) {
        case Level::start:
            level_ = Level::list;
            return !object;
        case Level::list:
            level_ = Level::entry;
            member_ = Member::other;
            name_.reset();
            pairedAt_.reset();
            bytes_.reset();
            return object;
        case Level::entry:
            if (object && member_ == Member::fingerprint) {
                level_ = Level::fingerprint;
                member_ = Member::other;
                return true;
            }
            // A member of the wrong type (already forgotten) or an unknown one: passed over.
            skipping_ = 1;
            return true;
        case Level::fingerprint:
            skipping_ = 1;
            return true;
        case Level::done:
            return false;
        }
        return false;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        switch (level_) {
        case Level::list:
            level_ = Level::done;
            return true;
        case Level::fingerprint:
            level_ = Level::entry;
            member_ = Member::other;
            return true;
        case Level::entry: {
            level_ = Level::list;
            // Written back, a non-finite time would become null and make the whole list unreadable.
            if (!name_ || !pairedAt_ || !std::isfinite(*pairedAt_) || !bytes_) {
                return false;
            }
            auto fingerprint = Base64::decode(*bytes_);
            if (!fingerprint) {
                return false;
            }
            devices_.push_back(PairedDevice{Fingerprint{std::move(*fingerprint)}, std::move(*name_), *pairedAt_});
            return true;
        }
        case Level::start:
        case Level::done:
            return false;
        }
        return false;
    }

    Level level_ = Level::start;
    Member member_ = Member::other;
    // Depth inside a member value that is passed over, 0 when none is.
    std::size_t skipping_ = 0;
    // The entry being read.
    std::optional<std::string> name_;
    std::optional<double> pairedAt_;
    std::optional<std::string> bytes_;
    std::vector<PairedDevice> devices_;
};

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
    PairedDeviceListReader reader;
    if (!nlohmann::ordered_json::sax_parse(bytes.begin(), bytes.end(), &reader)) {
        return std::nullopt;
    }
    return std::move(reader).devices();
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
