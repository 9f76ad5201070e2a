#pragma once
// The RandR state the desktop fitter changes, and the record of it written down before each
// change so that the next start can undo what a crash left. The record is a JSON object kept as
// a text in the settings, where anyone could have edited it: reading it is a plain function of
// the text, with no X connection, that never throws.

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

// Where a CRTC's top left corner is on the screen.
struct Position {
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool operator==(const Position&) const = default;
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
    // Where the fit put each of them, in the same order: only a neighbour still exactly there
    // (same mode, rotation and outputs, lit) is the fit's to put back. Empty in a record
    // written before this was kept; each neighbour then goes back as it was.
    std::vector<Position> fittedAt;

    /// The record as a JSON object:
    ///
    ///     {"display":":120.0","output":66,"mode":1032,
    ///      "original":{"crtc":63,"mode":67,"x":0,"y":0,"rotation":1,"outputs":[66]},
    ///      "screen":{"width":3200,"height":1080,"mmWidth":846,"mmHeight":285},
    ///      "neighbours":[{"crtc":64,"mode":70,"x":1920,"y":0,"rotation":1,"outputs":[70],
    ///                     "fitted":{"x":2752,"y":0}}]}
    ///
    /// "original" and "screen" only once the output was switched, "neighbours" only when some
    /// moved, "fitted" in each of them or in none. Any thread.
    std::string text() const;
    /// The record a text holds: a JSON object as `text` writes it, or the one line of
    /// "key=value" words that earlier versions wrote (a crash may have left one on disk).
    /// Absent for a text that is not a whole, valid record. Any thread.
    static std::optional<UndoRecord> parse(const std::string& text);

    bool operator==(const UndoRecord&) const = default;
};

}  // namespace Pelmaris
