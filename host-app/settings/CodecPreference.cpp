/*
 * Maps the codec choice to its stored text and back, and to its label in the settings window.
 */
#include "host-app/settings/CodecPreference.hpp"

namespace Pelmaris {

std::string_view rawValue(CodecPreference preference) {
    switch (preference) {
    case CodecPreference::automatic:
        return "automatic";
    case CodecPreference::hevc:
        return "hevc";
    case CodecPreference::h264:
        return "h264";
    }
    // Reached only by a value outside the enum's cases, which is then stored as automatic.
    return "automatic";
}

std::optional<CodecPreference> codecPreferenceFromRaw(std::string_view raw) {
    // Searching through `rawValue` keeps both directions in step, but finds only cases listed in
    // `allCodecPreferences`. "hevc" matches; "HEVC" gives nothing.
    for (auto preference : allCodecPreferences) {
        if (rawValue(preference) == raw) {
            return preference;
        }
    }
    return std::nullopt;
}

std::string_view label(CodecPreference preference) {
    switch (preference) {
    case CodecPreference::automatic:
        return "Automatic (HEVC, else H.264)";
    case CodecPreference::hevc:
        return "HEVC";
    case CodecPreference::h264:
        return "H.264";
    }
    return "";
}

}  // namespace Pelmaris
