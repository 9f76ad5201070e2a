#include "Tessalink/Core/Log.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace Tessalink::Log {
namespace {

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

std::shared_ptr<spdlog::logger> makeLogger(std::string_view category) {
    auto logger = std::make_shared<spdlog::logger>(std::string(category), sharedSink());
    logger->set_pattern(fmt::format("%Y-%m-%d %H:%M:%S.%e {}[%n] %l: %v", subsystem));
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::err);
    return logger;
}

}  // namespace

// Function-local statics give the one-time, thread-safe creation on first use.
spdlog::logger& capture() {
    static const auto logger = makeLogger("capture");
    return *logger;
}
spdlog::logger& encode() {
    static const auto logger = makeLogger("encode");
    return *logger;
}
spdlog::logger& net() {
    static const auto logger = makeLogger("net");
    return *logger;
}
spdlog::logger& input() {
    static const auto logger = makeLogger("input");
    return *logger;
}
spdlog::logger& decode() {
    static const auto logger = makeLogger("decode");
    return *logger;
}

bool showsPrivateValues() {
    static const bool shown = [] {
        const char* value = std::getenv("PELMARIS_LOG_PRIVATE");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return shown;
}

void addSink(spdlog::sink_ptr sink) {
    sharedSink()->add_sink(std::move(sink));
}

void removeSink(const spdlog::sink_ptr& sink) {
    sharedSink()->remove_sink(sink);
}

}  // namespace Tessalink::Log
