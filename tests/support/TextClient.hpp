#pragma once
// A real X client that reads typed text, run as a child program on a test X server: a plain
// Xlib window with an input context (Xutf8LookupString), a Qt text edit, a Tk text widget, a GTK
// text view, or a program in xterm (which reads only the text: no keysyms, no slowness).
// Typing is checked by what the client itself makes of the keys, never by reading the keymap
// afterwards. A client can be made slow: it then takes a while over each key press before it
// looks the key up, as a busy program does.
//
//     auto client = TextClient::start(TextClient::Kind::qt, server->display());
//     auto slow = TextClient::start(TextClient::Kind::xlib, server->display(), 15ms);
//     ...type...; press F12 (the client's "show me the text" key)
//     auto typed = client->nextText();
//
// One thread uses a TextClient. The program is killed by the destructor.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tessalink::Testing {

class TextClient {
public:
    enum class Kind { xlib, qt, tk, gtk, xterm };

    /// Starts the client on `display` and waits until it holds the keyboard focus. The client
    /// takes `pressDelay` over each key press (modifiers too) before it looks the key up.
    static std::expected<std::unique_ptr<TextClient>, std::string> start(
        Kind kind, const std::string& display, std::chrono::milliseconds pressDelay = std::chrono::milliseconds(0));
    ~TextClient();
    TextClient(const TextClient&) = delete;
    TextClient& operator=(const TextClient&) = delete;

    /// The text typed since the previous F12, once the client has read the next F12; absent
    /// when the client said nothing within `limit` (a guard against a hung test, not a measure).
    std::optional<std::string> nextText(std::chrono::seconds limit = std::chrono::seconds(120));
    /// The keysyms of the key presses the client read before the F12 that ended the last text.
    const std::vector<std::uint32_t>& keysyms() const { return keysyms_; }

    /// The program that runs a client of `kind` (built beside the tests; Tk's, GTK's and the
    /// terminal's are scripts in the source tree that `wish`, `python3` and `xterm` run).
    static std::string program(Kind kind);
    /// "Xlib", "Qt", "Tk", "Gtk" or "Xterm", for test names and reports.
    static std::string name(Kind kind);

private:
    TextClient(pid_t pid, int output) : pid_(pid), output_(output) {}
    std::optional<std::string> nextLine(std::chrono::steady_clock::time_point deadline);

    pid_t pid_;
    int output_;
    std::string buffer_;
    std::vector<std::uint32_t> keysyms_;
};

/// 5,000 characters with 200 distinct ones, in a fixed order: lines of about 70 characters of
/// printable ASCII and 104 that a US layout lacks (Latin-1 letters, Greek, Cyrillic), as a user
/// pasting mixed text would send. The typing tests and benchmark share it.
std::string mixedText();

/// 3,000 characters, 500 distinct ones that a US layout lacks (accented Latin, Greek, Cyrillic,
/// CJK, emoji beyond the BMP), each three times, mixed into as many of printable ASCII, with a
/// line break for a space after 70 characters of a line; in a fixed order. Typed on a US layout
/// it borrows more keys than there are spare keycodes, and more than once each. The typing tests
/// and benchmark share it.
std::string lackingText();

/// Characters beyond Latin-1 whose legacy keysyms Xlib's or GTK's own tables read as another
/// character or as none (Korean compatibility jamo, CJK corner brackets, technical, box drawing
/// and publishing symbols), in a short line; the benchmarks add it to their texts.
std::string legacyKeysymLine();

/// `cp` as UTF-8.
std::string utf8(char32_t cp);

/// The code points of valid UTF-8 `text`.
std::vector<char32_t> codePoints(const std::string& text);

/// The characters inserted, deleted or replaced between `sent` and what `arrived` (an edit
/// distance over code points): what a user would have to correct.
std::size_t wrongCharacters(const std::string& sent, const std::string& arrived);

}  // namespace Tessalink::Testing
