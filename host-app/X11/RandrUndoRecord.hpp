#pragma once
// The RandR state the desktop fitter changes, and the record of it written down before each
// change so that the next start can undo what a crash left. The record's text is read back
// from the settings, where anyone could have edited it: reading it is a plain function of the
// text, with no X connection.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Pelmaris {

// X coordinates are signed 16-bit.
inline constexpr std::uint32_t largestCoordinate = 32767;

// What a CRTC shows; the IDs are RandR's (CRTC, mode, outputs), the rotation its bit mask.
struct CrtcState {
    std::uint32_t crtc = 0;
    std::uint32_t mode = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t rotation = 1;  // RandR's "rotate 0"
    std::vector<std::uint32_t> outputs;
    bool operator==(const CrtcState&) const = default;
};

struct ScreenState {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint32_t mmWidth = 0;
    std::uint32_t mmHeight = 0;
    bool operator==(const ScreenState&) const = default;
};

// What is written down before each change, so that the next start can undo it after a crash.
struct UndoRecord {
    // The X server and screen, in canonical form.
    std::string display;
    std::uint32_t output = 0;
    std::uint32_t mode = 0;
    // Present once the output was switched to the mode: what to switch it back to.
    std::optional<CrtcState> original;
    ScreenState screen;
    // The other outputs' CRTCs moved aside to make room, as they were.
    std::vector<CrtcState> neighbours;

    /// The record as one line of "key=value" words. Any thread.
    std::string text() const;
    /// The record a line holds; absent for a line that is not a whole, valid record. Any thread.
    static std::optional<UndoRecord> parse(const std::string& text);
};

}  // namespace Pelmaris
