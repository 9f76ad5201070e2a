#pragma once
// The video codec the user prefers, as the settings window offers it and the settings store
// keeps it (by its raw value).

#include <array>
#include <optional>
#include <string_view>

namespace Pelmaris {

enum class CodecPreference { automatic, hevc, h264 };

/// Every case, in the order the settings window lists them.
inline constexpr std::array<CodecPreference, 3> allCodecPreferences = {
    CodecPreference::automatic, CodecPreference::hevc, CodecPreference::h264};

/// The stored form: "automatic", "hevc", "h264". Any thread.
std::string_view rawValue(CodecPreference preference);

/// The case whose raw value is exactly `raw` (case and spaces count); absent for any other
/// text. Any thread.
std::optional<CodecPreference> codecPreferenceFromRaw(std::string_view raw);

/// What the settings window shows: "Automatic (HEVC, else H.264)", "HEVC", "H.264". Any thread.
std::string_view label(CodecPreference preference);

}  // namespace Pelmaris
