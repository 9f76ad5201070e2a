#pragma once
// The host's five preferences, kept in the application's settings store. The settings window
// is the only writer; the host controller, the stream coordinator, the clipboard sync and the
// Universal Control guard read them. Each field is observable: its observers hear of a write
// only when it changes the value, while the store is written on every write.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "host-app/base/Observable.hpp"
#include "host-app/settings/CodecPreference.hpp"

namespace Pelmaris {

class HostSettings {
public:
    using CodecPreference = Pelmaris::CodecPreference;

    /// The settings store domain of the host application.
    static constexpr std::string_view defaultsDomain = Tessalink::applicationIdentifier;

    /// The stored values of the five keys, or their registered defaults (registered here, in
    /// memory only): "shareClipboard" true, "maxBitrate" 20000000, "codec" "automatic",
    /// "showsCursor" true, "pausesUniversalControl" true. Reading writes nothing. A stored codec
    /// other than the three raw values reads as automatic and stays stored as it is. Main thread.
    explicit HostSettings(std::shared_ptr<Tessalink::UserDefaults> defaults);
    HostSettings(const HostSettings&) = delete;
    HostSettings& operator=(const HostSettings&) = delete;

    /// Clipboard sharing with the tablet is on. Main thread.
    const Observable<bool>& shareClipboard() const { return shareClipboard_; }
    /// Ceiling of the video bit rate on the local network, bits per second. Main thread.
    const Observable<std::int64_t>& maxBitrate() const { return maxBitrate_; }
    /// The preferred video codec. Main thread.
    const Observable<CodecPreference>& codec() const { return codec_; }
    /// The pointer is drawn into the stream. Main thread.
    const Observable<bool>& showsCursor() const { return showsCursor_; }
    /// Universal Control is paused while a tablet is connected. Main thread.
    const Observable<bool>& pausesUniversalControl() const { return pausesUniversalControl_; }

    /// Each stores the value (observers hear of it only when it changed) and writes it to the
    /// settings store, also when it did not change. Main thread.
    void setShareClipboard(bool value);
    void setMaxBitrate(std::int64_t value);
    void setCodec(CodecPreference value);
    void setShowsCursor(bool value);
    /// As above, then calls `onPausesUniversalControlChange` with the value after every write,
    /// changed or not.
    void setPausesUniversalControl(bool value);

    /// Run after every write of `pausesUniversalControl`; set once by the host controller.
    /// Main thread.
    std::function<void(bool)> onPausesUniversalControlChange;

    /// Where every write goes. Main thread.
    Tessalink::UserDefaults& defaults() const { return *defaults_; }

private:
    std::shared_ptr<Tessalink::UserDefaults> defaults_;
    Observable<bool> shareClipboard_;
    Observable<std::int64_t> maxBitrate_;
    Observable<CodecPreference> codec_;
    Observable<bool> showsCursor_;
    Observable<bool> pausesUniversalControl_;
};

}  // namespace Pelmaris
