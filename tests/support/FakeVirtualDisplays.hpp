#pragma once
// A virtual-display facility for tests: it records what it was asked, can refuse each step,
// lets a display come online only after a number of checks, and can take a display away as
// the system would.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host-app/stream/VirtualDisplays.hpp"

namespace Pelmaris::Testing {

class FakeVirtualDisplays final : public VirtualDisplays {
public:
    struct Made {
        Descriptor descriptor;
        std::uint32_t source = 0;
        std::uint32_t id = 0;
        std::optional<Settings> settings;
        bool alive = true;
    };
    /// One call of `mirror`: the source and the display it was to mirror (0 for none).
    struct MirrorCall {
        std::uint32_t source = 0;
        std::uint32_t display = 0;
        bool operator==(const MirrorCall&) const = default;
    };

    // What the fake answers.
    bool isAvailable = true;
    bool refuseCreation = false;
    bool rejectSettings = false;
    /// The check (1 = the first) at which a new display is listed online; absent: never.
    std::optional<int> onlineAtCheck = 1;
    std::optional<std::int32_t> mirrorError;
    std::optional<std::int32_t> unmirrorError;
    /// Real displays that are always online.
    std::vector<std::uint32_t> realDisplays = {1, 2};

    // What the fake saw.
    std::vector<std::shared_ptr<Made>> made;
    std::vector<MirrorCall> mirrorCalls;
    int onlineChecks = 0;

    /// Displays made and not yet dropped.
    int liveDisplays() const {
        return static_cast<int>(std::count_if(made.begin(), made.end(), [](const auto& m) { return m->alive; }));
    }

    /// The system takes the newest display away: its termination handler runs.
    void terminateNewest() {
        auto handler = made.back()->descriptor.terminationHandler;
        handler();
    }

    bool available() override { return isAvailable; }

    std::unique_ptr<Display> create(const Descriptor& descriptor, std::uint32_t source) override {
        if (refuseCreation) {
            return nullptr;
        }
        auto record = std::make_shared<Made>();
        record->descriptor = descriptor;
        record->source = source;
        record->id = nextID_++;
        made.push_back(record);
        checksSinceCreation_ = 0;
        return std::make_unique<FakeDisplay>(record, rejectSettings);
    }

    std::vector<std::uint32_t> onlineDisplayIDs() override {
        ++onlineChecks;
        ++checksSinceCreation_;
        auto online = realDisplays;
        for (const auto& m : made) {
            if (m->alive && onlineAtCheck && checksSinceCreation_ >= *onlineAtCheck) {
                online.push_back(m->id);
            }
        }
        return online;
    }

    std::expected<void, MirrorError> mirror(std::uint32_t source, Display* display) override {
        mirrorCalls.push_back({source, display != nullptr ? display->displayID() : 0});
        if (const auto code = display != nullptr ? mirrorError : unmirrorError) {
            return std::unexpected(MirrorError::systemError(*code));
        }
        return {};
    }

private:
    class FakeDisplay final : public Display {
    public:
        FakeDisplay(std::shared_ptr<Made> record, bool reject) : record_(std::move(record)), reject_(reject) {}
        ~FakeDisplay() override { record_->alive = false; }
        bool applySettings(const Settings& settings) override {
            record_->settings = settings;
            return !reject_;
        }
        std::uint32_t displayID() const override { return record_->id; }

    private:
        std::shared_ptr<Made> record_;
        bool reject_;
    };

    std::uint32_t nextID_ = 100;
    int checksSinceCreation_ = 0;
};

}  // namespace Pelmaris::Testing
