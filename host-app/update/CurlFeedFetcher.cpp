#include "host-app/update/CurlFeedFetcher.hpp"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Core/Version.hpp"

namespace Pelmaris {

namespace {

struct Body {
    std::string data;
    bool tooLarge = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const auto n = size * count;
    if (body->data.size() + n > updateFeedLimit) {
        body->tooLarge = true;
        return 0;  // ends the transfer with a write error
    }
    body->data.append(data, n);
    return n;
}

// curl_global_init is not thread-safe on every build; do it once, before the first handle.
void initialiseCurlOnce() {
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

constexpr const char* stoppedText = "the update check was stopped";

}  // namespace

// The transfer in flight, so that another thread can stop it: the stop flag is read by curl's
// progress callback and by the wait loop, and the wake-up cuts a wait on a silent server short.
struct FeedTransfers {
    std::atomic<bool> stopped{false};
    std::mutex mutex;
    CURLM* running = nullptr;

    void stop() {
        stopped = true;
        std::lock_guard lock(mutex);
        if (running != nullptr) {
            curl_multi_wakeup(running);
        }
    }
};

namespace {

// Runs the transfer until it ends or it is stopped.
CURLcode perform(CURL* curl, FeedTransfers& transfers) {
    std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)> multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi || curl_multi_add_handle(multi.get(), curl) != CURLM_OK) {
        return CURLE_OUT_OF_MEMORY;
    }
    {
        std::lock_guard lock(transfers.mutex);
        transfers.running = multi.get();
    }
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            int left = 0;
            result = CURLE_RECV_ERROR;
            while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
                if (message->msg == CURLMSG_DONE) {
                    result = message->data.result;
                }
            }
            break;
        }
        if (transfers.stopped) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Woken early by a stop; the second is only how often curl looks at its own timers.
        curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
    }
    {
        std::lock_guard lock(transfers.mutex);
        transfers.running = nullptr;
    }
    curl_multi_remove_handle(multi.get(), curl);
    return result;
}

}  // namespace

CurlFeedFetcher::CurlFeedFetcher(Options options)
    : options_(std::move(options)), transfers_(std::make_shared<FeedTransfers>()),
      queue_(std::make_unique<Tessalink::SerialQueue>("com.quarrywren.Pelmaris.updater")) {
    initialiseCurlOnce();
}

CurlFeedFetcher::~CurlFeedFetcher() {
    transfers_->stop();
    // The queue's thread ends the stopped transfer (and any queued one, at once) before it goes.
    queue_.reset();
}

void CurlFeedFetcher::fetch(const std::string& url,
                            std::function<void(std::expected<std::string, std::string>)> done) {
    queue_->post([this, url, done = std::move(done)] { done(fetchNow(url)); });
}

std::expected<std::string, std::string> CurlFeedFetcher::fetchNow(const std::string& url) const {
    if (transfers_->stopped) {
        return std::unexpected(std::string(stoppedText));
    }
    if (!url.starts_with("https://")) {
        return std::unexpected("the feed address is not an https address");
    }
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        return std::unexpected(std::string("cannot start a transfer"));
    }
    Body body;
    char errorText[CURL_ERROR_SIZE] = {};
    const std::string agent = std::string("Pelmaris/") + Tessalink::version();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(updateFeedLimit));
    curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options_.timeoutSeconds);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
    if (!options_.caFile.empty()) {
        curl_easy_setopt(curl.get(), CURLOPT_CAINFO, options_.caFile.c_str());
    }
    // Any step of the transfer ends at once when the fetcher is let go of.
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, transfers_.get());
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION,
                     +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                         return static_cast<FeedTransfers*>(user)->stopped ? 1 : 0;
                     });
    const auto result = perform(curl.get(), *transfers_);
    if (result == CURLE_ABORTED_BY_CALLBACK || transfers_->stopped) {
        return std::unexpected(std::string(stoppedText));
    }
    if (body.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        return std::unexpected("the feed is larger than " + std::to_string(updateFeedLimit) + " bytes");
    }
    if (result == CURLE_UNSUPPORTED_PROTOCOL) {
        return std::unexpected(std::string("the feed server redirected to an address that is not https"));
    }
    if (result != CURLE_OK) {
        return std::unexpected(std::string(errorText[0] != '\0' ? errorText : curl_easy_strerror(result)));
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        return std::unexpected("the feed server answered with status " + std::to_string(status));
    }
    return std::move(body.data);
}

}  // namespace Pelmaris
