#pragma once
// The capability the Universal Control pause needs: read and write the system's Universal Control
// switch and this application's own marker that it was the one that turned it off. A seam, so
// the pause's logic is tested on a store in memory.

namespace Tessalink {

/// Implementations need not be thread-safe: the owner of the pause serialises every call.
class UniversalControlStore {
public:
    virtual ~UniversalControlStore() = default;

    /// Universal Control is switched off in the system.
    virtual bool isDisabled() = 0;
    virtual void setDisabled(bool disabled) = 0;
    /// The marker: this application turned Universal Control off.
    virtual bool pausedByPelmaris() = 0;
    virtual void setPausedByPelmaris(bool paused) = 0;
};

}  // namespace Tessalink
