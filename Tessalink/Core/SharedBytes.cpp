/*
 * Shares byte buffers by counting references instead of copying. Blocks and views hold a pointer
 * to one heap-allocated storage, and each non-empty holder accounts for one reference. Dropping
 * the last one offers the storage to its pool, or deletes it when there is no pool or the pool is
 * full. `take()` later hands a kept storage out again with its count and pool link restored.
 */
#include "Tessalink/Core/SharedBytes.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Tessalink/Core/Fatal.hpp"

namespace Tessalink {

// One allocation of bytes with a count of the views and blocks that refer to it.
struct SharedBytes::Storage {
    // Starts at one for the creator, so constructors that allocate a storage do not call
    // `retain()`. A storage idle in the pool stands at zero.
    std::atomic<std::size_t> references{1};
    std::uint8_t* bytes = nullptr;
    std::size_t capacity = 0;
    // Exactly one of these holds the bytes.
    Bytes adopted;
    std::unique_ptr<std::uint8_t[]> owned;
    // Where the storage goes when the last reference is gone; empty while it sits in the pool.
    std::shared_ptr<ByteBlockPool> pool;
};

// ------------------------------------------------------------------ SharedBytes

SharedBytes::SharedBytes(Bytes bytes) {
    // Empty bytes get no storage at all, so an empty view has null data and costs no allocation.
    if (bytes.empty()) {
        return;
    }
    auto* storage = new Storage;
    storage->adopted = std::move(bytes);
    // Taken after the move, from the vector that now owns the buffer. That vector must never be
    // resized, or every view's pointer would dangle.
    storage->bytes = storage->adopted.data();
    storage->capacity = storage->adopted.size();
    storage_ = storage;
    data_ = storage->bytes;
    size_ = storage->capacity;
}

// Adopts a reference the caller has already counted; it does not add one.
SharedBytes::SharedBytes(Storage* storage, const std::uint8_t* data, std::size_t size) noexcept
    : storage_(storage), data_(data), size_(size) {}

SharedBytes::SharedBytes(const SharedBytes& other) noexcept
    : storage_(other.storage_), data_(other.data_), size_(other.size_) {
    retain(storage_);
}

SharedBytes::SharedBytes(SharedBytes&& other) noexcept
    : storage_(std::exchange(other.storage_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

SharedBytes& SharedBytes::operator=(const SharedBytes& other) noexcept {
    if (this != &other) {
        retain(other.storage_);
        release(storage_);
        storage_ = other.storage_;
        data_ = other.data_;
        size_ = other.size_;
    }
    return *this;
}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
    if (this != &other) {
        release(storage_);
        storage_ = std::exchange(other.storage_, nullptr);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

SharedBytes::~SharedBytes() {
    release(storage_);
}

void SharedBytes::retain(Storage* storage) noexcept {
    if (storage != nullptr) {
        // Relaxed is enough: the caller already holds a reference, so the storage cannot go away
        // meanwhile.
        storage->references.fetch_add(1, std::memory_order_relaxed);
    }
}

void SharedBytes::release(Storage* storage) noexcept {
    // acq_rel: whoever takes the storage next sees every read of the former holders finished.
    if (storage == nullptr || storage->references.fetch_sub(1, std::memory_order_acq_rel) != 1) {
        return;
    }
    // Emptying the link first keeps an idle storage from holding its own pool alive in a cycle.
    // The local pointer also keeps the pool alive through `keep()`; if it was the last one, the
    // pool dies on return and deletes the storage it has just kept.
    auto pool = std::move(storage->pool);
    if (pool && pool->keep(storage)) {
        return;
    }
    delete storage;
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t count) const& {
    // The copy adds the slice's own reference, and this view stays as it was.
    return SharedBytes(*this).slice(offset, count);
}

SharedBytes SharedBytes::slice(std::size_t offset, std::size_t count) && {
    // Subtracting avoids the overflow that `offset + count` could have. With 10 bytes, offset 4
    // and count 7, 7 exceeds the 6 left and is refused.
    if (offset > size_ || count > size_ - offset) {
        fatal(__FILE__, "slice outside the bytes");
    }
    // The reference moves into the result, so the count is unchanged and this view ends up empty.
    SharedBytes result(std::move(*this));
    result.data_ += offset;
    result.size_ = count;
    // An empty slice lets go of its reference, so it does not keep a large storage from returning
    // to its pool.
    if (count == 0) {
        result = SharedBytes();
    }
    return result;
}

std::optional<std::span<std::uint8_t>> SharedBytes::exclusive(std::size_t tail) {
    // A living `ByteBlock` counts as a holder too, so its views are refused until the block is
    // gone. The acquire pairs with the decrement in `release()`, so former holders' reads are over
    // before anyone writes.
    if (storage_ == nullptr || storage_->references.load(std::memory_order_acquire) != 1) {
        return std::nullopt;
    }
    const auto offset = static_cast<std::size_t>(data_ - storage_->bytes);
    // For a view of 50 bytes at offset 20 in a storage of 100, 30 bytes remain: a tail of 30 is
    // granted, 31 is not.
    if (storage_->capacity - offset - size_ < tail) {
        return std::nullopt;
    }
    return std::span<std::uint8_t>(storage_->bytes + offset, size_ + tail);
}

bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.size_ == b.size_ && (a.data_ == b.data_ || std::equal(a.begin(), a.end(), b.begin()));
}

// ------------------------------------------------------------------ ByteBlock

ByteBlock::ByteBlock(std::size_t capacity) : storage_(new SharedBytes::Storage) {
    // Plain `new[]` leaves the bytes uninitialised; `std::make_unique` would zero the whole block
    // first.
    storage_->owned.reset(new std::uint8_t[capacity]);
    storage_->bytes = storage_->owned.get();
    storage_->capacity = capacity;
}

ByteBlock::ByteBlock(ByteBlock&& other) noexcept : storage_(std::exchange(other.storage_, nullptr)) {}

ByteBlock& ByteBlock::operator=(ByteBlock&& other) noexcept {
    if (this != &other) {
        SharedBytes::release(storage_);
        storage_ = std::exchange(other.storage_, nullptr);
    }
    return *this;
}

ByteBlock::~ByteBlock() {
    // Gives up only the block's own reference; views handed out keep the storage alive.
    SharedBytes::release(storage_);
}

std::uint8_t* ByteBlock::data() const noexcept {
    return storage_ != nullptr ? storage_->bytes : nullptr;
}

std::size_t ByteBlock::capacity() const noexcept {
    return storage_ != nullptr ? storage_->capacity : 0;
}

bool ByteBlock::isShared() const noexcept {
    return storage_ != nullptr && storage_->references.load(std::memory_order_acquire) != 1;
}

SharedBytes ByteBlock::view(std::size_t offset, std::size_t count) const {
    if (storage_ == nullptr || offset > storage_->capacity || count > storage_->capacity - offset) {
        fatal(__FILE__, "view outside the block");
    }
    if (count == 0) {
        return {};
    }
    // Counted here because the view's constructor adopts a reference without adding one.
    SharedBytes::retain(storage_);
    return SharedBytes(storage_, storage_->bytes + offset, count);
}

// ------------------------------------------------------------------ ByteBlockPool

std::shared_ptr<ByteBlockPool> ByteBlockPool::make(std::size_t maxBlocks, std::size_t maxBytes) {
    // The constructor is private, out of reach of `std::make_shared`. The pool must be owned by a
    // `shared_ptr` for `shared_from_this()` in `take()` to work.
    return std::shared_ptr<ByteBlockPool>(new ByteBlockPool(maxBlocks, maxBytes));
}

ByteBlockPool::~ByteBlockPool() {
    // Only idle storages can be left: each one handed out holds a pointer to the pool, which keeps
    // it from being destroyed.
    for (auto* storage : idle_) {
        delete storage;
    }
}

ByteBlock ByteBlockPool::take(std::size_t capacity) {
    SharedBytes::Storage* found = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto best = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            // Best fit: with 4096, 1024 and 2048 idle, a request for 1500 settles on 4096, skips
            // 1024, then prefers 2048. The block may therefore be larger than asked for.
            if ((*it)->capacity >= capacity && (best == idle_.end() || (*it)->capacity < (*best)->capacity)) {
                best = it;
            }
        }
        if (best != idle_.end()) {
            found = *best;
            idleBytes_ -= found->capacity;
            idle_.erase(best);
        }
    }
    // Outside the lock, so a fresh allocation does not hold up other threads using the pool.
    ByteBlock block = found != nullptr ? ByteBlock(found) : ByteBlock(capacity);
    // A reused storage comes back with a count of zero and no pool link, so both are set again
    // here. Nobody else refers to it yet, hence the relaxed store.
    block.storage_->references.store(1, std::memory_order_relaxed);
    block.storage_->pool = shared_from_this();
    return block;
}

std::size_t ByteBlockPool::idleBlocks() const {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

bool ByteBlockPool::keep(SharedBytes::Storage* storage) {
    std::lock_guard lock(mutex_);
    // Both limits are inclusive: with a byte limit of 1000 and 700 idle, 300 more are kept and 301
    // are refused. On refusal the caller still owns the storage.
    if (idle_.size() >= maxBlocks_ || idleBytes_ + storage->capacity > maxBytes_) {
        return false;
    }
    idle_.push_back(storage);
    idleBytes_ += storage->capacity;
    return true;
}

}  // namespace Tessalink
