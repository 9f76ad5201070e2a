#pragma once
// Captures every log record of the five loggers while it lives.

#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink::Testing {

struct LogRecord {
    std::string category;
    spdlog::level::level_enum level;
    std::string text;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    /// True when some record's text equals `text` exactly.
    bool contains(const std::string& text) const;
    /// True when some record's text contains `fragment`.
    bool containsFragment(const std::string& fragment) const;
    void clear();

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace Tessalink::Testing
