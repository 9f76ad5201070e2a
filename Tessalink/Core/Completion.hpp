#pragma once
// The one way a finished asynchronous operation reaches its caller: the completion handler
// runs on the executor associated with it (a coroutine's strand, a future's system executor,
// a bound callback's queue), never inline in whatever thread finished the work.

#include <functional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/post.hpp>

namespace Tessalink {

/// Turns `handler` (from `asio::async_initiate`) into a function that any thread may call once
/// with the operation's result; the handler then runs on its associated executor.
template <typename... Args, typename Handler>
std::move_only_function<void(Args...)> completionOf(Handler handler) {
    return [handler = std::move(handler)](Args... args) mutable {
        auto executor = asio::get_associated_executor(handler);
        asio::post(executor, [handler = std::move(handler), ... args = std::move(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    };
}

}  // namespace Tessalink
