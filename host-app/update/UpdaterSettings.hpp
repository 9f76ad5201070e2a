#pragma once
// The updater's settings in the application's user defaults: the feed override, the automatic
// check switch and when the last check ended.

#include <memory>

#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/update/Updater.hpp"

namespace Pelmaris {

class UpdaterSettings final : public UpdaterStore {
public:
    /// Registers the switch's default (on). Main thread.
    explicit UpdaterSettings(std::shared_ptr<Tessalink::UserDefaults> defaults);

    std::optional<std::string> feedOverride() override;
    bool checksAutomatically() override;
    void setChecksAutomatically(bool on) override;
    std::optional<std::chrono::system_clock::time_point> lastCheck() override;
    void setLastCheck(std::chrono::system_clock::time_point when) override;

private:
    std::shared_ptr<Tessalink::UserDefaults> defaults_;
};

}  // namespace Pelmaris
