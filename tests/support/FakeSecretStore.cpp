#include "tests/support/FakeSecretStore.hpp"

#include <algorithm>

namespace Tessalink::Testing {

std::expected<std::optional<Bytes>, SecurityError> FakeSecretStore::read(std::string_view account) {
    std::lock_guard lock(mutex_);
    if (auto failure = readFailures_.find(account); failure != readFailures_.end()) {
        return std::unexpected(failure->second);
    }
    auto found = items_.find(account);
    if (found == items_.end()) {
        return std::optional<Bytes>();
    }
    return std::optional<Bytes>(found->second);
}

std::expected<void, SecurityError> FakeSecretStore::write(std::span<const std::uint8_t> data,
                                                          std::string_view account) {
    const int now = ++inWrite_;
    int seen = maxConcurrent_.load();
    while (now > seen && !maxConcurrent_.compare_exchange_weak(seen, now)) {
    }
    if (beforeWrite) {
        beforeWrite(account);
    }
    std::lock_guard lock(mutex_);
    --inWrite_;
    if (auto failure = writeFailures_.find(account); failure != writeFailures_.end()) {
        return std::unexpected(failure->second);
    }
    items_.insert_or_assign(std::string(account), Bytes(data.begin(), data.end()));
    writes_.emplace_back(account);
    return {};
}

std::expected<void, SecurityError> FakeSecretStore::erase(std::string_view account) {
    std::lock_guard lock(mutex_);
    erases_.emplace_back(account);
    if (auto failure = eraseFailures_.find(account); failure != eraseFailures_.end()) {
        return std::unexpected(failure->second);
    }
    if (auto found = items_.find(account); found != items_.end()) {
        items_.erase(found);
    }
    return {};
}

void FakeSecretStore::failReads(std::string account, SecurityError error) {
    std::lock_guard lock(mutex_);
    readFailures_.insert_or_assign(std::move(account), error);
}

void FakeSecretStore::failWrites(std::string account, SecurityError error) {
    std::lock_guard lock(mutex_);
    writeFailures_.insert_or_assign(std::move(account), error);
}

void FakeSecretStore::failErases(std::string account, SecurityError error) {
    std::lock_guard lock(mutex_);
    eraseFailures_.insert_or_assign(std::move(account), error);
}

void FakeSecretStore::clearFailures() {
    std::lock_guard lock(mutex_);
    readFailures_.clear();
    writeFailures_.clear();
    eraseFailures_.clear();
}

void FakeSecretStore::put(std::string account, Bytes data) {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::move(account), std::move(data));
}

void FakeSecretStore::putText(std::string account, std::string_view text) {
    put(std::move(account), Bytes(text.begin(), text.end()));
}

std::optional<Bytes> FakeSecretStore::get(const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find(account);
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::optional<std::string> FakeSecretStore::getText(const std::string& account) const {
    auto bytes = get(account);
    if (!bytes) {
        return std::nullopt;
    }
    return std::string(bytes->begin(), bytes->end());
}

std::vector<std::string> FakeSecretStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::vector<std::string> FakeSecretStore::erases() const {
    std::lock_guard lock(mutex_);
    return erases_;
}

void FakeSecretStore::clearRecord() {
    std::lock_guard lock(mutex_);
    writes_.clear();
    erases_.clear();
}

}  // namespace Tessalink::Testing
