/*
 * Registers a log sink that appends to a mutex-guarded list, which the queries read through a
 * copy.
 */
#include "tests/support/LogCapture.hpp"

#include <algorithm>

namespace Tessalink::Testing {

// The sink shares ownership of the list and does not capture `this`, so its mutex and vector last
// as long as the sink does. `records_` is declared before `sink_` and so is set when the lambda
// copies it.
LogCapture::LogCapture()
    : records_(std::make_shared<Records>()),
      sink_(Log::addSink([records = records_](std::string_view category, Log::Level level, std::string_view text) {
          std::lock_guard lock(records->mutex);
          records->all.push_back(LogRecord{std::string(category), level, std::string(text)});
      })) {}

LogCapture::~LogCapture() { Log::removeSink(sink_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(records_->mutex);
    return records_->all;
}

bool LogCapture::contains(const std::string& text) const {
    // Searching a copy keeps the lock short; records logged meanwhile are not seen.
    auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.text == text; });
}

std::size_t LogCapture::count(const std::string& text) const {
    auto all = records();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [&](const LogRecord& r) { return r.text == text; }));
}

bool LogCapture::containsFragment(const std::string& fragment) const {
    auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogRecord& r) { return r.text.find(fragment) != std::string::npos; });
}

// The sink stays registered, so later records are still captured.
void LogCapture::clear() {
    std::lock_guard lock(records_->mutex);
    records_->all.clear();
}

}  // namespace Tessalink::Testing
