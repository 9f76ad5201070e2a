#include "tests/support/LogCapture.hpp"

#include <algorithm>

namespace Tessalink::Testing {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<LogRecord> snapshot() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        records_.push_back(LogRecord{std::string(msg.logger_name.begin(), msg.logger_name.end()), msg.level,
                                     std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}

private:
    std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
    sink_->set_level(spdlog::level::trace);
    Log::addSink(sink_);
}

LogCapture::~LogCapture() { Log::removeSink(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

bool LogCapture::contains(const std::string& text) const {
    auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.text == text; });
}

bool LogCapture::containsFragment(const std::string& fragment) const {
    auto all = records();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogRecord& r) { return r.text.find(fragment) != std::string::npos; });
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace Tessalink::Testing
