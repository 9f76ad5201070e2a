#pragma once
// Blocking reads of an EventStream for tests whose producer runs on threads of its own (a
// daemon, a poll thread).
//
// The guard only keeps a broken test from hanging the suite; no behaviour is held to it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "Tessalink/Core/EventStreamNext.hpp"
#include "Tessalink/Core/EventStream.hpp"

namespace Tessalink::Testing {

inline constexpr std::chrono::seconds streamWaitGuard{60};

enum class StreamRead { element, ended, guardExpired };

template <typename T>
struct StreamReadResult {
    StreamRead outcome;
    std::optional<T> value;
};

/// The next element of `stream`, or how the wait ended. The stream's one consumer calls it.
template <typename T>
StreamReadResult<T> readNext(EventStream<T>& stream, std::chrono::seconds guard = streamWaitGuard) {
    // Shared with the completion, which may still arrive after a guard expired.
    struct Slot {
        std::mutex mutex;
        std::condition_variable ready;
        bool done = false;
        std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    stream.next([slot](std::optional<T> value) {
        std::lock_guard lock(slot->mutex);
        slot->value = std::move(value);
        slot->done = true;
        slot->ready.notify_all();
    });
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, guard, [&] { return slot->done; })) {
        return {StreamRead::guardExpired, std::nullopt};
    }
    if (!slot->value) {
        return {StreamRead::ended, std::nullopt};
    }
    return {StreamRead::element, std::move(slot->value)};
}

/// Reads until an element satisfies `accept` and returns it; absent when the stream ended or
/// the guard expired first.
template <typename T, typename Accept>
std::optional<T> readUntil(EventStream<T>& stream, Accept accept, std::chrono::seconds guard = streamWaitGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        auto read = readNext(stream, std::max(left, std::chrono::seconds(1)));
        if (read.outcome != StreamRead::element) {
            return std::nullopt;
        }
        if (accept(*read.value)) {
            return read.value;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
    }
}

}  // namespace Tessalink::Testing
