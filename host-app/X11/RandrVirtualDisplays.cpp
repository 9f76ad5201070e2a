#include "host-app/X11/RandrVirtualDisplays.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "Tessalink/Core/Log.hpp"
#include "host-app/X11/RandrUndoRecord.hpp"
#include "host-app/X11/XConnection.hpp"

namespace Pelmaris {
namespace {

constexpr std::string_view modeNamePrefix = "Pelmaris iPad";
// X error BadMatch: what the server answers for an output or display that does not fit.
constexpr std::int32_t badMatch = 8;

// CRTCs to set, and the screen size they are set in.
struct Layout {
    std::vector<CrtcState> crtcs;
    ScreenState screen;
};

// One X server and screen, however it was named: ":120", ":120.0" and "unix:120.0" are the same.
std::string canonicalDisplay(const std::string& name) {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    if (xcb_parse_display(name.c_str(), &host, &display, &screen) == 0) {
        return name;
    }
    std::string hostName = host != nullptr ? host : "";
    std::free(host);
    if (hostName == "unix") {
        hostName.clear();
    }
    return fmt::format("{}:{}.{}", hostName, display, screen);
}

bool swapsAxes(std::uint16_t rotation) {
    return (rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
}

// A 60 Hz-style mode line of `width` x `height` pixels with small blanking; absent when X cannot
// describe it (a dot clock beyond 32 bits, coordinates beyond 16).
std::optional<xcb_randr_mode_info_t> modeLine(std::uint32_t width, std::uint32_t height, double refreshRate,
                                              std::size_t nameLength) {
    if (width == 0 || height == 0 || width > largestCoordinate || height > largestCoordinate ||
        !(refreshRate > 0) || !std::isfinite(refreshRate)) {
        return std::nullopt;
    }
    xcb_randr_mode_info_t mode{};
    mode.width = static_cast<std::uint16_t>(width);
    mode.height = static_cast<std::uint16_t>(height);
    mode.hsync_start = static_cast<std::uint16_t>(width + 48);
    mode.hsync_end = static_cast<std::uint16_t>(width + 80);
    mode.htotal = static_cast<std::uint16_t>(width + 160);
    mode.vsync_start = static_cast<std::uint16_t>(height + 3);
    mode.vsync_end = static_cast<std::uint16_t>(height + 8);
    mode.vtotal = static_cast<std::uint16_t>(height + 30);
    const double clock = std::round(static_cast<double>(mode.htotal) * mode.vtotal * refreshRate);
    if (clock > UINT32_MAX) {
        return std::nullopt;
    }
    mode.dot_clock = static_cast<std::uint32_t>(clock);
    mode.name_len = static_cast<std::uint16_t>(nameLength);
    mode.mode_flags = XCB_RANDR_MODE_FLAG_HSYNC_POSITIVE | XCB_RANDR_MODE_FLAG_VSYNC_NEGATIVE;
    return mode;
}

std::int32_t errorCode(xcb_generic_error_t* error) {
    const std::int32_t code = error != nullptr ? error->error_code : badMatch;
    std::free(error);
    return code;
}

}  // namespace

// The connection and what every display shares with the object that made it.
struct RandrVirtualDisplays::Shared {
    std::unique_ptr<XConnection> x;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    std::string displayName;
    std::shared_ptr<Tessalink::UserDefaults> defaults;
    bool randrUsable = false;
    std::vector<RandrDisplay*> live;

    bool broken() const { return x->broken(); }

