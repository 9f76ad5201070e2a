#pragma once
// The one network thread: it runs the io_context that every connection, listener and session
// of the process uses. Each of those owns a strand on it and touches its state only there.
//
// Only the context's name is declared here: the code that makes sockets, strands or executors
// on it includes <asio/io_context.hpp> itself.

#include <exception>
#include <memory>
#include <string_view>

namespace asio {
class io_context;
}  // namespace asio

namespace Tessalink {

class NetworkThread {
public:
    /// Starts the thread. Any thread.
    NetworkThread();
    /// Stops the io_context and joins the thread; work not yet run is dropped. Every object
    /// that uses the context must be released first. Must not run on the network thread.
    ~NetworkThread();
    NetworkThread(const NetworkThread&) = delete;
    NetworkThread& operator=(const NetworkThread&) = delete;

    /// The context itself, for sockets, acceptors, strands and executors. Any thread.
    asio::io_context& context();
    /// True on the network thread. Any thread.
    bool isCurrent() const;

private:
    struct Runner;
    std::unique_ptr<Runner> runner_;
};

/// The completion of a coroutine spawned on the network thread: logs the exception that ended
/// it, if any, as "<task> task failed: <what>" on "net", rather than dropping it in silence.
/// `task` must be a literal. Any thread.
void reportTaskFailure(std::string_view task, std::exception_ptr failure);

/// A completion handler for `co_spawn` that reports failures of `task` as above. Any thread.
inline auto reportingFailuresOf(std::string_view task) {
    return [task](std::exception_ptr failure) { reportTaskFailure(task, std::move(failure)); };
}

}  // namespace Tessalink
