/*
 * Runs one update check at a time and plans the next. A timer or the user's request leads to
 * check, which hands the address to the fetcher; the reply is posted back to the main thread,
 * where finish parses it, compares versions and picks the outcome. A check the user started or
 * joined answers through the presenter, while a scheduled one only sets availableVersion or logs
 * its failure. Each finished check stamps the store before scheduleNext reads that stamp to set
 * the new timer.
 */
#include "host-app/update/Updater.hpp"

#include <utility>

#include "Tessalink/Core/Log.hpp"

namespace Pelmaris {

std::shared_ptr<Updater> Updater::make(MainScheduler& main, UpdateFeedFetcher& fetcher, UpdatePresenter& presenter,
                                       UpdaterStore& store, Options options) {
    return std::shared_ptr<Updater>(new Updater(main, fetcher, presenter, store, std::move(options)));
}

Updater::~Updater() { mainLink_->close(); }

std::optional<std::string> Updater::feedAddress() const {
    // An override that is set but empty still wins over the configured feed, and counts as an
    // address.
    if (auto override = store_.feedOverride()) {
        return override;
    }
    if (options_.bundleFeed.empty()) {
        return std::nullopt;
    }
    return options_.bundleFeed;
}

void Updater::refreshCanCheck() { canCheck.set(started_ && !checking_ && feedAddress().has_value()); }

void Updater::start() {
    started_ = true;
    refreshCanCheck();
    scheduleNext();
}

bool Updater::checksAutomatically() const { return store_.checksAutomatically(); }

void Updater::setChecksAutomatically(bool on) {
    store_.setChecksAutomatically(on);
    scheduleNext();
}

void Updater::scheduleNext() {
    // Cancelling first keeps at most one timer pending, however often the setting is switched or a
    // check ends. Before start this does no more than that, so the setting can be changed early.
    scheduled_.cancel();
    scheduled_ = CancelHandle();
    if (!started_ || !store_.checksAutomatically()) {
        return;
    }
    // Used when no check is on record or the next one is overdue. A check 5 hours ago gives a
    // delay of 19 hours; one 30 hours ago gives 60 seconds.
    std::chrono::nanoseconds delay = firstCheckDelay;
    if (auto last = store_.lastCheck()) {
        const auto due = *last + checkInterval;
        const auto now = options_.wallNow();
        // A clock set back far past the last check must not postpone checks for years.
        if (due > now && due - now <= checkInterval) {
            // If only 20 seconds remain, the delay is raised to the 60 second minimum.
            delay = std::max<std::chrono::nanoseconds>(due - now, firstCheckDelay);
        }
    }
    std::weak_ptr<Updater> weak = weak_from_this();
    scheduled_ = main_.postAfter(delay, [weak] {
        if (auto self = weak.lock()) {
            self->check(false);
        }
    });
}

void Updater::requestUpdateCheck() {
    // The menu's announced update stays choosable while a scheduled check runs: that check
    // then answers the user, as one they started would.
    if (checking_) {
        userWaiting_ = true;
        return;
    }
    if (!canCheck.get()) {
        return;
    }
    check(true);
}

void Updater::check(bool userInitiated) {
    auto address = feedAddress();
    // A timer can fire while a check the user started is running. Leaving here is enough, because
    // finish sets the next timer.
    if (checking_ || !address) {
        return;
    }
    checking_ = true;
    refreshCanCheck();
    std::weak_ptr<Updater> weak = weak_from_this();
    // The fetcher may call back on its own thread, so the updater is locked only inside the posted
    // task. Locking it here could make this thread hold the last reference and run the destructor
    // off the main thread.
    fetcher_.fetch(*address, [weak, link = std::weak_ptr(mainLink_), userInitiated](
                                 std::expected<std::string, std::string> body) {
        MainLink::post(link, [weak, userInitiated, body = std::move(body)]() mutable {
            if (auto self = weak.lock()) {
                self->finish(userInitiated, std::move(body));
            }
        });
    });
}

void Updater::finish(bool userInitiated, std::expected<std::string, std::string> body) {
    checking_ = false;
    userInitiated = userInitiated || std::exchange(userWaiting_, false);
    // Failures are stamped too, so an unreachable server is tried again after the full interval
    // and not every minute.
    store_.setLastCheck(options_.wallNow());
    std::expected<std::optional<UpdateRelease>, std::string> release =
        body ? parseUpdateFeed(*body) : std::unexpected(body.error());
    if (!release) {
        Tessalink::Log::net().error("Update check failed: {}", release.error());
        if (userInitiated) {
            // What the menu announced is no longer known to be there.
            clearAvailableVersion();
            presenter_.showFailure(release.error());
        }
    } else if (!*release || compareVersions((*release)->version, options_.runningVersion) <= 0) {
        if (userInitiated) {
            // The feed no longer offers what the menu announced (withdrawn, or already installed).
            clearAvailableVersion();
            presenter_.showUpToDate(options_.runningVersion);
        }
    } else if (userInitiated) {
        // The user now sees the update: the menu stops announcing it.
        clearAvailableVersion();
        presenter_.showAvailable(**release);
    } else {
        Tessalink::Log::net().info("Pelmaris {} is available", (*release)->displayVersion);
        availableVersion.set((*release)->displayVersion);
    }
    // Comes after checking_ is cleared, otherwise canCheck would stay false.
    refreshCanCheck();
    scheduleNext();
}

void Updater::clearAvailableVersion() { availableVersion.set(std::nullopt); }

}  // namespace Pelmaris
