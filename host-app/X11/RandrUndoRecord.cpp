#include "host-app/X11/RandrUndoRecord.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Pelmaris {
namespace {

std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t limit) {
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    const auto value = std::stoull(text);
    return value <= limit ? std::optional(value) : std::nullopt;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    for (;;) {
        const auto end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) {
            return parts;
        }
        begin = end + 1;
    }
}

std::optional<std::vector<std::uint32_t>> outputList(const std::string& text) {
    std::vector<std::uint32_t> outputs;
    if (text.empty()) {
        return outputs;
    }
    for (const auto& item : split(text, ',')) {
        auto output = decimal(item, UINT32_MAX);
        if (!output) {
            return std::nullopt;
        }
        outputs.push_back(static_cast<std::uint32_t>(*output));
    }
    return outputs;
}

// A moved CRTC as the record holds it: "crtc/mode/x/y/rotation/output,output".
std::string crtcText(const CrtcState& state) {
    return fmt::format("{}/{}/{}/{}/{}/{}", state.crtc, state.mode, state.x, state.y, state.rotation,
                       fmt::join(state.outputs, ","));
}

std::optional<CrtcState> parseCrtc(const std::string& text) {
    const auto parts = split(text, '/');
    if (parts.size() != 6) {
        return std::nullopt;
    }
    auto crtc = decimal(parts[0], UINT32_MAX);
    auto mode = decimal(parts[1], UINT32_MAX);
    auto x = decimal(parts[2], largestCoordinate);
    auto y = decimal(parts[3], largestCoordinate);
    auto rotation = decimal(parts[4], UINT16_MAX);
    auto outputs = outputList(parts[5]);
    if (!crtc || !mode || !x || !y || !rotation || !outputs) {
        return std::nullopt;
    }
    return CrtcState{static_cast<std::uint32_t>(*crtc), static_cast<std::uint32_t>(*mode),
                     static_cast<std::int16_t>(*x), static_cast<std::int16_t>(*y), static_cast<std::uint16_t>(*rotation),
                     std::move(*outputs)};
}

}  // namespace

std::string UndoRecord::text() const {
    auto line = fmt::format("display={} output={} mode={}", display, output, mode);
    if (original) {
        line += fmt::format(" crtc={} crtcMode={} x={} y={} rotation={} outputs={} width={} height={} "
                            "mmWidth={} mmHeight={}",
                            original->crtc, original->mode, original->x, original->y, original->rotation,
                            fmt::join(original->outputs, ","), screen.width, screen.height, screen.mmWidth,
                            screen.mmHeight);
        if (!neighbours.empty()) {
            std::vector<std::string> moved;
            for (const auto& neighbour : neighbours) {
                moved.push_back(crtcText(neighbour));
            }
            line += fmt::format(" moved={}", fmt::join(moved, ";"));
        }
    }
    return line;
}

std::optional<UndoRecord> UndoRecord::parse(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    auto number = [&](const char* key, std::uint64_t limit) -> std::optional<std::uint64_t> {
        auto it = fields.find(key);
        return it == fields.end() ? std::nullopt : decimal(it->second, limit);
    };
    UndoRecord record;
    auto display = fields.find("display");
    auto output = number("output", UINT32_MAX);
    auto mode = number("mode", UINT32_MAX);
    if (display == fields.end() || !output || !mode) {
        return std::nullopt;
    }
    record.display = display->second;
    record.output = static_cast<std::uint32_t>(*output);
    record.mode = static_cast<std::uint32_t>(*mode);
    if (fields.contains("crtc")) {
        auto crtc = number("crtc", UINT32_MAX);
        auto crtcMode = number("crtcMode", UINT32_MAX);
        auto x = number("x", largestCoordinate);
        auto y = number("y", largestCoordinate);
        auto rotation = number("rotation", UINT16_MAX);
        auto width = number("width", UINT16_MAX);
        auto height = number("height", UINT16_MAX);
        auto mmWidth = number("mmWidth", UINT32_MAX);
        auto mmHeight = number("mmHeight", UINT32_MAX);
        auto outputs = outputList(fields["outputs"]);
        if (!crtc || !crtcMode || !x || !y || !rotation || !width || !height || !mmWidth || !mmHeight || !outputs) {
            return std::nullopt;
        }
        record.original = CrtcState{static_cast<std::uint32_t>(*crtc), static_cast<std::uint32_t>(*crtcMode),
                                    static_cast<std::int16_t>(*x), static_cast<std::int16_t>(*y),
                                    static_cast<std::uint16_t>(*rotation), std::move(*outputs)};
        record.screen = {static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height),
                         static_cast<std::uint32_t>(*mmWidth), static_cast<std::uint32_t>(*mmHeight)};
        if (auto moved = fields.find("moved"); moved != fields.end()) {
            for (const auto& item : split(moved->second, ';')) {
                auto neighbour = parseCrtc(item);
                if (!neighbour) {
                    return std::nullopt;
                }
                record.neighbours.push_back(std::move(*neighbour));
            }
        }
    }
    return record;
}

}  // namespace Pelmaris
