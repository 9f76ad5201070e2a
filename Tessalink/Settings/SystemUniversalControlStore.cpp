/*
 * Keeps two flags in two settings domains, true as a stored value and false as an absent key,
 * flushing after each change.
 */
#include "Tessalink/Settings/SystemUniversalControlStore.hpp"

#include "Tessalink/Core/Log.hpp"

namespace Tessalink {

SystemUniversalControlStore::SystemUniversalControlStore(std::shared_ptr<UserDefaults> domain,
                                                         std::shared_ptr<UserDefaults> noteDefaults)
    : domain_(std::move(domain)), noteDefaults_(std::move(noteDefaults)) {}

bool SystemUniversalControlStore::isDisabled() {
    // With no change pending this does not reread the file, so the answer comes from memory.
    domain_->synchronize();
    return domain_->boolForKey(disableKey);
}

void SystemUniversalControlStore::setDisabled(bool disabled) {
    if (disabled) {
        domain_->setBool(disableKey, true);
    } else {
        domain_->remove(disableKey);
    }
    // After a failed save the change stays in memory and pending, so the next flush tries it
    // again.
    if (!domain_->synchronize()) {
        Log::input().error("Couldn't save Universal Control's setting");
    }
}

bool SystemUniversalControlStore::pausedByPelmaris() {
    return noteDefaults_->boolForKey(markerKey);
}

void SystemUniversalControlStore::setPausedByPelmaris(bool paused) {
    if (paused) {
        noteDefaults_->setBool(markerKey, true);
    } else {
        // With the key gone, a read falls back to a registered default, else to false.
        noteDefaults_->remove(markerKey);
    }
    noteDefaults_->synchronize();
}

}  // namespace Tessalink
