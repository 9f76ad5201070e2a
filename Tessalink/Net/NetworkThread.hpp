#pragma once
// The one network thread: it runs the io_context that every connection, listener and session
// of the process uses. Each of those owns a strand on it and touches its state only there.

#include <thread>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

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

    /// The context itself, for sockets, acceptors and strands. Any thread.
    asio::io_context& context() { return context_; }
    asio::io_context::executor_type executor() { return context_.get_executor(); }
    /// True on the network thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

private:
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace Tessalink