    XReply<xcb_randr_get_screen_resources_current_reply_t> resources() const {
        return XReply<xcb_randr_get_screen_resources_current_reply_t>(xcb_randr_get_screen_resources_current_reply(
            connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
    }

    XReply<xcb_randr_get_output_info_reply_t> outputInfo(xcb_randr_output_t output, xcb_timestamp_t stamp) const {
        return XReply<xcb_randr_get_output_info_reply_t>(
            xcb_randr_get_output_info_reply(connection, xcb_randr_get_output_info(connection, output, stamp), nullptr));
    }

    std::optional<CrtcState> crtcState(xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) const {
        XReply<xcb_randr_get_crtc_info_reply_t> info(
            xcb_randr_get_crtc_info_reply(connection, xcb_randr_get_crtc_info(connection, crtc, stamp), nullptr));
        if (!info) {
            return std::nullopt;
        }
        CrtcState state{crtc, info->mode, info->x, info->y, info->rotation, {}};
        const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
        state.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
        return state;
    }

    // The screen's size and physical size as a new client sees them: RandR keeps the
    // connection block current, and it is the one place that holds the millimetres.
    std::optional<ScreenState> screenState() const {
        auto fresh = XConnection::open(displayName);
        if (!fresh) {
            return std::nullopt;
        }
        const auto& screen = (*fresh)->screen();
        return ScreenState{screen.width_in_pixels, screen.height_in_pixels, screen.width_in_millimeters,
                           screen.height_in_millimeters};
    }

    std::optional<std::int32_t> setCrtc(const CrtcState& state, xcb_timestamp_t stamp) const {
        xcb_generic_error_t* error = nullptr;
        XReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
            connection,
            xcb_randr_set_crtc_config(connection, state.crtc, XCB_CURRENT_TIME, stamp, state.x, state.y, state.mode,
                                      state.rotation, static_cast<std::uint32_t>(state.outputs.size()),
                                      state.outputs.data()),
            &error));
        if (!reply) {
            return errorCode(error);
        }
        if (reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
            return static_cast<std::int32_t>(reply->status);
        }
        return std::nullopt;
    }

    // Sets the CRTCs of `target` in its screen size. They go dark first, so the screen may
    // shrink below its old extent, then the screen takes its size, then each CRTC its new mode
    // and place. The caller holds the server grab.
    std::optional<std::int32_t> configure(const Layout& target) const {
        auto resourcesNow = resources();
        if (!resourcesNow) {
            return badMatch;
        }
        const auto stamp = resourcesNow->config_timestamp;
        for (const auto& crtc : target.crtcs) {
            if (auto code = setCrtc(CrtcState{crtc.crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}}, stamp)) {
                return code;
            }
        }
        const auto& screen = target.screen;
        if (auto* error = xcb_request_check(connection,
                                            xcb_randr_set_screen_size_checked(connection, root, screen.width,
                                                                              screen.height, screen.mmWidth,
                                                                              screen.mmHeight))) {
            return errorCode(error);
        }
        for (const auto& crtc : target.crtcs) {
            if (auto code = setCrtc(crtc, stamp)) {
                return code;
            }
        }
        return std::nullopt;
    }

    // `target` in one step that no other client sees half made; when a step fails, `rollback`
    // is put back.
    std::optional<std::int32_t> switchTo(const Layout& target, const Layout& rollback) const {
        xcb_grab_server(connection);
        auto code = configure(target);
        if (code) {
            configure(rollback);
        }
        xcb_ungrab_server(connection);
        xcb_flush(connection);
        return code;
    }

    void removeMode(xcb_randr_output_t output, xcb_randr_mode_t mode, bool fromOutput) const {
        if (fromOutput) {
            std::free(xcb_request_check(connection, xcb_randr_delete_output_mode_checked(connection, output, mode)));
        }
        std::free(xcb_request_check(connection, xcb_randr_destroy_mode_checked(connection, mode)));
    }

    // Removes every mode of ours that no CRTC shows: what a run that ended without undoing its
    // fit left in the outputs' lists. Returns how many went.
    int removeUnusedModes() const {
        auto resourcesNow = resources();
        if (!resourcesNow) {
            return 0;
        }
        const auto stamp = resourcesNow->config_timestamp;
        std::vector<xcb_randr_mode_t> ours;
        const auto* modes = xcb_randr_get_screen_resources_current_modes(resourcesNow.get());
        const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resourcesNow.get()));
        std::size_t offset = 0;
        for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resourcesNow.get()); ++i) {
            if (std::string_view(names + offset, modes[i].name_len).starts_with(modeNamePrefix)) {
                ours.push_back(modes[i].id);
            }
            offset += modes[i].name_len;
        }
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resourcesNow.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resourcesNow.get()); ++i) {
            if (auto crtc = crtcState(crtcs[i], stamp)) {
                std::erase(ours, crtc->mode);
            }
        }
        const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resourcesNow.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resourcesNow.get()); ++i) {
            auto info = outputInfo(outputs[i], stamp);
            if (!info) {
                continue;
            }
            const auto* listed = xcb_randr_get_output_info_modes(info.get());
            for (int m = 0; m < xcb_randr_get_output_info_modes_length(info.get()); ++m) {
                if (std::find(ours.begin(), ours.end(), listed[m]) != ours.end()) {
                    std::free(xcb_request_check(
                        connection, xcb_randr_delete_output_mode_checked(connection, outputs[i], listed[m])));
                }
            }
        }
        for (auto mode : ours) {
            removeMode(0, mode, false);
        }
        return static_cast<int>(ours.size());
    }

    // On disk before the change it describes is made: a crash right after must find it. False
    // when it could not be saved; then nothing of it is kept, not even in memory, where a later
    // write of another setting would carry it to disk after all.
    bool writeRecord(const UndoRecord& record) const {
        defaults->setString(undoRecordKey, record.text());
        if (defaults->synchronize()) {
            return true;
        }
        defaults->remove(undoRecordKey);
        return false;
    }

    void clearRecord() const {
        defaults->remove(undoRecordKey);
        defaults->synchronize();
    }

    void recoverAfterCrash() const;
};

