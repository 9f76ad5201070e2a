/*
 * Keeps the updater's settings in user defaults, one key for each. Reads and writes go straight to
 * the defaults with no copy held here, and the check time is converted to and from whole seconds
 * since the epoch.
 */
#include "host-app/update/UpdaterSettings.hpp"

namespace Pelmaris {

namespace {
// Stored values are found by these names, so changing one loses what users already have saved.
constexpr const char* overrideKey = "updateFeedOverride";
constexpr const char* automaticKey = "checksForUpdatesAutomatically";
constexpr const char* lastCheckKey = "lastUpdateCheck";
}  // namespace

UpdaterSettings::UpdaterSettings(std::shared_ptr<Tessalink::UserDefaults> defaults) : defaults_(std::move(defaults)) {
    defaults_->registerDefaults({{automaticKey, true}});
}

std::optional<std::string> UpdaterSettings::feedOverride() { return defaults_->stringForKey(overrideKey); }

bool UpdaterSettings::checksAutomatically() { return defaults_->boolForKey(automaticKey); }

void UpdaterSettings::setChecksAutomatically(bool on) { defaults_->setBool(automaticKey, on); }

std::optional<std::chrono::system_clock::time_point> UpdaterSettings::lastCheck() {
    // Tells "never checked" apart from a stored number.
    if (!defaults_->object(lastCheckKey)) {
        return std::nullopt;
    }
    return std::chrono::system_clock::time_point{} + std::chrono::seconds(defaults_->integerForKey(lastCheckKey));
}

void UpdaterSettings::setLastCheck(std::chrono::system_clock::time_point when) {
    // Fractions of a second are dropped: 1000.9 is stored as 1000, and lastCheck adds the same
    // unit back.
    defaults_->setInteger(lastCheckKey,
                          std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count());
}

}  // namespace Pelmaris
