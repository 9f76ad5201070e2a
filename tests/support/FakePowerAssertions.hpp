#pragma once
// Display power for tests: records every call, hands out identifiers from 7 on, and fails a
// call on demand with a given code.

#include <cstdint>
#include <string>
#include <vector>

#include "host-app/power/PowerAssertions.hpp"

namespace Pelmaris::Testing {

class FakePowerAssertions final : public PowerAssertions {
public:
    int activityResult = 0;
    int assertionResult = 0;
    /// "activity REASON ID", "prevent REASON", "release ID", in order.
    std::vector<std::string> calls;
    /// Identifiers handed out and not yet released.
    std::vector<std::uint32_t> live;

    int declareUserActivity(const std::string& reason, std::uint32_t& activityID) override {
        calls.push_back("activity " + reason + " " + std::to_string(activityID));
        if (activityResult == 0 && activityID == 0) {
            activityID = nextID_++;
            live.push_back(activityID);
        }
        return activityResult;
    }
    int preventIdleDisplaySleep(const std::string& reason, std::uint32_t& id) override {
        calls.push_back("prevent " + reason);
        if (assertionResult == 0) {
            id = nextID_++;
            live.push_back(id);
        }
        return assertionResult;
    }
    void release(std::uint32_t id) override {
        calls.push_back("release " + std::to_string(id));
        std::erase(live, id);
    }

private:
    std::uint32_t nextID_ = 7;
};

}  // namespace Pelmaris::Testing
