#pragma once
// The update feed over HTTPS with libcurl, on a queue of its own so a slow server never holds
// up the main thread. Only https is spoken, redirects included, and a body past the feed limit
// ends the transfer: a hostile or broken feed server costs at most that much memory. Quitting
// never waits on the network: letting go of the fetcher ends a transfer in flight at once.

#include <memory>
#include <expected>
#include <functional>
#include <string>

#include "host-app/update/Updater.hpp"

namespace Tessalink {
class SerialQueue;
}

namespace Pelmaris {

struct FeedTransfers;

class CurlFeedFetcher final : public UpdateFeedFetcher {
public:
    struct Options {
        /// Certificate authorities to trust instead of the system's (tests use their own).
        std::string caFile;
        /// The whole transfer's limit.
        long timeoutSeconds = 20;
    };

    explicit CurlFeedFetcher(Options options);
    /// Ends a fetch in flight at once (its `done` hears "the update check was stopped"), and
    /// every fetch still queued the same way, then returns. Main thread.
    ~CurlFeedFetcher() override;

    /// Any thread; `done` runs on the fetcher's queue.
    void fetch(const std::string& url, std::function<void(std::expected<std::string, std::string>)> done) override;

    /// The same work, on the caller's thread (the queue's step). Any thread.
    std::expected<std::string, std::string> fetchNow(const std::string& url) const;

private:

    Options options_;
    std::shared_ptr<FeedTransfers> transfers_;
    std::unique_ptr<Tessalink::SerialQueue> queue_;
};

}  // namespace Pelmaris
