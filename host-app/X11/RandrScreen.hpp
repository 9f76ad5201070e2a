#pragma once
// One X screen as the RandR desktop fit reads and changes it: the requests that read its
// outputs, CRTCs and size, the one configuration change made under a server grab, the removal
// of modes, and the undo record written down in the settings before each change. Shared by the
// facility (RandrVirtualDisplays) and the displays it makes; used on the main thread only.

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/X11/RandrUndoRecord.hpp"
#include "host-app/X11/XConnection.hpp"
#include "host-app/X11/XError.hpp"
#include "host-app/X11/XReply.hpp"

namespace Pelmaris {

class RandrDisplay;

/// The names of the modes made for a fit begin with this.
inline constexpr std::string_view randrModeNamePrefix = "Pelmaris iPad";

/// CRTCs to set, and the screen size they are set in.
struct RandrLayout {
    std::vector<CrtcState> crtcs;
    ScreenState screen;
};

/// `screen` at the physical size per pixel that `own` has. Any thread.
ScreenState atOwnDensity(ScreenState screen, const ScreenState& own);

/// What a fit changed and may put back.
struct FitUndo {
    /// The fitted output's CRTC as it was; absent when the fit was lost and the output is
    /// someone else's now.
    std::optional<CrtcState> source;
    /// The neighbours the fit moved aside, as they were.
    std::vector<CrtcState> neighbours;
    /// Where the fit put each of them; empty when that is not known (a record of an earlier
    /// version), and then every one goes back.
    std::vector<Position> fittedAt;
    /// The screen's own size and physical size.
    ScreenState screen;
};

/// One X server and screen, however it was named: ":120", ":120.0" and "unix:120.0" are all
/// ":120.0". Any thread.
std::string canonicalDisplay(const std::string& name);

struct RandrScreen {
    std::unique_ptr<XConnection> x;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::string displayName;
    std::shared_ptr<Tessalink::UserDefaults> defaults;
    bool randrUsable = false;
    /// The displays made and not yet dropped.
    std::vector<RandrDisplay*> live;
    /// The screen as it was before a fit that the system then took away: its physical size
    /// per pixel is the screen's own, which the next fit records instead of the tablet's
    /// density that the loss left behind.
    std::optional<ScreenState> beforeLostFit;

    /// True once the connection broke.
    bool broken() const { return x->broken(); }

    // The replies of RandR's queries; null when the server gave none.
    XReply<xcb_randr_get_screen_resources_current_reply_t> resources() const;
    XReply<xcb_randr_get_output_info_reply_t> outputInfo(xcb_randr_output_t output, xcb_timestamp_t stamp) const;
    XReply<xcb_randr_get_crtc_info_reply_t> crtcInfo(xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) const;
    /// What `crtc` shows; absent when the server gave no answer.
    std::optional<CrtcState> crtcState(xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) const;
    /// The state of the CRTC that shows `output`; absent when none does.
    std::optional<CrtcState> outputCrtc(xcb_randr_output_t output) const;
    /// The screen's size and physical size as a new client sees them.
    std::optional<ScreenState> screenState() const;

    /// `target` in one step that no other client sees half made; when a step fails, `rollback`
    /// is put back.
    std::expected<void, XError> switchTo(const RandrLayout& target, const RandrLayout& rollback) const;
    /// Puts back what `undo` names and is still as the fit left it; a neighbour changed since
    /// (switched off, given another mode or place), an output the server no longer has, and an
    /// output that would be lit again while no monitor is connected to it are left as they are
    /// now, each said once in the log. The screen gets its own size back when everything went
    /// back and that size holds what is lit, else the size that holds just what is lit, always
    /// at its own physical density. One configuration change, under a server grab.
    std::expected<void, XError> putBack(const FitUndo& undo) const;
    /// Whether the server still answers on this connection (a round trip).
    bool answers() const;
    /// Destroys `mode`, first taking it from `output`'s list when `fromOutput`.
    void removeMode(xcb_randr_output_t output, xcb_randr_mode_t mode, bool fromOutput) const;
    /// Removes every mode of ours that no CRTC shows: what a run that ended without undoing its
    /// fit left in the outputs' lists. Returns how many went.
    int removeUnusedModes() const;

    /// On disk (under `RandrVirtualDisplays::undoRecordKey`) before the change it describes is
    /// made: a crash right after must find it. False
    /// when it could not be saved; then nothing of it is kept, not even in memory, where a later
    /// write of another setting would carry it to disk after all.
    bool writeRecord(const UndoRecord& record) const;
    /// Forgets the record, on disk too.
    void clearRecord() const;
    /// Undoes what the record of an earlier run says it left on this screen, then forgets it.
    void recoverAfterCrash() const;

private:
    std::expected<void, XError> setCrtc(const CrtcState& state, xcb_timestamp_t stamp) const;
    std::expected<void, XError> configure(const RandrLayout& target) const;
};

}  // namespace Pelmaris
