#include "tests/support/TextClient.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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
    }
    return {};
}

std::expected<std::unique_ptr<TextClient>, std::string> TextClient::start(Kind kind, const std::string& display,
                                                                          std::chrono::milliseconds pressDelay) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe failed"));
    }
    const std::string path = program(kind);
    std::vector<std::string> argv = {path};
    if (kind == Kind::tk) {
        argv.insert(argv.begin(), std::string("wish"));
    }
    if (pressDelay.count() > 0) {
        argv.emplace_back("--press-delay-ms");
        argv.emplace_back(std::to_string(pressDelay.count()));
    }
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
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    std::unique_ptr<TextClient> client(new TextClient(pid, pipeFds[0]));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const auto line = client->nextLine(deadline);
        if (!line) {
            return std::unexpected("the client " + path + " did not come up");
        }
        if (line->starts_with("window ")) {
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
            for (std::size_t i = 2; i + 1 < line->size(); i += 2) {
                text += static_cast<char>(std::strtoul(line->substr(i, 2).c_str(), nullptr, 16));
            }
            return text;
        }
    }
}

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
    // Lines of about 70 characters, as pasted text has: the line break is the 200th character.
    std::string out;
    std::uint32_t state = 7;
    int line = 0;
    for (int i = 0; i < 5000; ++i) {
        state = state * 1664525U + 1013904223U;
        const char32_t c = alphabet[(state >> 8) % alphabet.size()];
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

}  // namespace Tessalink::Testing
