/*
 * Launches a text client program on an X display and reads what it reports, line by line, from its
 * standard output. start() handles "window" and "ready" lines; after that nextText() collects "K"
 * keysym lines until a "T" line brings the text. Both read through nextLine(), which keeps unread
 * bytes in buffer_. The free functions build repeatable sample texts and count how many characters
 * arrived wrong.
 */
#include "tests/support/TextClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "tests/support/XServer.hpp"

namespace Tessalink::Testing {

std::string TextClient::program(Kind kind) {
    switch (kind) {
    case Kind::xlib:
        return PELMARIS_BINARY_DIR "/xlib-text-client";
    case Kind::qt:
        return PELMARIS_BINARY_DIR "/qt-text-client";
    case Kind::tk:
        return PELMARIS_SOURCE_DIR "/tests/clients/tk-text-client";
    case Kind::gtk:
        return PELMARIS_SOURCE_DIR "/tests/clients/gtk-text-client";
    case Kind::xterm:
        return PELMARIS_SOURCE_DIR "/tests/clients/tty-text-client";
    }
    return {};
}

std::string TextClient::name(Kind kind) {
    switch (kind) {
    case Kind::xlib:
        return "Xlib";
    case Kind::qt:
        return "Qt";
    case Kind::tk:
        return "Tk";
    case Kind::gtk:
        return "Gtk";
    case Kind::xterm:
        return "Xterm";
    }
    return {};
}

std::expected<std::unique_ptr<TextClient>, std::string> TextClient::start(Kind kind, const std::string& display,
                                                                          std::chrono::milliseconds pressDelay) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the client; the copy dup2 puts on its standard
    // output does not inherit the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe failed"));
    }
    const std::string path = program(kind);
    std::vector<std::string> argv = {path};
    if (kind == Kind::tk) {
        argv.insert(argv.begin(), std::string("wish"));
    } else if (kind == Kind::gtk) {
        // Debian's own Python, which has the GTK bindings (not one first on the PATH).
        argv.insert(argv.begin(), std::string("/usr/bin/python3"));
    } else if (kind == Kind::xterm) {
        argv = {"xterm", "-u8", "-fa", "Monospace", "-geometry", "80x24+0+0", "-e", "/usr/bin/python3", path};
    }
    // Appended last so that for xterm, where everything after -e belongs to the inner command, the
    // option reaches the client program and not xterm.
    if (pressDelay.count() > 0) {
        argv.emplace_back("--press-delay-ms");
        argv.emplace_back(std::to_string(pressDelay.count()));
    }
    // execvp wants a null-terminated array of mutable pointers. These point into the strings of
    // `argv`, which must not change from here on.
    std::vector<char*> args;
    for (auto& arg : argv) {
        args.push_back(arg.data());
    }
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return std::unexpected(std::string("fork failed"));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::setenv("DISPLAY", display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("XMODIFIERS");
        // GTK's own input method (no daemon), and a UTF-8 locale for xterm and its program.
        ::setenv("GTK_IM_MODULE", "gtk-im-context-simple", 1);
        ::setenv("LC_ALL", "C.UTF-8", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The client object owns the process and the read end from here, so each early return below
    // kills the child and closes the pipe.
    std::unique_ptr<TextClient> client(new TextClient(pid, pipeFds[0]));
    // One deadline covers the whole start-up, not each line.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto line = client->nextLine(deadline);
        if (!line) {
            return std::unexpected("the client " + path + " did not come up");
        }
        if (line->starts_with("window ")) {
            // The window id comes as bare hex: "window 1a0000c" focuses 0x1a0000c. The loop then
            // keeps reading until "ready".
            auto focused = runOnDisplay(display, {"xdotool", "windowfocus", "--sync", "0x" + line->substr(7)});
            if (!focused) {
                return std::unexpected("cannot focus the client: " + focused.error());
            }
        } else if (line->starts_with("ready")) {
            return client;
        }
    }
}

TextClient::~TextClient() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
}

