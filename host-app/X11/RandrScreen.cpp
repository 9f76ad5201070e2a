/*
 * Reads one X screen's RandR state, changes it in a single grabbed step, and undoes a desktop fit,
 * also from a record left by an earlier run. putBack compares saved states with what the server
 * reports now, builds a target layout and a matching rollback, and hands both to switchTo, which
 * runs configure and setCrtc under the server grab. recoverAfterCrash turns a stored record into a
 * putBack call, then removes leftover modes and forgets the record. That order matters, because
 * removeUnusedModes spares a mode that a CRTC still shows.
 */
#include "host-app/X11/RandrScreen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"
#include "host-app/X11/RandrVirtualDisplays.hpp"

namespace Pelmaris {

std::string canonicalDisplay(const std::string& name) {
    char* host = nullptr;
    int display = 0;
    int screen = 0;
    // xcb_parse_display returns 0 when it can't parse the name. Such a name stands for itself and
    // matches only an identical one.
    if (xcb_parse_display(name.c_str(), &host, &display, &screen) == 0) {
        return name;
    }
    std::string hostName = host != nullptr ? host : "";
    std::free(host);
    // An empty host and "unix" both mean the local server. Callers compare the results as text, so
    // the two need one spelling.
    if (hostName == "unix") {
        hostName.clear();
    }
    return fmt::format("{}:{}.{}", hostName, display, screen);
}

ScreenState atOwnDensity(ScreenState screen, const ScreenState& own) {
    // A zero size has no density to scale by and would divide by zero, so the millimetres stay as
    // given.
    if (own.width == 0 || own.height == 0) {
        return screen;
    }
    // Millimetres follow the pixel ratio: with an own width of 1920 pixels and 508 mm, a width of
    // 2560 gives 2560 * 508 / 1920 = 677.3, rounded to 677. The double keeps the product from
    // overflowing 32 bits.
    screen.mmWidth = static_cast<std::uint32_t>(std::lround(static_cast<double>(screen.width) * own.mmWidth / own.width));
    screen.mmHeight =
        static_cast<std::uint32_t>(std::lround(static_cast<double>(screen.height) * own.mmHeight / own.height));
    return screen;
}

XReply<xcb_randr_get_screen_resources_current_reply_t> RandrScreen::resources() const {
    return XReply<xcb_randr_get_screen_resources_current_reply_t>(xcb_randr_get_screen_resources_current_reply(
        connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
}

XReply<xcb_randr_get_output_info_reply_t> RandrScreen::outputInfo(xcb_randr_output_t output,
                                                                  xcb_timestamp_t stamp) const {
    return XReply<xcb_randr_get_output_info_reply_t>(
        xcb_randr_get_output_info_reply(connection, xcb_randr_get_output_info(connection, output, stamp), nullptr));
}

XReply<xcb_randr_get_crtc_info_reply_t> RandrScreen::crtcInfo(xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) const {
    return XReply<xcb_randr_get_crtc_info_reply_t>(
        xcb_randr_get_crtc_info_reply(connection, xcb_randr_get_crtc_info(connection, crtc, stamp), nullptr));
}

std::optional<CrtcState> RandrScreen::crtcState(xcb_randr_crtc_t crtc, xcb_timestamp_t stamp) const {
    auto info = crtcInfo(crtc, stamp);
    if (!info) {
        return std::nullopt;
    }
    CrtcState state{crtc, info->mode, info->x, info->y, info->rotation, {}};
    const auto* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    state.outputs.assign(outputs, outputs + xcb_randr_get_crtc_info_outputs_length(info.get()));
    return state;
}

std::optional<CrtcState> RandrScreen::outputCrtc(xcb_randr_output_t output) const {
    auto resourcesNow = resources();
    auto info = resourcesNow ? outputInfo(output, resourcesNow->config_timestamp) : nullptr;
    if (!info || info->crtc == 0) {
        return std::nullopt;
    }
    return crtcState(info->crtc, resourcesNow->config_timestamp);
}

// RandR keeps the connection block current, and it is the one place that holds the millimetres.
std::optional<ScreenState> RandrScreen::screenState() const {
    // xcb reads the connection block once, while connecting, so the long-lived connection would
    // report the size from its own start. Call this before a server grab, never inside one: the
    // server serves no other client during a grab, and the new connection would wait for it.
    auto fresh = XConnection::open(displayName);
    if (!fresh) {
        return std::nullopt;
    }
    const auto& screen = (*fresh)->screen();
    return ScreenState{screen.width_in_pixels, screen.height_in_pixels, screen.width_in_millimeters,
                       screen.height_in_millimeters};
}

std::expected<void, XError> RandrScreen::setCrtc(const CrtcState& state, xcb_timestamp_t stamp) const {
    xcb_generic_error_t* error = nullptr;
    XReply<xcb_randr_set_crtc_config_reply_t> reply(xcb_randr_set_crtc_config_reply(
        connection,
        xcb_randr_set_crtc_config(connection, state.crtc, XCB_CURRENT_TIME, stamp, state.x, state.y, state.mode,
                                  state.rotation, static_cast<std::uint32_t>(state.outputs.size()),
                                  state.outputs.data()),
        &error));
    // Two kinds of failure reach the caller as an XError: a protocol error, which leaves no reply,
    // and a reply whose status refuses the change, for instance because the configuration moved on
    // after the stamp was read.
    if (!reply) {
        return std::unexpected(XError::from(error));
    }
    if (reply->status != XCB_RANDR_SET_CONFIG_SUCCESS) {
        return std::unexpected(XError{static_cast<std::int32_t>(reply->status)});
    }
    return {};
}

// The CRTCs go dark first, so the screen may shrink below its old extent, then the screen takes
// its size, then each CRTC its new mode and place. The caller holds the server grab.
std::expected<void, XError> RandrScreen::configure(const RandrLayout& target) const {
    auto resourcesNow = resources();
    if (!resourcesNow) {
        return std::unexpected(XError{XError::badMatch});
    }
    const auto stamp = resourcesNow->config_timestamp;
    for (const auto& crtc : target.crtcs) {
        // Mode 0 with no outputs switches a CRTC off. CRTCs outside the target stay lit, so the
        // target's screen size must still hold them, or the server refuses the size below. A
        // failure here leaves earlier CRTCs dark until switchTo rolls back.
        if (auto dark = setCrtc(CrtcState{crtc.crtc, 0, 0, 0, XCB_RANDR_ROTATION_ROTATE_0, {}}, stamp); !dark) {
            return dark;
        }
    }
    const auto& screen = target.screen;
    if (auto* error = xcb_request_check(connection,
                                        xcb_randr_set_screen_size_checked(connection, root, screen.width, screen.height,
                                                                          screen.mmWidth, screen.mmHeight))) {
        return std::unexpected(XError::from(error));
    }
    for (const auto& crtc : target.crtcs) {
        if (auto set = setCrtc(crtc, stamp); !set) {
            return set;
        }
    }
    return {};
}

std::expected<void, XError> RandrScreen::switchTo(const RandrLayout& target, const RandrLayout& rollback) const {
    xcb_grab_server(connection);
    auto switched = configure(target);
    // The rollback's own result is dropped, and the caller gets the error that stopped the target.
    // The rollback must name the CRTCs the target names, since configure touches only those it is
    // given.
    if (!switched) {
        (void)configure(rollback);
    }
    // Ungrabbing has no reply and may wait in xcb's output buffer. Without the flush the server
    // could stay grabbed, and other clients frozen, until something else is sent.
    xcb_ungrab_server(connection);
    xcb_flush(connection);
    return switched;
}

namespace {

std::string joined(const std::vector<std::uint32_t>& outputs) {
    std::string text;
    for (auto output : outputs) {
        text += (text.empty() ? "" : ", ") + std::to_string(output);
    }
    return text;
}

}  // namespace

std::expected<void, XError> RandrScreen::putBack(const FitUndo& undo) const {
    // The state is read before the grab, since screenState opens a second connection. If one of
    // the three answers is missing, nothing is changed.
    auto resourcesNow = resources();
    auto screenNow = screenState();
    XReply<xcb_randr_get_screen_size_range_reply_t> range(
        xcb_randr_get_screen_size_range_reply(connection, xcb_randr_get_screen_size_range(connection, root), nullptr));
    if (!resourcesNow || !screenNow || !range) {
        return std::unexpected(XError{XError::badMatch});
    }
    const auto stamp = resourcesNow->config_timestamp;
    const auto* crtcList = xcb_randr_get_screen_resources_current_crtcs(resourcesNow.get());
    const std::vector<xcb_randr_crtc_t> crtcs(crtcList,
                                              crtcList + xcb_randr_get_screen_resources_current_crtcs_length(resourcesNow.get()));
    const auto* outputList = xcb_randr_get_screen_resources_current_outputs(resourcesNow.get());
    const std::vector<xcb_randr_output_t> outputs(
        outputList, outputList + xcb_randr_get_screen_resources_current_outputs_length(resourcesNow.get()));
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resourcesNow.get());
    const int modeCount = xcb_randr_get_screen_resources_current_modes_length(resourcesNow.get());

    std::vector<std::uint32_t> missing;
    std::vector<std::uint32_t> changed;
    // The outputs a state names, or its CRTC when it names none.
    auto named = [](const CrtcState& state) {
        return state.outputs.empty() ? std::vector<std::uint32_t>{state.crtc} : state.outputs;
    };
    auto exists = [&](const CrtcState& state) {
        return std::find(crtcs.begin(), crtcs.end(), state.crtc) != crtcs.end() &&
               std::all_of(state.outputs.begin(), state.outputs.end(), [&](std::uint32_t output) {
                   return std::find(outputs.begin(), outputs.end(), output) != outputs.end();
               });
    };
    // Lighting an output that is dark now and has no monitor behind it would give windows a
    // place nobody sees.
    auto wouldLightTheUnplugged = [&](const CrtcState& state) {
        if (state.mode == 0) {
            return false;
        }
        return std::any_of(state.outputs.begin(), state.outputs.end(), [&](std::uint32_t output) {
            // Both conditions must hold: a disconnected output that a CRTC already drives may
            // still go back, and one whose connection is reported as unknown doesn't count as
            // unplugged.
            auto info = outputInfo(output, stamp);
            return info && info->crtc == 0 && info->connection == XCB_RANDR_CONNECTION_DISCONNECTED;
        });
    };

    RandrLayout target;
    RandrLayout rollback{{}, *screenNow};
    // Without a source the old layout can't come back whole, so the saved screen size is replaced
    // below by one measured from what is lit.
    bool everythingBack = undo.source.has_value();
    auto putBackOne = [&](const CrtcState& state, const std::optional<CrtcState>& expected) {
        if (!exists(state)) {
            auto names = named(state);
            missing.insert(missing.end(), names.begin(), names.end());
            everythingBack = false;
            return;
        }
        auto now = crtcState(state.crtc, stamp);
        // An unanswered query counts as changed. The source comes with no expected state, so it
        // goes back whatever its CRTC shows now, unless that would light an unplugged output.
        if (!now || (expected && *now != *expected) || wouldLightTheUnplugged(state)) {
            auto names = named(state);
            changed.insert(changed.end(), names.begin(), names.end());
            everythingBack = false;
            return;
        }
        // The two lists grow together, so the rollback covers exactly the CRTCs that the switch
        // touches.
        target.crtcs.push_back(state);
        rollback.crtcs.push_back(*now);
    };
    if (undo.source) {
        putBackOne(*undo.source, std::nullopt);
    }
    // Positions pair with neighbours by index, so they are used only when both lists have the same
    // length. Otherwise the expected state stays empty and neighbours go back without that
    // comparison.
    const bool knownWhereFitted = undo.fittedAt.size() == undo.neighbours.size();
    for (std::size_t i = 0; i < undo.neighbours.size(); ++i) {
        std::optional<CrtcState> fitted;
        if (knownWhereFitted) {
            // The fit's result is the saved state with another place. A neighbour saved at x 1920
            // and fitted at x 2732 returns to 1920 only if it is now at 2732 with its saved mode,
            // rotation and outputs.
            fitted = undo.neighbours[i];
            fitted->x = undo.fittedAt[i].x;
            fitted->y = undo.fittedAt[i].y;
        }
        putBackOne(undo.neighbours[i], fitted);
    }
    if (!missing.empty()) {
        Tessalink::Log::capture().error("Skipped outputs {} of the desktop fit: the X server no longer has them",
                                        joined(missing));
    }
    for (auto output : changed) {
        Tessalink::Log::capture().info("Left output {} as it is now: changed during the session", output);
    }

    // What is lit once the states go back: those put back where they go, every other CRTC
    // where it is.
    std::int64_t litWidth = 0;
    std::int64_t litHeight = 0;
    bool anyLit = false;
    auto lit = [&](std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
        litWidth = std::max(litWidth, x + width);
        litHeight = std::max(litHeight, y + height);
        anyLit = true;
    };
    for (auto crtc : crtcs) {
        const auto put = std::find_if(target.crtcs.begin(), target.crtcs.end(),
                                      [crtc](const CrtcState& state) { return state.crtc == crtc; });
        if (put == target.crtcs.end()) {
            auto info = crtcInfo(crtc, stamp);
            if (info && info->mode != 0) {
                lit(info->x, info->y, info->width, info->height);
            }
            continue;
        }
        if (put->mode == 0) {
            continue;
        }
        for (int m = 0; m < modeCount; ++m) {
            if (modes[m].id == put->mode) {
                // Mode sizes are given before rotation: 1920x1080 turned by 90 degrees covers 1080
                // by 1920. The size in a CRTC reply, used above, already includes it.
                const bool swapped =
                    (put->rotation & (XCB_RANDR_ROTATION_ROTATE_90 | XCB_RANDR_ROTATION_ROTATE_270)) != 0;
                lit(put->x, put->y, swapped ? modes[m].height : modes[m].width,
                      swapped ? modes[m].width : modes[m].height);
            }
        }
    }
    const auto& own = undo.screen;
    ScreenState screen = own;
    // Two outputs 1920 wide at x 0 and x 1920 reach 3840, which a saved width of 3840 holds and
    // 1920 doesn't. With nothing lit there is no edge to measure, and the saved size stays.
    const bool ownHolds = litWidth <= own.width && litHeight <= own.height;
    if (anyLit && (!everythingBack || !ownHolds)) {
        // No gap closed and none left open: the size a plain switch of the outputs gives.
        screen.width = static_cast<std::uint16_t>(
            std::clamp<std::int64_t>(litWidth, range->min_width, range->max_width));
        // The clamp keeps the size within what the server accepts and makes the narrowing to 16
        // bits lossless.
        screen.height = static_cast<std::uint16_t>(
            std::clamp<std::int64_t>(litHeight, range->min_height, range->max_height));
        // Scaled after the clamp, so the millimetres belong to the pixels that are really set.
        screen = atOwnDensity(screen, own);
    }
    target.screen = screen;
    if (target.crtcs.empty() && screen == *screenNow) {
        return {};
    }
    return switchTo(target, rollback);
}

bool RandrScreen::answers() const {
    if (broken()) {
        return false;
    }
    // GetInputFocus is a small core request that changes nothing. It is sent for its reply alone,
    // which forces the round trip.
    XReply<xcb_get_input_focus_reply_t> focus(
        xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
    return focus != nullptr;
}

void RandrScreen::removeMode(xcb_randr_output_t output, xcb_randr_mode_t mode, bool fromOutput) const {
    if (fromOutput) {
        // The server refuses to destroy a mode that an output still lists, so the mode leaves the
        // list first. The checked requests wait for their result, and an error is freed and
        // otherwise ignored.
        std::free(xcb_request_check(connection, xcb_randr_delete_output_mode_checked(connection, output, mode)));
    }
    std::free(xcb_request_check(connection, xcb_randr_destroy_mode_checked(connection, mode)));
}

int RandrScreen::removeUnusedModes() const {
    auto resourcesNow = resources();
    if (!resourcesNow) {
        return 0;
    }
    const auto stamp = resourcesNow->config_timestamp;
    std::vector<xcb_randr_mode_t> ours;
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resourcesNow.get());
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resourcesNow.get()));
    // The mode names arrive as one run of characters without terminators, so a name begins where
    // the lengths before it end. After a first name "1920x1080" the second starts at offset 9,
    // whether or not the first is ours.
    std::size_t offset = 0;
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resourcesNow.get()); ++i) {
        if (std::string_view(names + offset, modes[i].name_len).starts_with(randrModeNamePrefix)) {
            ours.push_back(modes[i].id);
        }
        offset += modes[i].name_len;
    }
    const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resourcesNow.get());
    for (int i = 0; i < xcb_randr_get_screen_resources_current_crtcs_length(resourcesNow.get()); ++i) {
        if (auto crtc = crtcState(crtcs[i], stamp)) {
            // A mode on show leaves the list and so survives. The mode 0 of a dark CRTC matches
            // nothing.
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
            // Several outputs may list the same mode, so the lists are all searched before the
            // first mode is destroyed below.
            if (std::find(ours.begin(), ours.end(), listed[m]) != ours.end()) {
                std::free(xcb_request_check(connection,
                                            xcb_randr_delete_output_mode_checked(connection, outputs[i], listed[m])));
            }
        }
    }
    for (auto mode : ours) {
        removeMode(0, mode, false);
    }
    return static_cast<int>(ours.size());
}

