#pragma once
// The update checker's own windows: the result of a check the user asked for.

#include "host-app/update/Updater.hpp"

namespace Pelmaris {

class UpdateDialogs final : public UpdatePresenter {
public:
    void showAvailable(const UpdateRelease& release) override;
    void showUpToDate(const std::string& runningVersion) override;
    void showFailure(const std::string& description) override;
};

}  // namespace Pelmaris
