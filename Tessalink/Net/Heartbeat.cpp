#include "Tessalink/Net/Heartbeat.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace Tessalink {

std::string Heartbeat::Action::toString() const {
    if (const auto* send = std::get_if<SendPing>(&value)) {
        return fmt::format("sendPing(id {}, timestamp {})", send->ping.id, send->ping.timestamp);
    }
    return std::holds_alternative<None>(value) ? "none" : "timedOut";
}

Heartbeat::Heartbeat(std::uint64_t now, std::uint64_t interval, std::uint64_t timeout)
    : interval_(interval), timeout_(timeout), lastReceived_(now) {}

void Heartbeat::noteReceived(std::uint64_t now) {
    lastReceived_ = std::max(lastReceived_, now);
}

Heartbeat::Action Heartbeat::tick(std::uint64_t now) {
    // Times that run backwards (a clock read on another thread) never time out and never
    // hold a ping back: both tests need `now` at or after the reference.
    if (now >= lastReceived_ && now - lastReceived_ >= timeout_) {
        return {TimedOut{}};
    }
    if (lastPingSent_ && now >= *lastPingSent_ && now - *lastPingSent_ < interval_) {
        return {None{}};
    }
    lastPingSent_ = now;
    ++nextID_;  // unsigned: wraps to 0 after the largest id
    const Ping ping{nextID_, now};
    unanswered_.push_back(ping);
    if (unanswered_.size() > maxUnanswered) {
        unanswered_.pop_front();
    }
    return {SendPing{ping}};
}

std::optional<std::uint64_t> Heartbeat::handlePong(const Ping& ping, std::uint64_t now) {
    const auto match = std::find(unanswered_.begin(), unanswered_.end(), ping);
    if (match == unanswered_.end() || now < match->timestamp) {
        return std::nullopt;
    }
    const std::uint64_t rtt = now - match->timestamp;
    unanswered_.erase(unanswered_.begin(), match + 1);
    latestRTT_ = rtt;
    return rtt;
}

}  // namespace Tessalink