class RandrVirtualDisplays::RandrDisplay final : public VirtualDisplays::Display {
public:
    RandrDisplay(std::shared_ptr<Shared> shared, std::uint32_t source, Descriptor descriptor)
        : shared_(std::move(shared)), source_(source), descriptor_(std::move(descriptor)) {
        shared_->live.push_back(this);
    }

    ~RandrDisplay() override {
        std::erase(shared_->live, this);
        *alive_ = false;
        if (!shared_->broken()) {
            undo();
        }
        if (mode_ != 0) {
            shared_->clearRecord();
        }
    }

    bool applySettings(const Settings& settings) override {
        if (settings.modes.size() != 1 || mode_ != 0) {
            return false;
        }
        const std::uint64_t density = settings.hiDPI != 0 ? 2 : 1;
        const auto width = settings.modes[0].width * density;
        const auto height = settings.modes[0].height * density;
        if (width > descriptor_.maxPixelsWide || height > descriptor_.maxPixelsHigh) {
            return false;
        }
        const auto name = fmt::format("{} {}x{}", modeNamePrefix, width, height);
        auto line = modeLine(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                             settings.modes[0].refreshRate, name.size());
        if (!line) {
            return false;
        }
        auto* connection = shared_->connection;
        XReply<xcb_randr_create_mode_reply_t> created(xcb_randr_create_mode_reply(
            connection,
            xcb_randr_create_mode(connection, shared_->root, *line, static_cast<std::uint32_t>(name.size()),
                                  name.data()),
            nullptr));
        if (!created) {
            return false;
        }
        // Nothing shows the mode yet: should the host die before the switch (and its record),
        // the next start removes it as a mode no CRTC shows.
        mode_ = created->mode;
        if (auto* error = xcb_request_check(connection,
                                            xcb_randr_add_output_mode_checked(connection, source_, mode_))) {
            std::free(error);
            shared_->removeMode(source_, mode_, false);
            mode_ = 0;
            return false;
        }
        addedToOutput_ = true;
        return true;
    }

    std::uint32_t displayID() const override { return source_; }

    // The source output: its own ID is the fitted display's.
    std::uint32_t source() const { return source_; }
    xcb_randr_mode_t mode() const { return mode_; }
    bool mirrored() const { return original_.has_value(); }
    const std::shared_ptr<bool>& alive() const { return alive_; }
    const std::function<void()>& terminationHandler() const { return descriptor_.terminationHandler; }

    UndoRecord record() const {
        UndoRecord record{canonicalDisplay(shared_->displayName), source_, mode_, std::nullopt, {}, {}};
        if (original_) {
            record.original = original_->crtcs.front();
            record.screen = original_->screen;
            record.neighbours.assign(original_->crtcs.begin() + 1, original_->crtcs.end());
        }
        return record;
    }

    // The millimetres of `pixels` at the tablet's own density.
    std::uint32_t millimetres(std::uint32_t pixels, bool horizontal) const {
        const double perPixel = horizontal ? descriptor_.widthMillimetres / descriptor_.maxPixelsWide
                                           : descriptor_.heightMillimetres / descriptor_.maxPixelsHigh;
        return static_cast<std::uint32_t>(std::round(pixels * perPixel));
    }

