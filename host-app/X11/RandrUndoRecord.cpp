#include "host-app/X11/RandrUndoRecord.hpp"

#include <algorithm>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Pelmaris {

std::string UndoRecord::text() const {
    auto line = fmt::format("display={} output={} mode={}", display, output, mode);
    if (original) {
        line += fmt::format(" crtc={} crtcMode={} x={} y={} rotation={} outputs={} width={} height={} "
                            "mmWidth={} mmHeight={}",
                            original->crtc, original->mode, original->x, original->y, original->rotation,
                            fmt::join(original->outputs, ","), screen.width, screen.height, screen.mmWidth,
                            screen.mmHeight);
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
        if (it == fields.end() || it->second.empty() || it->second.size() > 10 ||
            !std::all_of(it->second.begin(), it->second.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        const auto value = std::stoull(it->second);
        return value <= limit ? std::optional(value) : std::nullopt;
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
        if (!crtc || !crtcMode || !x || !y || !rotation || !width || !height || !mmWidth || !mmHeight) {
            return std::nullopt;
        }
        CrtcState original;
        original.crtc = static_cast<std::uint32_t>(*crtc);
        original.mode = static_cast<std::uint32_t>(*crtcMode);
        original.x = static_cast<std::int16_t>(*x);
        original.y = static_cast<std::int16_t>(*y);
        original.rotation = static_cast<std::uint16_t>(*rotation);
        std::istringstream list(fields["outputs"]);
        for (std::string item; std::getline(list, item, ',');) {
            if (item.empty() || item.size() > 10 ||
                !std::all_of(item.begin(), item.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
                std::stoull(item) > UINT32_MAX) {
                return std::nullopt;
            }
            original.outputs.push_back(static_cast<std::uint32_t>(std::stoull(item)));
        }
        record.original = std::move(original);
        record.screen = {static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height),
                         static_cast<std::uint32_t>(*mmWidth), static_cast<std::uint32_t>(*mmHeight)};
    }
    return record;
}

}  // namespace Pelmaris
