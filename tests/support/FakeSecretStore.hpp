#pragma once
// A secret store for unit tests: blobs in memory, failures on demand, and a record of every
// call, so a test can see what was written and that nothing was.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Tessalink/Security/SecretStore.hpp"

namespace Tessalink::Testing {

/// Any thread.
class FakeSecretStore final : public SecretStore {
public:
    std::expected<std::optional<Bytes>, SecurityError> read(std::string_view account) override;
    std::expected<void, SecurityError> write(std::span<const std::uint8_t> data, std::string_view account) override;
    std::expected<void, SecurityError> erase(std::string_view account) override;

    /// Makes every later read / write / erase of `account` fail with `error`.
    void failReads(std::string account, SecurityError error);
    void failWrites(std::string account, SecurityError error);
    void failErases(std::string account, SecurityError error);
    void clearFailures();

    /// Stores a blob without recording a write.
    void put(std::string account, Bytes data);
    void putText(std::string account, std::string_view text);
    std::optional<Bytes> get(const std::string& account) const;
    std::optional<std::string> getText(const std::string& account) const;

    /// Accounts of every write that succeeded, in order.
    std::vector<std::string> writes() const;
    /// Accounts of every erase attempted (failed ones too), in order.
    std::vector<std::string> erases() const;
    void clearRecord();
    /// The most writes that were ever in progress at once.
    int maxConcurrentWrites() const { return maxConcurrent_.load(); }

    /// Called inside every write before it takes effect, outside the store's lock.
    std::function<void(std::string_view account)> beforeWrite;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Bytes, std::less<>> items_;
    std::map<std::string, SecurityError, std::less<>> readFailures_, writeFailures_, eraseFailures_;
    std::vector<std::string> writes_, erases_;
    std::atomic<int> inWrite_{0};
    std::atomic<int> maxConcurrent_{0};
};

}  // namespace Tessalink::Testing