    // Switches the source to the mode. The outputs beside it keep their places relative to it:
    // those wholly to its right (or below it) move by as much as it grows (or shrinks), so no
    // two overlap. What it all was is written down first; without that record nothing changes.
    std::optional<std::int32_t> mirror() {
        if (mode_ == 0 || !addedToOutput_) {
            return badMatch;
        }
        auto resources = shared_->resources();
        if (!resources) {
            return badMatch;
        }
        const auto stamp = resources->config_timestamp;
        auto output = shared_->outputInfo(source_, stamp);
        if (!output || output->crtc == 0) {
            return badMatch;
        }
        XReply<xcb_randr_get_crtc_info_reply_t> sourceInfo(xcb_randr_get_crtc_info_reply(
            shared_->connection, xcb_randr_get_crtc_info(shared_->connection, output->crtc, stamp), nullptr));
        auto original = shared_->crtcState(output->crtc, stamp);
        auto screen = shared_->screenState();
        XReply<xcb_randr_get_screen_size_range_reply_t> range(xcb_randr_get_screen_size_range_reply(
            shared_->connection, xcb_randr_get_screen_size_range(shared_->connection, shared_->root), nullptr));
        if (!sourceInfo || !original || !screen || !range) {
            return badMatch;
        }
        auto target = *original;
        target.mode = mode_;
        const bool swapped = swapsAxes(original->rotation);
        const std::int64_t width = swapped ? descriptor_.maxPixelsHigh : descriptor_.maxPixelsWide;
        const std::int64_t height = swapped ? descriptor_.maxPixelsWide : descriptor_.maxPixelsHigh;
        const std::int64_t right = original->x + std::int64_t{sourceInfo->width};
        const std::int64_t bottom = original->y + std::int64_t{sourceInfo->height};
        const std::int64_t grownX = width - sourceInfo->width;
        const std::int64_t grownY = height - sourceInfo->height;

        Layout before{{*original}, *screen};
        Layout after{{target}, {}};
        // The screen holds every lit CRTC, the source now at the tablet's size.
        std::int64_t screenWidth = std::max<std::int64_t>(0, original->x) + width;
        std::int64_t screenHeight = std::max<std::int64_t>(0, original->y) + height;
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
            if (crtcs[i] == original->crtc) {
                continue;
            }
            XReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
                shared_->connection, xcb_randr_get_crtc_info(shared_->connection, crtcs[i], stamp), nullptr));
            auto neighbour = shared_->crtcState(crtcs[i], stamp);
            if (!info || !neighbour || info->mode == 0) {
                continue;
            }
            auto moved = *neighbour;
            std::int64_t x = neighbour->x;
            std::int64_t y = neighbour->y;
            if (x >= right) {
                x += grownX;
            }
            if (y >= bottom) {
                y += grownY;
            }
            if (x < 0 || y < 0 || x + info->width > largestCoordinate || y + info->height > largestCoordinate) {
                // No room to keep the layout: the server would refuse it with BadValue.
                return 2;
            }
            moved.x = static_cast<std::int16_t>(x);
            moved.y = static_cast<std::int16_t>(y);
            if (moved != *neighbour) {
                before.crtcs.push_back(*neighbour);
                after.crtcs.push_back(moved);
            }
            screenWidth = std::max<std::int64_t>(screenWidth, x + info->width);
            screenHeight = std::max<std::int64_t>(screenHeight, y + info->height);
        }
        screenWidth = std::max<std::int64_t>(screenWidth, range->min_width);
        screenHeight = std::max<std::int64_t>(screenHeight, range->min_height);
        if (screenWidth > range->max_width || screenHeight > range->max_height) {
            // The server would refuse the size with BadValue; spare it the half-made attempt.
            return 2;
        }
        const auto fittedWidth = static_cast<std::uint32_t>(screenWidth);
        const auto fittedHeight = static_cast<std::uint32_t>(screenHeight);
        after.screen = {static_cast<std::uint16_t>(fittedWidth), static_cast<std::uint16_t>(fittedHeight),
                        millimetres(fittedWidth, true), millimetres(fittedHeight, false)};
        original_ = before;
        if (!shared_->writeRecord(record())) {
            original_.reset();
            return undoNotSaved;
        }
        if (auto code = shared_->switchTo(after, before)) {
            original_.reset();
            shared_->writeRecord(record());
            return code;
        }
        fitted_ = after;
        return std::nullopt;
    }

    // Brings the output back to its own mode, its neighbours to their places and the screen to
    // its own size.
    std::optional<std::int32_t> unmirror() {
        if (!original_) {
            return std::nullopt;
        }
        auto original = std::move(*original_);
        original_.reset();
        auto code = shared_->switchTo(original, original);
        shared_->writeRecord(record());
        return code;
    }

    // The system took the output from our mode: nothing of it is ours to switch back.
    void lost() {
        lost_ = original_;
        original_.reset();
    }

