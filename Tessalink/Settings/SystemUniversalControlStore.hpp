#pragma once
// Universal Control's switch ("Disable" in its own preferences domain) and this application's
// marker ("universalControlPausedByPelmaris" in the application's defaults), each on a
// `UserDefaults` domain. Universal Control has no counterpart on Linux, so nothing reads the
// switch here: the pause has no effect on this system, but both records are kept all the same.

#include <memory>
#include <string_view>

#include "Tessalink/Input/UniversalControlStore.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"

namespace Tessalink {

/// Called from the owner of the pause only (the host's main thread, never the network thread:
/// every write waits for the storage queue).
class SystemUniversalControlStore final : public UniversalControlStore {
public:
    /// The preferences domain of Universal Control.
    static constexpr std::string_view universalControlDomain = "com.apple.universalcontrol";
    /// The key of the switch in that domain.
    static constexpr std::string_view disableKey = "Disable";
    /// The key of the marker in the application's defaults.
    static constexpr std::string_view markerKey = "universalControlPausedByPelmaris";

    /// `domain`: the defaults of `universalControlDomain`; `noteDefaults`: the application's own.
    SystemUniversalControlStore(std::shared_ptr<UserDefaults> domain, std::shared_ptr<UserDefaults> noteDefaults);

    /// After waiting for the domain's pending writes; missing or not a Boolean reads as false.
    bool isDisabled() override;
    /// True stores the switch, false removes it; a failed save is logged, not returned.
    void setDisabled(bool disabled) override;
    bool pausedByPelmaris() override;
    /// True stores the marker, false removes it; then waits until it is saved.
    void setPausedByPelmaris(bool paused) override;

private:
    std::shared_ptr<UserDefaults> domain_;
    std::shared_ptr<UserDefaults> noteDefaults_;
};

}  // namespace Tessalink
