#pragma once
// The five loggers shared by the library and the host application.
//
// Every logger has the subsystem "com.quarrywren.Pelmaris" and its own category. They
// are made once, lazily and thread-safely, by one factory; any thread may log. Values
// that identify a person or a place (device names, network endpoints) are wrapped in
// `Log::priv` and print as "<private>" unless PELMARIS_LOG_PRIVATE=1 is set.

#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace Tessalink::Log {

inline constexpr std::string_view subsystem = "com.quarrywren.Pelmaris";

/// Screen capture, virtual display, stream set-up.
spdlog::logger& capture();
/// Video encoding.
spdlog::logger& encode();
/// Connections, sessions, pairing, identity, trust, clipboard, application events.
spdlog::logger& net();
/// Input injection, Universal Control.
spdlog::logger& input();
/// Video decoding.
spdlog::logger& decode();

/// Whether private values are printed (PELMARIS_LOG_PRIVATE=1), read once per process.
bool showsPrivateValues();

/// Adds a sink that receives every record of all five loggers, at every level. Any thread.
void addSink(spdlog::sink_ptr sink);
/// Removes a sink added by `addSink`. Any thread.
void removeSink(const spdlog::sink_ptr& sink);

/// A value logged as private: "<private>" unless private values are shown.
template <typename T>
struct Private {
    const T& value;
};

template <typename T>
Private<T> priv(const T& value) {
    return Private<T>{value};
}

}  // namespace Tessalink::Log

template <typename T>
struct fmt::formatter<Tessalink::Log::Private<T>> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const Tessalink::Log::Private<T>& p, FormatContext& ctx) const -> decltype(ctx.out()) {
        if (!Tessalink::Log::showsPrivateValues()) {
            return fmt::formatter<std::string_view>::format("<private>", ctx);
        }
        return fmt::formatter<std::string_view>::format(fmt::format("{}", p.value), ctx);
    }
};
