/*
 * Loads five preferences from the settings store into observable fields and writes each change
 * back. The constructor registers the defaults before it reads any key, so a key that was never
 * stored still has a value. After that the getters answer from the fields, and each setter updates
 * its field first and the store second.
 */
#include "host-app/settings/HostSettings.hpp"

#include <string>

#include "Tessalink/Core/Constants.hpp"

namespace Pelmaris {
namespace {

// These strings name the values in the store: changing one leaves the value saved under the old
// key unread.
constexpr std::string_view shareClipboardKey = "shareClipboard";
constexpr std::string_view maxBitrateKey = "maxBitrate";
constexpr std::string_view codecKey = "codec";
constexpr std::string_view showsCursorKey = "showsCursor";
constexpr std::string_view pausesUniversalControlKey = "pausesUniversalControl";

// Hands the same store back so that it can run inside the initializer of `defaults_`.
std::shared_ptr<Tessalink::UserDefaults> registered(std::shared_ptr<Tessalink::UserDefaults> defaults) {
    defaults->registerDefaults({
        {std::string(shareClipboardKey), true},
        {std::string(maxBitrateKey), std::int64_t{Tessalink::localMaxBitrate}},
        {std::string(codecKey), std::string(rawValue(CodecPreference::automatic))},
        {std::string(showsCursorKey), true},
        {std::string(pausesUniversalControlKey), true},
    });
    return defaults;
}

CodecPreference storedCodec(const Tessalink::UserDefaults& defaults) {
    const auto raw = defaults.stringForKey(codecKey);
    // Two fallbacks end in automatic: no text under the key, and text that names no codec.
    return raw ? codecPreferenceFromRaw(*raw).value_or(CodecPreference::automatic) : CodecPreference::automatic;
}

}  // namespace

// Members are initialized in the order the class declares them, so `defaults_` must stay declared
// first: the other initializers read through it, after registration.
HostSettings::HostSettings(std::shared_ptr<Tessalink::UserDefaults> defaults)
    : defaults_(registered(std::move(defaults))),
      shareClipboard_(defaults_->boolForKey(shareClipboardKey)),
      maxBitrate_(defaults_->integerForKey(maxBitrateKey)),
      codec_(storedCodec(*defaults_)),
      showsCursor_(defaults_->boolForKey(showsCursorKey)),
      pausesUniversalControl_(defaults_->boolForKey(pausesUniversalControlKey)) {}

void HostSettings::setShareClipboard(bool value) {
    shareClipboard_.set(value);
    defaults_->setBool(shareClipboardKey, shareClipboard_.get());
}

void HostSettings::setMaxBitrate(std::int64_t value) {
    maxBitrate_.set(value);
    defaults_->setInteger(maxBitrateKey, maxBitrate_.get());
}

void HostSettings::setCodec(CodecPreference value) {
    codec_.set(value);
    // Stored as the raw text, the form `storedCodec` reads at the next start.
    defaults_->setString(codecKey, std::string(rawValue(codec_.get())));
}

void HostSettings::setShowsCursor(bool value) {
    showsCursor_.set(value);
    defaults_->setBool(showsCursorKey, showsCursor_.get());
}

// The callback comes last, so the field and the store already have the new value when it runs. It
// may be unset, and calling an empty `std::function` would throw.
void HostSettings::setPausesUniversalControl(bool value) {
    pausesUniversalControl_.set(value);
    defaults_->setBool(pausesUniversalControlKey, pausesUniversalControl_.get());
    // Every write reaches the guard, changed or not: it decides for itself what to do.
    if (onPausesUniversalControlChange) {
        onPausesUniversalControlChange(pausesUniversalControl_.get());
    }
}

}  // namespace Pelmaris
