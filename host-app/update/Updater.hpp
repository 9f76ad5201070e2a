#pragma once
// Tells the user when a newer Pelmaris is out. A small feed checker of ours stands in for a
// software-update framework: it reads an HTTPS feed, compares versions and announces the
// newest one with a link to its page. It never downloads or runs anything.
//
// Scheduled checks (once a day when switched on) that find a newer version are announced by
// the application itself through `availableVersion` (the menu's update item); a check the user
// asked for shows its result through the presenter. "No update" is not a failure and is
// never logged.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host-app/base/MainLink.hpp"
#include "host-app/base/MainScheduler.hpp"
#include "host-app/base/Observable.hpp"
#include "host-app/update/UpdateFeed.hpp"

namespace Pelmaris {

/// Fetches the feed. The real one speaks HTTPS only (redirects too) and stops past
/// `updateFeedLimit` bytes.
class UpdateFeedFetcher {
public:
    virtual ~UpdateFeedFetcher() = default;
    /// Fetches `url`; `done` runs once, on any thread, with the body or the error's text.
    virtual void fetch(const std::string& url, std::function<void(std::expected<std::string, std::string>)> done) = 0;
};

/// The checker's own windows, for checks the user asked for. Main thread.
class UpdatePresenter {
public:
    virtual ~UpdatePresenter() = default;
    /// A newer version exists; offer to open its page.
    virtual void showAvailable(const UpdateRelease& release) = 0;
    /// The running version is the newest.
    virtual void showUpToDate(const std::string& runningVersion) = 0;
    /// The check could not be done.
    virtual void showFailure(const std::string& description) = 0;
};

/// Where the updater's settings live (the application's user defaults). Main thread.
class UpdaterStore {
public:
    virtual ~UpdaterStore() = default;
    /// "updateFeedOverride", when set (passed on unchanged, also when empty).
    virtual std::optional<std::string> feedOverride() = 0;
    virtual bool checksAutomatically() = 0;
    virtual void setChecksAutomatically(bool on) = 0;
    /// When the last check ended, on the wall clock.
    virtual std::optional<std::chrono::system_clock::time_point> lastCheck() = 0;
    virtual void setLastCheck(std::chrono::system_clock::time_point when) = 0;
};

class Updater : public std::enable_shared_from_this<Updater> {
public:
    struct Options {
        /// The feed this build was configured with; empty when none.
        std::string bundleFeed;
        /// The running version, compared with the feed's.
        std::string runningVersion;
        /// Reads the wall clock (last-check stamps survive restarts).
        std::function<std::chrono::system_clock::time_point()> wallNow;
    };

    /// Time between scheduled checks.
    static constexpr std::chrono::hours checkInterval{24};
    /// A scheduled check never runs sooner than this after start, so launching stays quiet.
    static constexpr std::chrono::seconds firstCheckDelay{60};

    /// Nothing is checked or shown until `start`. Main thread; the collaborators outlive it (a
    /// fetch that ends after it posts nothing to the main thread).
    static std::shared_ptr<Updater> make(MainScheduler& main, UpdateFeedFetcher& fetcher, UpdatePresenter& presenter,
                                         UpdaterStore& store, Options options);
    /// Main thread.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    /// The display version of a scheduled find the application announces; absent otherwise.
    Observable<std::optional<std::string>> availableVersion;
    /// Whether a check can start now.
    Observable<bool> canCheck{false};

    /// Starts scheduled checks (when switched on) and `canCheck`. Main thread, once.
    void start();
    /// A check on the user's behalf; its result is shown by the presenter. While a check runs,
    /// that check's result is shown instead. A result that is not a newer version withdraws an
    /// announced one. Main thread.
    void requestUpdateCheck();
    /// The automatic-check setting. Main thread.
    bool checksAutomatically() const;
    void setChecksAutomatically(bool on);
    /// The feed address in use: the override when set, else the configured one.
    std::optional<std::string> feedAddress() const;
    /// The user attended to the announced update, or the update session ended. Main thread.
    void clearAvailableVersion();

private:
    Updater(MainScheduler& main, UpdateFeedFetcher& fetcher, UpdatePresenter& presenter, UpdaterStore& store,
            Options options)
        : main_(main),
          mainLink_(std::make_shared<MainLink>(main)),
          fetcher_(fetcher),
          presenter_(presenter),
          store_(store),
          options_(std::move(options)) {}

    void check(bool userInitiated);
    void finish(bool userInitiated, std::expected<std::string, std::string> body);
    void scheduleNext();
    void refreshCanCheck();

    MainScheduler& main_;
    // The fetch's way back: it may finish on its own thread after the updater is gone.
    const std::shared_ptr<MainLink> mainLink_;
    UpdateFeedFetcher& fetcher_;
    UpdatePresenter& presenter_;
    UpdaterStore& store_;
    Options options_;
    bool started_ = false;
    bool checking_ = false;
    // The user asked for a check while one ran: that one's result is shown to them.
    bool userWaiting_ = false;
    CancelHandle scheduled_;
};

}  // namespace Pelmaris