// Returns one line without its newline. A complete line already buffered is returned even past the
// deadline. Absent on timeout, end of file or read error; an unfinished line then stays in
// buffer_.
std::optional<std::string> TextClient::nextLine(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (const auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        pollfd fd{output_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the deadline is checked
        // again.
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::read(output_, chunk, sizeof chunk);
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> TextClient::nextText(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Cleared on each call, so afterwards keysyms_ holds just the keysyms reported ahead of the
    // returned text.
    keysyms_.clear();
    for (;;) {
        const auto line = nextLine(deadline);
        if (!line) {
            return std::nullopt;
        }
        if (line->starts_with("K ")) {
            keysyms_.push_back(static_cast<std::uint32_t>(std::strtoul(line->c_str() + 2, nullptr, 16)));
        } else if (line->starts_with("T ")) {
            std::string text;
            // Two hex digits make one byte, so "T c3a9" gives C3 A9, the letter é. A bare "T "
            // gives an empty string, which differs from an absent result.
            for (std::size_t i = 2; i + 1 < line->size(); i += 2) {
                text += static_cast<char>(std::strtoul(line->substr(i, 2).c_str(), nullptr, 16));
            }
            return text;
        }
    }
}

// Encodes one code point. U+20AC takes the three-byte branch: 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C,
// giving E2 82 AC.
std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // The shift strips the length bits from the lead byte: E2 has length 3, mask 0x0F, leaving
        // 2; adding 82 and AC gives 0x20AC. The bound on i + k stops a sequence cut off at the end
        // from reading past the text.
        char32_t cp = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        out.push_back(cp);
        i += length;
    }
    return out;
}

// Edit distance in code points: a lost, added or replaced character costs 1 each. "abc" arriving
// as "ac" scores 1, since a loss does not count the characters after it as wrong.
std::size_t wrongCharacters(const std::string& sent, const std::string& arrived) {
    const auto a = codePoints(sent);
    const auto b = codePoints(arrived);
    // One row of the table at a time: a 3,000-character text would need 9 million cells.
    std::vector<std::size_t> previous(b.size() + 1);
    std::vector<std::size_t> current(b.size() + 1);
    // Row zero: with nothing sent, each of the j arrived characters is an extra one.
    for (std::size_t j = 0; j <= b.size(); ++j) {
        previous[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        }
        std::swap(previous, current);
    }
    // The swap leaves the last finished row in `previous`; with an empty `sent` it is still row
    // zero, so the result is the arrived length.
    return previous[b.size()];
}

namespace {

// `characters` as UTF-8 in lines of about 70 characters, as pasted text has: the first space
// after 70 characters of a line breaks it instead.
std::string inLines(const std::vector<char32_t>& characters) {
    std::string out;
    int line = 0;
    for (const char32_t c : characters) {
        if (c == U' ' && line >= 70) {
            out += '\n';
            line = 0;
        } else {
            out += utf8(c);
            ++line;
        }
    }
    return out;
}

}  // namespace

// The alphabet has 199 characters: 95 ASCII, 60 accented Latin (the cap drops the last two), 25
// Greek and 19 Cyrillic. 5,000 draws are made from it.
std::string mixedText() {
    std::vector<char32_t> alphabet;
    for (char32_t c = 0x20; c < 0x7F; ++c) {
        alphabet.push_back(c);
    }
    for (char32_t c = 0xC0; c <= 0xFF && alphabet.size() < 95 + 60; ++c) {
        if (c != 0xD7 && c != 0xF7) {
            alphabet.push_back(c);
        }
    }
    for (char32_t c = 0x3B1; c <= 0x3C9 && alphabet.size() < 95 + 60 + 25; ++c) {
        alphabet.push_back(c);
    }
    for (char32_t c = 0x430; alphabet.size() < 199; ++c) {
        alphabet.push_back(c);
    }
    // The line break is the 200th character.
    std::vector<char32_t> characters;
    // A fixed seed gives the same text on every run. Unsigned overflow wraps by definition, and
    // the shift drops the low bits, which repeat soonest in such a generator.
    std::uint32_t state = 7;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1664525U + 1013904223U;
        characters.push_back(alphabet[(state >> 8) % alphabet.size()]);
    }
    return inLines(characters);
}

std::string legacyKeysymLine() {
    return "ㅋㅠ 「」 ‾ ⇔ ∘ ∝ ∼ ≃ ≡ ⊢ ⊣ ⊤ ⊥ ⌈ ⌊ ⎕ ⎛ ⟨⟩ ‰ ‥ ─ ┌";
}

// Collects 500 distinct non-ASCII characters, uses each three times, adds 1,500 ASCII ones and
// shuffles the 3,000 together.
std::string lackingText() {
    std::vector<char32_t> lacking;
    for (char32_t c = 0xC0; c <= 0xFF; ++c) {  // accented Latin letters, 62
        if (c != 0xD7 && c != 0xF7) {
            lacking.push_back(c);
        }
    }
    for (char32_t c = 0x100; c <= 0x136; ++c) {  // Latin Extended-A, 55
        lacking.push_back(c);
    }
    for (char32_t c = 0x391; c <= 0x3C9; ++c) {  // Greek letters, 49
        // Skips the unassigned 0x3A2 and the accented letters between capital omega and small
        // alpha.
        if (c != 0x3A2 && (c <= 0x3A9 || c >= 0x3B1)) {
            lacking.push_back(c);
        }
    }
    for (char32_t c = 0x410; c <= 0x44F; ++c) {  // Cyrillic letters, 64
        lacking.push_back(c);
    }
    // Bounded by the running total, so the ranges above decide how many ideographs follow: 230 so
    // far leaves 200.
    for (char32_t c = 0x4E00; lacking.size() < 430; c += 37) {  // CJK ideographs, 200
        lacking.push_back(c);
    }
    for (char32_t c = 0x1F600; lacking.size() < 500; ++c) {  // emoticons beyond the BMP, 70
        lacking.push_back(c);
    }
    std::uint32_t state = 37;
    const auto next = [&state] {
        state = state * 1664525U + 1013904223U;
        return state >> 8;
    };
    std::vector<char32_t> characters;
    for (int round = 0; round < 3; ++round) {
        characters.insert(characters.end(), lacking.begin(), lacking.end());
    }
    // Printable ASCII with a space for about one character in six, as in words.
    for (int i = 0; i < 1500; ++i) {
        // 0x21 plus 0 to 93 ends at 0x7E, so spaces come from the first draw alone.
        characters.push_back(next() % 6 == 0 ? U' ' : static_cast<char32_t>(0x21 + next() % 94));
    }
    // Fisher-Yates shuffle from the back: each position swaps with one at or before it, and the
    // fixed seed repeats the same order.
    for (std::size_t i = characters.size() - 1; i > 0; --i) {
        std::swap(characters[i], characters[next() % (i + 1)]);
    }
    return inLines(characters);
}

}  // namespace Tessalink::Testing
