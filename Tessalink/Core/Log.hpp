#pragma once
// The five loggers shared by the library and the host application.
//
// Every logger has the subsystem "com.quarrywren.Pelmaris" and its own category. They
// are made once, lazily and thread-safely, by one factory; any thread may log. Values
// that identify a person or a place (device names, network endpoints) are wrapped in
// `Log::priv` and print as "<private>" unless PELMARIS_LOG_PRIVATE=1 is set.
//
// spdlog writes the records, out of sight: its logging templates cost seconds of compile time
// in every file that logs, where formatting here costs only the arguments' type list.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "Tessalink/Core/Constants.hpp"

namespace spdlog {
class logger;
}

namespace Tessalink::Log {

inline constexpr std::string_view subsystem = applicationIdentifier;

/// How much a record matters, least first; a logger at `off` writes nothing.
enum class Level { trace, debug, info, warning, error, critical, off };

/// One named logger. Any thread may log and change its level.
class Logger {
public:
    /// A logger of `category` writing through the shared sinks; the five below are the ones in use.
    explicit Logger(std::string_view category);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    template <typename... Args>
    void debug(fmt::format_string<Args...> format, Args&&... args) {
        logChecked(Level::debug, fmt::string_view(format), args...);
    }
    template <typename... Args>
    void info(fmt::format_string<Args...> format, Args&&... args) {
        logChecked(Level::info, fmt::string_view(format), args...);
    }
    template <typename... Args>
    void warn(fmt::format_string<Args...> format, Args&&... args) {
        logChecked(Level::warning, fmt::string_view(format), args...);
    }
    template <typename... Args>
    void error(fmt::format_string<Args...> format, Args&&... args) {
        logChecked(Level::error, fmt::string_view(format), args...);
    }
    /// Writes a record at `level` unless the logger's level is above it.
    template <typename... Args>
    void log(Level level, fmt::format_string<Args...> format, Args&&... args) {
        logChecked(level, fmt::string_view(format), args...);
    }

    /// Whether a record at `level` would be written.
    bool shouldLog(Level level) const;
    /// The least level written; records below it are dropped.
    Level level() const;
    void setLevel(Level level);

private:
    // `format` was checked against the arguments where the public call was compiled.
    template <typename... Args>
    void logChecked(Level level, fmt::string_view format, const Args&... args) {
        if (shouldLog(level)) {
            write(level, format, fmt::make_format_args(args...));
        }
    }
    void write(Level level, fmt::string_view format, fmt::format_args args);

    std::shared_ptr<spdlog::logger> logger_;
};

/// Screen capture, virtual display, stream set-up.
Logger& capture();
/// Video encoding.
Logger& encode();
/// Connections, sessions, pairing, identity, trust, clipboard, application events.
Logger& net();
/// Input injection, Universal Control.
Logger& input();
/// Video decoding.
Logger& decode();

/// Whether private values are printed (PELMARIS_LOG_PRIVATE=1), read once per process.
bool showsPrivateValues();

/// Receives a record: its logger's category, its level and its text. Called on the thread that
/// logs, one record at a time.
using RecordSink = std::function<void(std::string_view category, Level level, std::string_view text)>;

/// Adds a sink that receives every record of all five loggers, at every level; the returned
/// number removes it. Any thread.
std::uint64_t addSink(RecordSink sink);
/// Removes a sink added by `addSink`; once it returns the sink is never called again. Any thread.
void removeSink(std::uint64_t sink);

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
