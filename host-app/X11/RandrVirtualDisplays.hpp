#pragma once
// The desktop's tablet shape on X, through RandR. X has no virtual displays: the "virtual
// display" is a mode of the tablet's size in pixels added to the source output, and
// "mirroring" switches that output to the mode, with the screen resized to hold it, all under
// a server grab so no client sees a half-made configuration. Ending the mirror brings back the
// output's exact mode, position and rotation and the screen's size, and the outputs moved aside
// for it go back while they are still where the fit put them (what the user changed meanwhile
// stays as they left it); dropping the display removes the mode. Nothing is undone for us when
// the process ends, so every change is also written down in the settings before it is made,
// and the next start undoes what a crash left behind.
//
// The fitted display keeps the source output's ID: it is what capture and input already know.
// A loss is the output no longer showing our mode (someone else changed or disabled it, the
// output went away, the X connection broke); our own changes are recognised by comparing the
// state, not by the events they raise.
//
// The parts, each in its own file: RandrScreen (the X requests and the undo record),
// RandrDisplay (one fitted display's states) and RandrWatcher (the thread that hears of
// changes).

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/base/MainLink.hpp"
#include "host-app/base/MainScheduler.hpp"
#include "host-app/stream/VirtualDisplays.hpp"

namespace Pelmaris {

struct RandrScreen;
class RandrWatcher;

class RandrVirtualDisplays final : public VirtualDisplays,
                                   public std::enable_shared_from_this<RandrVirtualDisplays> {
public:
    /// The settings key under which the change in force is written down.
    static constexpr std::string_view undoRecordKey = "randrFitInProgress";

    /// Connects to `displayName` (empty: $DISPLAY), undoes what an earlier run left behind (as
    /// `defaults` records it) and starts watching RandR changes. The scheduler outlives the
    /// object. Fails with a description when the display cannot be reached. Main thread.
    static std::expected<std::shared_ptr<RandrVirtualDisplays>, std::string> open(
        const std::string& displayName, MainScheduler& main, std::shared_ptr<Tessalink::UserDefaults> defaults);

    /// Stops watching. Displays still held keep working and undo their changes when dropped.
    /// Main thread.
    ~RandrVirtualDisplays() override;

    /// Called on the main thread after each burst of display changes, ours included (after a
    /// loss among them was handled): the X form of the system's screen-parameters notice, for
    /// the stream coordinator. Main thread.
    void setScreenChangeHandler(std::function<void()> handler) { onScreenChange_ = std::move(handler); }

    /// Called on the main thread when the screens wake (the screen saver, which DPMS drives too,
    /// turned off): the X form of the system's screens-did-wake notice. Main thread.
    void setScreensWakeHandler(std::function<void()> handler) { onScreensWake_ = std::move(handler); }

    /// For a process that ends without dropping its displays (its toolkit's own X connection
    /// broke, and the toolkit exits): when this object's connection still answers, every fit in
    /// force is undone now as dropping its display would; otherwise nothing is, and the next
    /// start repairs it from the record. Main thread.
    void undoFitsBeforeExit();

    bool available() override;
    std::unique_ptr<Display> create(const Descriptor& descriptor, std::uint32_t source) override;
    std::vector<std::uint32_t> onlineDisplayIDs() override;
    std::expected<void, MirrorError> mirror(std::uint32_t source, Display* display) override;

private:
    RandrVirtualDisplays(std::shared_ptr<RandrScreen> screen, MainScheduler& main);
    void startWatching();
    void checkForLoss();

    std::shared_ptr<RandrScreen> screen_;
    // The watcher's way to the main thread, closed before the watcher is let go.
    const std::shared_ptr<MainLink> mainLink_;
    std::function<void()> onScreenChange_;
    std::function<void()> onScreensWake_;
    std::unique_ptr<RandrWatcher> watcher_;
};

}  // namespace Pelmaris