private:
    void undo() {
        if (original_) {
            // Still showing our mode (dropped without a restore): switch it back first.
            auto resources = shared_->resources();
            auto output = resources ? shared_->outputInfo(source_, resources->config_timestamp) : nullptr;
            auto crtc = output && output->crtc != 0 ? shared_->crtcState(output->crtc, resources->config_timestamp)
                                                    : std::nullopt;
            if (crtc && crtc->mode == mode_) {
                unmirror();
            } else {
                lost();
            }
        }
        if (lost_) {
            shrinkScreenBack();
        }
        if (mode_ != 0) {
            shared_->removeMode(source_, mode_, addedToOutput_);
        }
    }

    // After a loss the screen may still have the size we gave it: give it back its own size
    // when that still holds every lit CRTC.
    void shrinkScreenBack() {
        auto screen = shared_->screenState();
        auto resources = shared_->resources();
        if (!screen || !resources || !fitted_ || screen->width != fitted_->screen.width ||
            screen->height != fitted_->screen.height) {
            return;
        }
        const auto& own = lost_->screen;
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
        for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resources.get()); ++i) {
            XReply<xcb_randr_get_crtc_info_reply_t> info(xcb_randr_get_crtc_info_reply(
                shared_->connection,
                xcb_randr_get_crtc_info(shared_->connection, crtcs[i], resources->config_timestamp), nullptr));
            if (info && info->mode != 0 && (info->x + info->width > own.width || info->y + info->height > own.height)) {
                return;
            }
        }
        std::free(xcb_request_check(shared_->connection,
                                    xcb_randr_set_screen_size_checked(shared_->connection, shared_->root, own.width,
                                                                      own.height, own.mmWidth, own.mmHeight)));
    }

    std::shared_ptr<Shared> shared_;
    const std::uint32_t source_;
    const Descriptor descriptor_;
    xcb_randr_mode_t mode_ = 0;
    bool addedToOutput_ = false;
    // While mirrored: the source's CRTC first, then the neighbours moved aside, as they were,
    // and the screen's own size.
    std::optional<Layout> original_;
    // The layout the fit made.
    std::optional<Layout> fitted_;
    // What was in force before a fit that the system then took away.
    std::optional<Layout> lost_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

void RandrVirtualDisplays::Shared::recoverAfterCrash() const {
    const auto text = defaults->stringForKey(undoRecordKey);
    if (!text) {
        return;
    }
    const auto record = UndoRecord::parse(*text);
    if (!record || canonicalDisplay(record->display) != canonicalDisplay(displayName)) {
        Tessalink::Log::capture().error("Dropping a desktop fit record that does not belong to display {}",
                                        displayName);
        clearRecord();
        return;
    }
    auto resourcesNow = resources();
    if (!resourcesNow) {
        return;
    }
    // The mode must still be one of ours: a restarted server may have given its ID to another,
    // and it starts from its own configuration anyway.
    bool ours = false;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resourcesNow.get());
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resourcesNow.get()));
    std::size_t offset = 0;
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resourcesNow.get()); ++i) {
        const std::string_view name(names + offset, modes[i].name_len);
        offset += modes[i].name_len;
        ours = ours || (modes[i].id == record->mode && name.starts_with(modeNamePrefix));
    }
    if (ours) {
        if (record->original) {
            // Whatever the output shows now (our mode, no mode after a crash inside the switch,
            // or a mode someone set since), what it had before the fit comes back, and so do
            // the neighbours moved aside and the screen's size.
            Layout original{{*record->original}, record->screen};
            original.crtcs.insert(original.crtcs.end(), record->neighbours.begin(), record->neighbours.end());
            if (auto code = switchTo(original, original)) {
                Tessalink::Log::capture().error("Couldn't put back display {} as it was before the fit: X error {}",
                                                record->output, *code);
            }
        }
        removeUnusedModes();
        Tessalink::Log::capture().info("Removed the desktop fit an earlier run left on display {}", record->output);
    }
    clearRecord();
}

