#pragma once
// Captures every log record of the five loggers while it lives.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Tessalink/Core/Log.hpp"

namespace Tessalink::Testing {

struct LogRecord {
    std::string category;
    Log::Level level;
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
    /// How many records' texts equal `text` exactly.
    std::size_t count(const std::string& text) const;
    /// True when some record's text contains `fragment`.
    bool containsFragment(const std::string& fragment) const;
    void clear();

private:
    struct Records {
        std::mutex mutex;
        std::vector<LogRecord> all;
    };
    std::shared_ptr<Records> records_;
    std::uint64_t sink_;
};

}  // namespace Tessalink::Testing
