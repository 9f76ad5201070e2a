#pragma once
// Awaiting an `EventStream`: the consumer's half, which needs Asio's completion model. A
// producer, or a header that only hands a stream out, includes "Tessalink/Core/EventStream.hpp"
// alone.

#include <asio/async_result.hpp>

#include "Tessalink/Core/Completion.hpp"
#include "Tessalink/Core/EventStream.hpp"

namespace Tessalink {

template <typename T>
template <typename CompletionToken>
auto EventStream<T>::next(CompletionToken&& token) {
    return asio::async_initiate<CompletionToken, void(std::optional<T>)>(
        [this](auto handler) { whenNext(completionOf<std::optional<T>>(std::move(handler))); }, token);
}

}  // namespace Tessalink