bool RandrScreen::writeRecord(const UndoRecord& record) const {
    defaults->setString(RandrVirtualDisplays::undoRecordKey, record.text());
    if (defaults->synchronize()) {
        return true;
    }
    defaults->remove(RandrVirtualDisplays::undoRecordKey);
    return false;
}

void RandrScreen::clearRecord() const {
    defaults->remove(RandrVirtualDisplays::undoRecordKey);
    defaults->synchronize();
}

void RandrScreen::recoverAfterCrash() const {
    const auto text = defaults->stringForKey(RandrVirtualDisplays::undoRecordKey);
    if (!text) {
        return;
    }
    const auto record = UndoRecord::parse(*text);
    // Names are compared in canonical form, so a record written under another spelling of this
    // display is still accepted. Text that can't be parsed is dropped like a foreign record.
    if (!record || canonicalDisplay(record->display) != canonicalDisplay(displayName)) {
        Tessalink::Log::capture().error("Dropping a desktop fit record that does not belong to display {}",
                                        displayName);
        clearRecord();
        return;
    }
    auto resourcesNow = resources();
    // The record stays in the settings here, so a later run can try again.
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
        ours = ours || (modes[i].id == record->mode && name.starts_with(randrModeNamePrefix));
    }
    if (ours) {
        // A record without the original state holds no layout to restore, so only the modes are
        // removed.
        if (record->original) {
            // Whatever the output shows now (our mode, no mode after a crash inside the switch,
            // or a mode someone set since), what it had before the fit comes back, and so do
            // the neighbours still where the fit put them, and the screen's size.
            if (auto restored = putBack({record->original, record->neighbours, record->fittedAt, record->screen});
                !restored) {
                Tessalink::Log::capture().error("Couldn't put back display {} as it was before the fit: X error {}",
                                                record->output, restored.error().code);
            }
        }
        removeUnusedModes();
        Tessalink::Log::capture().info("Removed the desktop fit an earlier run left on display {}", record->output);
    }
    // Also reached when the mode is gone or putBack failed, so a record is tried once and not
    // again at the next start.
    clearRecord();
}

}  // namespace Pelmaris
