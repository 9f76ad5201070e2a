#include "Tessalink/Core/Log.hpp"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace Tessalink::Log {
namespace {

spdlog::level::level_enum toSpdlog(Level level) {
    switch (level) {
        case Level::trace:
            return spdlog::level::trace;
        case Level::debug:
            return spdlog::level::debug;
        case Level::info:
            return spdlog::level::info;
        case Level::warning:
            return spdlog::level::warn;
        case Level::error:
            return spdlog::level::err;
        case Level::critical:
            return spdlog::level::critical;
        case Level::off:
            return spdlog::level::off;
    }
    return spdlog::level::off;
}

Level fromSpdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
            return Level::trace;
        case spdlog::level::debug:
            return Level::debug;
        case spdlog::level::info:
            return Level::info;
        case spdlog::level::warn:
            return Level::warning;
        case spdlog::level::err:
            return Level::error;
        case spdlog::level::critical:
            return Level::critical;
        case spdlog::level::off:
        case spdlog::level::n_levels:
            break;
    }
    return Level::off;
}

// Hands each record to a `RecordSink`.
class ForwardingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ForwardingSink(RecordSink sink) : sink_(std::move(sink)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        sink_(std::string_view(msg.logger_name.data(), msg.logger_name.size()), fromSpdlog(msg.level),
              std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    const RecordSink sink_;
};

// The sinks added by `addSink`, by the number their owners hold.
struct AddedSinks {
    std::mutex mutex;
    std::uint64_t lastId = 0;
    std::map<std::uint64_t, std::shared_ptr<ForwardingSink>> byId;
};

AddedSinks& addedSinks() {
    static AddedSinks sinks;
    return sinks;
}

// One fan-out sink behind all five loggers, so a test can listen to every category.
std::shared_ptr<spdlog::sinks::dist_sink_mt> sharedSink() {
    static const auto sink = [] {
        auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
        auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        const char* level = std::getenv("PELMARIS_LOG_LEVEL");
        err->set_level(level != nullptr ? spdlog::level::from_str(level) : spdlog::level::info);
        dist->add_sink(err);
        return dist;
    }();
    return sink;
}

}  // namespace

Logger::Logger(std::string_view category)
    : logger_(std::make_shared<spdlog::logger>(std::string(category), sharedSink())) {
    logger_->set_pattern(fmt::format("%Y-%m-%d %H:%M:%S.%e {}[%n] %l: %v", subsystem));
    logger_->set_level(spdlog::level::debug);
    logger_->flush_on(spdlog::level::err);
}

Logger::~Logger() = default;

bool Logger::shouldLog(Level level) const { return logger_->should_log(toSpdlog(level)); }

Level Logger::level() const { return fromSpdlog(logger_->level()); }

void Logger::setLevel(Level level) { logger_->set_level(toSpdlog(level)); }

void Logger::write(Level level, fmt::string_view format, fmt::format_args args) {
    fmt::memory_buffer text;
    try {
        fmt::vformat_to(std::back_inserter(text), format, args);
    } catch (const std::exception& e) {
        // A value whose formatting throws must not take its caller down: the record says so.
        text.clear();
        fmt::format_to(std::back_inserter(text), "{} (not formatted: {})", format, e.what());
    }
    logger_->log(toSpdlog(level), spdlog::string_view_t(text.data(), text.size()));
}

// Function-local statics give the one-time, thread-safe creation on first use. The loggers are
// never destroyed: a process that exits from inside a library (Qt's exit when its X connection
// breaks) runs the exit handlers and destructors while its other threads still work, and an
// encoder thread logging through a logger destroyed under it took the host down mid-way through
// undoing its desktop fit.
Logger& capture() {
    static Logger& logger = *new Logger("capture");
    return logger;
}
Logger& encode() {
    static Logger& logger = *new Logger("encode");
    return logger;
}
Logger& net() {
    static Logger& logger = *new Logger("net");
    return logger;
}
Logger& input() {
    static Logger& logger = *new Logger("input");
    return logger;
}
Logger& decode() {
    static Logger& logger = *new Logger("decode");
    return logger;
}

bool showsPrivateValues() {
    static const bool shown = [] {
        const char* value = std::getenv("PELMARIS_LOG_PRIVATE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return shown;
}

std::uint64_t addSink(RecordSink sink) {
    auto forwarding = std::make_shared<ForwardingSink>(std::move(sink));
    forwarding->set_level(spdlog::level::trace);
    auto& added = addedSinks();
    std::lock_guard lock(added.mutex);
    const auto id = ++added.lastId;
    added.byId.emplace(id, forwarding);
    sharedSink()->add_sink(std::move(forwarding));
    return id;
}

void removeSink(std::uint64_t sink) {
    std::shared_ptr<ForwardingSink> forwarding;
    {
        auto& added = addedSinks();
        std::lock_guard lock(added.mutex);
        const auto found = added.byId.find(sink);
        if (found == added.byId.end()) {
            return;
        }
        forwarding = std::move(found->second);
        added.byId.erase(found);
    }
    // Waits for a record being handed to it: once this returns the sink is never called again.
    sharedSink()->remove_sink(forwarding);
}

}  // namespace Tessalink::Log
