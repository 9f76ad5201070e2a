#pragma once
// Universal Control's switch and the marker in memory, with a record of every write in order,
// for tests of the pause and of whatever drives it.

#include <string>
#include <vector>

#include "Tessalink/Input/UniversalControlStore.hpp"

namespace Tessalink::Testing {

class InMemoryUniversalControlStore final : public UniversalControlStore {
public:
    InMemoryUniversalControlStore(bool pausedByPelmaris = false, bool isDisabled = false)
        : paused_(pausedByPelmaris), disabled_(isDisabled) {}

    bool isDisabled() override {
        ++disabledReads;
        return disabled_;
    }
    void setDisabled(bool disabled) override {
        writes.push_back(disabled ? "disabled=true" : "disabled=false");
        disabled_ = disabled;
    }
    bool pausedByPelmaris() override { return paused_; }
    void setPausedByPelmaris(bool paused) override {
        writes.push_back(paused ? "marker=true" : "marker=false");
        paused_ = paused;
    }

    /// Every write, oldest first: "marker=true", "disabled=false", ...
    std::vector<std::string> writes;
    /// How often the switch was read.
    int disabledReads = 0;

private:
    bool paused_;
    bool disabled_;
};

}  // namespace Tessalink::Testing
