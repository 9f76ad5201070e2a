#pragma once
// Why screen capture could not start or could not go on.

#include <string>
#include <variant>

namespace Pelmaris {

struct CaptureError {
    /// The requested display is not among the displays that can be captured.
    struct NoDisplay {
        bool operator==(const NoDisplay&) const = default;
    };
    /// The display system refused or failed; the text says what happened, in words a user reads.
    struct System {
        std::string text;
        bool operator==(const System&) const = default;
    };
    using Case = std::variant<NoDisplay, System>;
    Case value;

    static CaptureError noDisplay() { return {NoDisplay{}}; }
    static CaptureError system(std::string text) { return {System{std::move(text)}}; }

    /// "No display available to capture." or the system's text. Any thread.
    std::string description() const;

    bool operator==(const CaptureError&) const = default;
};

}  // namespace Pelmaris
