/*
 * Turns an undo record into text for the settings and back. Text is written as JSON, while parse
 * also accepts the older "key=value" line and picks the reader by the first character that isn't
 * blank. Both readers check ranges before narrowing a number and refuse the whole record when a
 * part they read is malformed, so a caller never gets half a layout. In what they return, the
 * neighbours and the screen size come only with an original state, and the fitted places are
 * either absent or as many as the neighbours, which lets them pair by index.
 */
#include "host-app/X11/RandrUndoRecord.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Tessalink/Core/JsonText.hpp"
#include "Tessalink/Core/Text.hpp"

namespace Pelmaris {
namespace {

using Json = nlohmann::ordered_json;

// ------------------------------------------------------------------ the JSON form

Json crtcJson(const CrtcState& state) {
    return Json{{"crtc", state.crtc}, {"mode", state.mode},         {"x", state.x},
                {"y", state.y},       {"rotation", state.rotation}, {"outputs", state.outputs}};
}

// Reads the member `key` of `object` into `into` when it is a whole number from 0 to `limit`.
template <typename T>
bool read(const Json& object, const char* key, T& into, std::uint64_t limit = std::numeric_limits<T>::max()) {
    // `find` on anything but an object finds nothing.
    const auto it = object.find(key);
    // nlohmann parses a whole number without a minus sign as unsigned, so -1, 3.0 and "3" are
    // refused here. The limit is tested at 64 bits, before the cast: 70000 for a 16-bit width
    // fails instead of wrapping to 4464. On failure `into` keeps its value.
    if (it == object.end() || !it->is_number_unsigned() || it->template get<std::uint64_t>() > limit) {
        return false;
    }
    into = static_cast<T>(it->template get<std::uint64_t>());
    return true;
}

std::optional<CrtcState> crtcFrom(const Json& object) {
    CrtcState state;
    const auto outputs = object.find("outputs");
    if (!read(object, "crtc", state.crtc) || !read(object, "mode", state.mode) ||
        !read(object, "x", state.x, largestCoordinate) || !read(object, "y", state.y, largestCoordinate) ||
        !read(object, "rotation", state.rotation) || outputs == object.end() || !outputs->is_array()) {
        return std::nullopt;
    }
    for (const auto& output : *outputs) {
        if (!output.is_number_unsigned() || output.get<std::uint64_t>() > UINT32_MAX) {
            return std::nullopt;
        }
        state.outputs.push_back(static_cast<std::uint32_t>(output.get<std::uint64_t>()));
    }
    return state;
}

// The "fitted" member of a neighbour: absent, or the place the fit put it.
std::optional<std::optional<Position>> fittedFrom(const Json& object) {
    const auto fitted = object.find("fitted");
    // The two optionals mean different things: an empty outer one says the member is malformed and
    // the record must be refused, an empty inner one says the place simply isn't known.
    if (fitted == object.end()) {
        return std::optional<Position>();
    }
    Position at;
    if (!read(*fitted, "x", at.x, largestCoordinate) || !read(*fitted, "y", at.y, largestCoordinate)) {
        return std::nullopt;
    }
    return std::optional(at);
}

std::optional<UndoRecord> recordFrom(const Json& json) {
    UndoRecord record;
    const auto display = json.find("display");
    if (display == json.end() || !display->is_string() || !read(json, "output", record.output) ||
        !read(json, "mode", record.mode)) {
        return std::nullopt;
    }
    record.display = display->get<std::string>();
    const auto original = json.find("original");
    // A record without an original state is valid: it names the display, output and mode alone,
    // and a screen or neighbours beside it are not looked at.
    if (original == json.end()) {
        return record;
    }
    const auto screen = json.find("screen");
    record.original = crtcFrom(*original);
    if (!record.original || screen == json.end() || !read(*screen, "width", record.screen.width) ||
        !read(*screen, "height", record.screen.height) || !read(*screen, "mmWidth", record.screen.mmWidth) ||
        !read(*screen, "mmHeight", record.screen.mmHeight)) {
        return std::nullopt;
    }
    if (const auto neighbours = json.find("neighbours"); neighbours != json.end()) {
        if (!neighbours->is_array()) {
            return std::nullopt;
        }
        for (const auto& item : *neighbours) {
            auto neighbour = crtcFrom(item);
            auto fitted = fittedFrom(item);
            if (!neighbour || !fitted) {
                return std::nullopt;
            }
            record.neighbours.push_back(std::move(*neighbour));
            // A place is added only when present, so the index holds only if no neighbour lacks
            // one. With the first missing and the second given, fittedAt[0] would be the second
            // neighbour's place; the size check below refuses such a record.
            if (*fitted) {
                record.fittedAt.push_back(**fitted);
            }
        }
        // Where the fit put them is known for all of them or for none.
        if (!record.fittedAt.empty() && record.fittedAt.size() != record.neighbours.size()) {
            return std::nullopt;
        }
    }
    return record;
}

// ------------------------------------------------------------------ the older "key=value" form
// One line of words, "display=:120.0 output=66 mode=1032", then, once switched, "crtc= crtcMode=
// x= y= rotation= outputs=66,70 width= height= mmWidth= mmHeight=" and the moved neighbours as
// "moved=crtc/mode/x/y/rotation/output,output;...".

std::optional<std::uint64_t> decimal(const std::string& text, std::uint64_t limit) {
    // Ten digits are enough for the largest 32-bit value, 4294967295, and too few to overflow
    // stoull, which would throw. A ten-digit 4294967296 parses and then fails the limit. Signs and
    // blanks are refused, leading zeros are not.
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
        // Empty parts are kept, so "a//b" gives three parts, a trailing separator gives an empty
        // last one, and an empty text gives one empty part.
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
    // An empty text means no outputs. Passed to split, it would yield one empty item, which
    // decimal refuses.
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

std::optional<CrtcState> olderCrtc(const std::string& text) {
    const auto parts = split(text, '/');
    // "63/1032/1920/0/1/66,70" reads as CRTC 63, mode 1032, place 1920,0, rotation 1 and outputs
    // 66 and 70. A neighbour without outputs still has six parts, because its text ends in a
    // slash: "63/0/0/0/1/".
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

std::optional<UndoRecord> olderRecord(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            return std::nullopt;
        }
        // Only the first "=" separates, so a value may contain more of them. When a key is
        // repeated, the last value wins.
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
    // The display is written again as a JSON text, which holds only UTF-8.
    if (display == fields.end() || !Tessalink::isValidUtf8(display->second) || !output || !mode) {
        return std::nullopt;
    }
    record.display = display->second;
    record.output = static_cast<std::uint32_t>(*output);
    record.mode = static_cast<std::uint32_t>(*mode);
    // The "crtc" key marks a record that holds the state before the switch. Once it is there, the
    // numbers below must all be present and in range.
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
        // Indexing adds an empty entry when the key is missing, so a record without "outputs"
        // reads as a CRTC that drives none.
        auto outputs = outputList(fields["outputs"]);
        if (!crtc || !crtcMode || !x || !y || !rotation || !width || !height || !mmWidth || !mmHeight || !outputs) {
            return std::nullopt;
        }
        record.original = CrtcState{static_cast<std::uint32_t>(*crtc), static_cast<std::uint32_t>(*crtcMode),
                                    static_cast<std::int16_t>(*x), static_cast<std::int16_t>(*y),
                                    static_cast<std::uint16_t>(*rotation), std::move(*outputs)};
        record.screen = {static_cast<std::uint16_t>(*width), static_cast<std::uint16_t>(*height),
                         static_cast<std::uint32_t>(*mmWidth), static_cast<std::uint32_t>(*mmHeight)};
        // This form has no fitted places, so fittedAt stays empty and putBack returns these
        // neighbours without checking where they are now. One unreadable neighbour refuses the
        // whole record.
        if (auto moved = fields.find("moved"); moved != fields.end()) {
            for (const auto& item : split(moved->second, ';')) {
                auto neighbour = olderCrtc(item);
                if (!neighbour) {
                    return std::nullopt;
                }
                record.neighbours.push_back(std::move(*neighbour));
            }
        }
    }
    return record;
}

}  // namespace

std::string UndoRecord::text() const {
    Json json{{"display", display}, {"output", output}, {"mode", mode}};
    if (original) {
        json["original"] = crtcJson(*original);
        json["screen"] = Json{{"width", screen.width},
                              {"height", screen.height},
                              {"mmWidth", screen.mmWidth},
                              {"mmHeight", screen.mmHeight}};
        if (!neighbours.empty()) {
            // `moved` refers into `json`, whose ordered form stores members in a vector. Adding
            // another member to `json` during the loop could leave the reference dangling.
            auto& moved = json["neighbours"] = Json::array();
            for (std::size_t i = 0; i < neighbours.size(); ++i) {
                auto item = crtcJson(neighbours[i]);
                // Places are written only when they pair up with the neighbours. Otherwise none is
                // written, and recordFrom reads that as not known.
                if (fittedAt.size() == neighbours.size()) {
                    item["fitted"] = Json{{"x", fittedAt[i].x}, {"y", fittedAt[i].y}};
                }
                moved.push_back(std::move(item));
            }
        }
    }
    // A display name that is not UTF-8 never gets here (`parse` refuses it, X names are ASCII);
    // should one, it is written with replacement characters rather than throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<UndoRecord> UndoRecord::parse(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    // Blank text also goes to the older reader, which finds no display in it and returns nothing.
    // Text that starts with a brace but isn't valid JSON is not tried in the older form.
    if (first == std::string::npos || text[first] != '{') {
        return olderRecord(text);
    }
    const auto json = Tessalink::parseJsonText(text);
    if (!json) {
        return std::nullopt;
    }
    return recordFrom(*json);
}

}  // namespace Pelmaris
