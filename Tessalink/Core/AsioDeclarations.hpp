#pragma once
// The names of the Asio types that public headers mention only in declarations: a private
// member held by pointer, a parameter, a coroutine's return type. Their includers then compile
// none of Asio; the source files that use the types include Asio's own headers.
//
// The template parameters carry no defaults here: Asio's headers give them, and a default may
// be given only once.

namespace asio {
class any_io_executor;
class io_context;
template <typename Executor>
class strand;
template <typename T, typename Executor>
class awaitable;
}  // namespace asio

namespace Tessalink {

/// A coroutine on an Asio executor (`asio::awaitable<T>`), as a header names one it declares.
template <typename T>
using Awaitable = asio::awaitable<T, asio::any_io_executor>;

}  // namespace Tessalink