std::expected<std::shared_ptr<RandrVirtualDisplays>, std::string> RandrVirtualDisplays::open(
    const std::string& displayName, MainScheduler& main, std::shared_ptr<Tessalink::UserDefaults> defaults) {
    auto shared = std::make_shared<Shared>();
    shared->displayName = displayName;
    if (shared->displayName.empty()) {
        const char* environment = std::getenv("DISPLAY");
        shared->displayName = environment != nullptr ? environment : "";
    }
    shared->defaults = std::move(defaults);
    auto connection = XConnection::open(shared->displayName);
    if (!connection) {
        return std::unexpected(connection.error().description());
    }
    shared->x = std::move(*connection);
    shared->connection = shared->x->get();
    shared->root = shared->x->root();
    const auto* extension = xcb_get_extension_data(shared->connection, &xcb_randr_id);
    if (extension != nullptr && extension->present != 0) {
        XReply<xcb_randr_query_version_reply_t> version(xcb_randr_query_version_reply(
            shared->connection, xcb_randr_query_version(shared->connection, 1, 6), nullptr));
        shared->randrUsable =
            version && (version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2));
    }
    if (shared->randrUsable) {
        shared->recoverAfterCrash();
        // A run that died between making its mode and switching to it left the mode unused.
        shared->removeUnusedModes();
    }
    std::shared_ptr<RandrVirtualDisplays> displays(new RandrVirtualDisplays(shared, main));
    if (shared->randrUsable) {
        displays->startWatching(shared->displayName);
    }
    return displays;
}

RandrVirtualDisplays::RandrVirtualDisplays(std::shared_ptr<Shared> shared, MainScheduler& main)
    : shared_(std::move(shared)), mainLink_(std::make_shared<MainLink>(main)) {}

