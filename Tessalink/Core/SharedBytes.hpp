#pragma once
// Received bytes passed on without copying: many read-only views of one storage, which goes
// back to its pool (or is freed) when the last view is gone.
//
// A received video frame travels from the frame decoder through the message, the events and
// the sessions to the video decoder as views of the storage the socket wrote into; no step
// copies it. The last holder may rework the bytes in place (`exclusive`), as the video decoder
// does when it turns length prefixes into start codes.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "Tessalink/Core/Bytes.hpp"

namespace Tessalink {

class ByteBlock;
class ByteBlockPool;

/// An immutable run of bytes. Copies share the storage (a reference count, never the bytes).
/// A value: any thread may hold, copy and read it; the bytes never change while another view of
/// the same storage exists.
class SharedBytes {
public:
    SharedBytes() noexcept = default;
    /// Takes over `bytes` without copying them.
    SharedBytes(Bytes bytes);  // NOLINT: implicit, so a buffer can stand wherever bytes are expected
    SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}
    SharedBytes(const SharedBytes& other) noexcept;
    SharedBytes(SharedBytes&& other) noexcept;
    SharedBytes& operator=(const SharedBytes& other) noexcept;
    SharedBytes& operator=(SharedBytes&& other) noexcept;
    ~SharedBytes();

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const std::uint8_t* begin() const noexcept { return data_; }
    const std::uint8_t* end() const noexcept { return data_ + size_; }
    std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
    operator std::span<const std::uint8_t>() const noexcept { return span(); }

    /// `count` bytes from `offset` on, sharing this storage. The range must lie within these
    /// bytes (a programming error otherwise).
    SharedBytes slice(std::size_t offset, std::size_t count) const&;
    SharedBytes slice(std::size_t offset, std::size_t count) &&;

    /// The bytes, writable, followed by `tail` more bytes of the storage, when this is the only
    /// view of its storage and the storage reaches that far; absent otherwise. The tail's
    /// content is unspecified. Whoever holds the view.
    std::optional<std::span<std::uint8_t>> exclusive(std::size_t tail);

    /// A copy of the bytes in a buffer of their own.
    Bytes copy() const { return Bytes(begin(), end()); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept;

private:
    friend class ByteBlock;
    friend class ByteBlockPool;
    struct Storage;
    SharedBytes(Storage* storage, const std::uint8_t* data, std::size_t size) noexcept;
    static void retain(Storage* storage) noexcept;
    static void release(Storage* storage) noexcept;

    Storage* storage_ = nullptr;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

/// Storage being filled by its one writer, who hands out read-only views of what it wrote. A
/// value with one owner; move-only.
class ByteBlock {
public:
    ByteBlock() noexcept = default;
    /// A fresh block of `capacity` bytes (content unspecified), not pooled.
    explicit ByteBlock(std::size_t capacity);
    ByteBlock(ByteBlock&& other) noexcept;
    ByteBlock& operator=(ByteBlock&& other) noexcept;
    ByteBlock(const ByteBlock&) = delete;
    ByteBlock& operator=(const ByteBlock&) = delete;
    ~ByteBlock();

    explicit operator bool() const noexcept { return storage_ != nullptr; }
    /// The block's bytes; a const handle still writes through it.
    std::uint8_t* data() const noexcept;
    std::size_t capacity() const noexcept;
    /// Whether views handed out from this block are still alive somewhere. Once false, bytes
    /// read by the former holders may be overwritten: their reads happened before this call.
    bool isShared() const noexcept;
    /// A read-only view of `count` bytes at `offset`. Bytes covered by a live view must not be
    /// written again.
    SharedBytes view(std::size_t offset, std::size_t count) const;

private:
    friend class ByteBlockPool;
    explicit ByteBlock(SharedBytes::Storage* storage) noexcept : storage_(storage) {}
    SharedBytes::Storage* storage_ = nullptr;
};

/// Blocks whose last view is gone come back here to be written again, so large receive
/// buffers are not mapped and faulted in anew for every frame. Shared by its blocks: it lives
/// as long as its owner or any of its blocks. Any thread.
class ByteBlockPool : public std::enable_shared_from_this<ByteBlockPool> {
public:
    /// Keeps at most `maxBlocks` idle blocks of `maxBytes` in all.
    static std::shared_ptr<ByteBlockPool> make(std::size_t maxBlocks, std::size_t maxBytes);
    ~ByteBlockPool();
    ByteBlockPool(const ByteBlockPool&) = delete;
    ByteBlockPool& operator=(const ByteBlockPool&) = delete;

    /// An idle block of at least `capacity` bytes (the smallest that fits), or a new one. The
    /// block returns here when it and its last view are gone.
    ByteBlock take(std::size_t capacity);
    /// Idle blocks held now.
    std::size_t idleBlocks() const;

private:
    friend class SharedBytes;
    ByteBlockPool(std::size_t maxBlocks, std::size_t maxBytes) : maxBlocks_(maxBlocks), maxBytes_(maxBytes) {}
    /// Keeps `storage` for later; false when the pool is full (the caller frees it).
    bool keep(SharedBytes::Storage* storage);

    const std::size_t maxBlocks_;
    const std::size_t maxBytes_;
    mutable std::mutex mutex_;
    std::vector<SharedBytes::Storage*> idle_;
    std::size_t idleBytes_ = 0;
};

}  // namespace Tessalink
