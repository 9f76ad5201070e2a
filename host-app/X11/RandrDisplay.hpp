#pragma once
// One fitted display on X: a mode of the tablet's size made and added to the source output,
// the source switched to it (mirrored) with the outputs beside it moved aside and the screen
// resized, and everything undone when it is dropped. Its states: made (no mode), with its mode,
// mirrored, and lost (the system took the output from our mode); each change is written down
// before it is made. Main thread only.

#include <xcb/randr.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "host-app/X11/RandrScreen.hpp"
#include "host-app/stream/VirtualDisplays.hpp"

namespace Pelmaris {

class RandrDisplay final : public VirtualDisplays::Display {
public:
    /// A display for `source` on `screen`, listed among its live displays while it exists.
    RandrDisplay(std::shared_ptr<RandrScreen> screen, std::uint32_t source, VirtualDisplays::Descriptor descriptor);
    /// Switches the source back (unless the system took it), removes the mode and the record.
    ~RandrDisplay() override;

    bool applySettings(const VirtualDisplays::Settings& settings) override;
    std::uint32_t displayID() const override { return source_; }

    /// The source output: its own ID is the fitted display's.
    std::uint32_t source() const { return source_; }
    xcb_randr_mode_t mode() const { return mode_; }
    bool mirrored() const { return original_.has_value(); }
    /// False once the display is gone, for handlers called after a walk over the live ones.
    const std::shared_ptr<bool>& alive() const { return alive_; }
    const std::function<void()>& terminationHandler() const { return descriptor_.terminationHandler; }

    /// Switches the source to the mode. The outputs beside it keep their places relative to it:
    /// those wholly to its right (or below it) move by as much as it grows (or shrinks), so no
    /// two overlap. What it all was is written down first; without that record nothing changes.
    std::expected<void, VirtualDisplays::MirrorError> mirror();
    /// Brings the output back to its own mode, the neighbours still where the fit put them to
    /// their places and the screen to its own size (or, when something changed meanwhile, to
    /// the size that holds what is lit). An output no longer showing our mode counts as lost.
    std::expected<void, XError> unmirror();
    /// The system took the output from our mode: the output is not ours to switch back, but the
    /// neighbours still where the fit put them go back, and the screen takes the size that
    /// holds what is lit, at its own density.
    void lost();
    /// Undoes everything now, as dropping the display would, for a process that ends without
    /// dropping it; a later drop does nothing more.
    void undoNow();

private:
    // What a fit starts from, as read from the server.
    struct Start {
        CrtcState source;
        // The source's extent on the screen.
        std::int64_t width = 0;
        std::int64_t height = 0;
        ScreenState screen;
        // The other lit CRTCs, each with its extent.
        struct Neighbour {
            CrtcState state;
            std::int64_t width = 0;
            std::int64_t height = 0;
        };
        std::vector<Neighbour> neighbours;
        // The screen sizes the server allows.
        std::int64_t minWidth = 0;
        std::int64_t minHeight = 0;
        std::int64_t maxWidth = 0;
        std::int64_t maxHeight = 0;
    };
    // The layouts before and after a fit; `before` holds only what the fit changes.
    struct Plan {
        RandrLayout before;
        RandrLayout after;
    };

    std::expected<Start, XError> readStart() const;
    std::expected<Plan, XError> plan(const Start& start) const;
    UndoRecord record() const;
    // What the fit whose start was `original` changed, the source left out.
    FitUndo whatTheFitChanged(const RandrLayout& original) const;
    // The millimetres of `pixels` at the tablet's own density.
    std::uint32_t millimetres(std::uint32_t pixels, bool horizontal) const;
    void undo();

    std::shared_ptr<RandrScreen> screen_;
    const std::uint32_t source_;
    const VirtualDisplays::Descriptor descriptor_;
    xcb_randr_mode_t mode_ = 0;
    bool addedToOutput_ = false;
    // While mirrored: the source's CRTC first, then the neighbours moved aside, as they were,
    // and the screen's own size.
    std::optional<RandrLayout> original_;
    // The layout the fit made, in the same order as `original_`.
    std::optional<RandrLayout> fitted_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace Pelmaris