RandrVirtualDisplays::~RandrVirtualDisplays() {
    mainLink_->close();
    if (watcher_.joinable()) {
        const char stop = 1;
        [[maybe_unused]] auto written = ::write(stopPipe_[1], &stop, 1);
        watcher_.join();
    }
    for (int fd : stopPipe_) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

void RandrVirtualDisplays::startWatching(const std::string& displayName) {
    auto opened = XConnection::open(displayName);
    if (!opened || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        Tessalink::Log::capture().error("Can't watch display changes on \"{}\"", displayName);
        return;
    }
    std::shared_ptr<XConnection> watched = std::move(*opened);
    auto* events = watched->get();
    std::free(xcb_randr_query_version_reply(events, xcb_randr_query_version(events, 1, 6), nullptr));
    xcb_randr_select_input(events, watched->root(),
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
    const auto* randr = xcb_get_extension_data(events, &xcb_randr_id);
    const std::uint8_t randrEvent = randr != nullptr && randr->present != 0 ? randr->first_event : 0;
    // The screens waking from sleep: the screen saver (which DPMS drives too) turning off.
    std::uint8_t saverEvent = 0;
    if (const auto* saver = xcb_get_extension_data(events, &xcb_screensaver_id); saver != nullptr && saver->present != 0) {
        std::free(xcb_screensaver_query_version_reply(events, xcb_screensaver_query_version(events, 1, 1), nullptr));
        xcb_screensaver_select_input(events, watched->root(), XCB_SCREENSAVER_EVENT_NOTIFY_MASK);
        saverEvent = saver->first_event;
    }
    xcb_flush(events);
    // Events come on a connection of their own, read by this thread alone; it hands each burst
    // to the main thread, which judges the state there.
    watcher_ = std::thread([watched, events, randrEvent, saverEvent, stop = stopPipe_[0],
                            link = std::weak_ptr(mainLink_), weak = weak_from_this()] {
        auto tell = [&] {
            MainLink::post(link, [weak] {
                if (auto self = weak.lock()) {
                    self->checkForLoss();
                }
            });
        };
        auto tellWake = [&] {
            MainLink::post(link, [weak] {
                if (auto self = weak.lock(); self && self->onScreensWake_) {
                    auto handler = self->onScreensWake_;
                    handler();
                }
            });
        };
        for (;;) {
            pollfd fds[2] = {{xcb_get_file_descriptor(events), POLLIN, 0}, {stop, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                break;
            }
            bool changed = false;
            bool woke = false;
            while (auto* event = xcb_poll_for_event(events)) {
                // Every client hears of keymap changes and the like: only the screen's and the
                // outputs' own notices are display changes.
                const std::uint8_t type = event->response_type & 0x7F;
                if (randrEvent != 0 && (type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                        type == randrEvent + XCB_RANDR_NOTIFY)) {
                    changed = true;
                } else if (saverEvent != 0 && type == saverEvent + XCB_SCREENSAVER_NOTIFY) {
                    woke = woke || reinterpret_cast<const xcb_screensaver_notify_event_t*>(event)->state ==
                                       XCB_SCREENSAVER_STATE_OFF;
                }
                std::free(event);
            }
            if (xcb_connection_has_error(events) != 0) {
                tell();
                break;
            }
            if (changed) {
                tell();
            }
            if (woke) {
                tellWake();
            }
        }
    });
}

void RandrVirtualDisplays::checkForLoss() {
    std::vector<std::pair<std::shared_ptr<bool>, std::function<void()>>> terminated;
    const bool broken = shared_->broken();
    auto resources = broken ? nullptr : shared_->resources();
    for (auto* display : shared_->live) {
        if (!display->mirrored()) {
            continue;
        }
        bool stillOurs = false;
        if (resources) {
            auto output = shared_->outputInfo(display->source(), resources->config_timestamp);
            // Whatever the output says of its connection (the dummy driver's outputs all say
            // disconnected, and a monitor unplugged keeps its CRTC until someone switches it
            // off): while it shows our mode, the fit holds.
            if (output && output->crtc != 0) {
                auto crtc = shared_->crtcState(output->crtc, resources->config_timestamp);
                stillOurs = crtc && crtc->mode == display->mode();
            }
        }
        if (!stillOurs) {
            display->lost();
            terminated.emplace_back(display->alive(), display->terminationHandler());
        }
    }
    // Handlers may drop displays: call them once the walk over the live ones is over.
    for (auto& [alive, handler] : terminated) {
        if (*alive && handler) {
            handler();
        }
    }
    if (onScreenChange_) {
        auto handler = onScreenChange_;
        handler();
    }
}

bool RandrVirtualDisplays::available() { return shared_->randrUsable && !shared_->broken(); }

std::unique_ptr<VirtualDisplays::Display> RandrVirtualDisplays::create(const Descriptor& descriptor,
                                                                       std::uint32_t source) {
    if (!available() || descriptor.maxPixelsWide == 0 || descriptor.maxPixelsHigh == 0) {
        return nullptr;
    }
    auto online = onlineDisplayIDs();
    if (std::find(online.begin(), online.end(), source) == online.end()) {
        return nullptr;
    }
    return std::make_unique<RandrDisplay>(shared_, source, descriptor);
}

std::vector<std::uint32_t> RandrVirtualDisplays::onlineDisplayIDs() {
    std::vector<std::uint32_t> online;
    if (!available()) {
        return online;
    }
    auto resources = shared_->resources();
    if (!resources) {
        return online;
    }
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.get()); ++i) {
        // Online as capture sees it: showing part of the screen, whatever the connection says.
        auto info = shared_->outputInfo(outputs[i], resources->config_timestamp);
        if (info && info->crtc != 0) {
            online.push_back(outputs[i]);
        }
    }
    return online;
}

std::optional<std::int32_t> RandrVirtualDisplays::mirror(std::uint32_t source, Display* display) {
    if (display == nullptr) {
        for (auto* live : shared_->live) {
            if (live->source() == source && live->mirrored()) {
                return live->unmirror();
            }
        }
        return std::nullopt;
    }
    auto* ours = dynamic_cast<RandrDisplay*>(display);
    if (ours == nullptr || ours->source() != source) {
        return badMatch;
    }
    return ours->mirror();
}

}  // namespace Pelmaris
