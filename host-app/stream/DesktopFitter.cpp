#include "host-app/stream/DesktopFitter.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "Tessalink/Core/Log.hpp"

namespace Pelmaris {
namespace {

using namespace std::chrono_literals;

constexpr auto onlineCheckInterval = 100ms;
// Checks at 0, 0.1, ..., 2.9 s; the fit gives up 3.0 s after the first.
constexpr int onlineChecks = 30;
constexpr double pixelsPerInch = 264;

}  // namespace

std::string DesktopFitter::Failure::errorDescription() const {
    switch (value) {
    case Case::mirroringFailed:
        return fmt::format("Couldn't mirror the display (X error {}).", code);
    case Case::apiUnavailable:
        return "The virtual display API isn't available on this X server.";
    case Case::creationFailed:
        return "The X server refused to create the virtual display.";
    case Case::settingsRejected:
        return "The X server rejected the virtual display's resolution.";
    case Case::neverCameOnline:
        return "The virtual display never came online.";
    case Case::undoNotSaved:
        return "Couldn't save the settings that undo the fit, so the desktop was left as it was.";
    }
    return {};
}

std::string DesktopFitter::Failure::toString() const {
    switch (value) {
    case Case::mirroringFailed:
        return fmt::format("mirroringFailed({})", code);
    case Case::apiUnavailable:
        return "apiUnavailable";
    case Case::creationFailed:
        return "creationFailed";
    case Case::settingsRejected:
        return "settingsRejected";
    case Case::neverCameOnline:
        return "neverCameOnline";
    case Case::undoNotSaved:
        return "undoNotSaved";
    }
    return {};
}

std::shared_ptr<DesktopFitter> DesktopFitter::create(MainScheduler& main, std::shared_ptr<VirtualDisplays> displays,
                                                     LostHandler onLost) {
    return std::shared_ptr<DesktopFitter>(new DesktopFitter(main, std::move(displays), std::move(onLost)));
}

DesktopFitter::DesktopFitter(MainScheduler& main, std::shared_ptr<VirtualDisplays> displays,
                             LostHandler onLost)
    : main_(main), displays_(std::move(displays)), onLost_(std::move(onLost)) {}

DesktopFitter::~DesktopFitter() {
    // Nobody is left to hear of an abandoned fit; its display still goes.
    if (pending_) {
        pending_->wait.cancel();
        pending_.reset();
    }
    restore();
}

std::optional<DesktopFitter::ActiveFit> DesktopFitter::active() const {
    if (!active_) {
        return std::nullopt;
    }
    return ActiveFit{active_->geometry, active_->source, active_->display->displayID()};
}

void DesktopFitter::fit(Tessalink::DesktopGeometry geometry, std::uint32_t source, Completion done) {
    if (active_ && active_->geometry == geometry && active_->source == source) {
        done(active_->display->displayID());
        return;
    }
    // At most one fitted display at a time.
    restore();

    if (!displays_->available()) {
        done(std::unexpected(Failure::apiUnavailable()));
        return;
    }
    constexpr auto limit = std::numeric_limits<std::uint32_t>::max();
    if (geometry.pointWidth < 1 || geometry.pointHeight < 1 || geometry.pointWidth > limit / 2 ||
        geometry.pointHeight > limit / 2) {
        // Geometry made from a request always fits; anything else cannot be described.
        done(std::unexpected(Failure::creationFailed()));
        return;
    }
    const auto generation = ++generation_;
    VirtualDisplays::Descriptor descriptor;
    descriptor.name = "Pelmaris iPad";
    descriptor.maxPixelsWide = static_cast<std::uint32_t>(geometry.pixelWidth());
    descriptor.maxPixelsHigh = static_cast<std::uint32_t>(geometry.pixelHeight());
    descriptor.widthMillimetres = static_cast<double>(descriptor.maxPixelsWide) / pixelsPerInch * 25.4;
    descriptor.heightMillimetres = static_cast<double>(descriptor.maxPixelsHigh) / pixelsPerInch * 25.4;
    descriptor.vendorID = 0x4D52;
    descriptor.productID = 1;
    descriptor.serialNumber = 1;
    descriptor.terminationHandler = [weak = weak_from_this(), generation] {
        Tessalink::Log::capture().error("Virtual display terminated by the system");
        if (auto self = weak.lock()) {
            self->terminated(generation);
        }
    };

    auto display = displays_->create(descriptor, source);
    if (!display) {
        done(std::unexpected(Failure::creationFailed()));
        return;
    }
    VirtualDisplays::Settings settings;
    settings.hiDPI = 1;
    settings.modes.push_back({static_cast<std::uint32_t>(geometry.pointWidth),
                              static_cast<std::uint32_t>(geometry.pointHeight), 60.0});
    if (!display->applySettings(settings)) {
        done(std::unexpected(Failure::settingsRejected()));
        return;
    }
    pending_ = Pending{std::move(display), geometry, source, generation, std::move(done), {}};
    checkOnline(generation, 1);
}

void DesktopFitter::checkOnline(std::uint64_t generation, int check) {
    if (!pending_ || pending_->generation != generation) {
        return;
    }
    const auto online = displays_->onlineDisplayIDs();
    if (std::find(online.begin(), online.end(), pending_->display->displayID()) != online.end()) {
        finishFit();
        return;
    }
    pending_->wait = main_.postAfter(onlineCheckInterval, [weak = weak_from_this(), generation, check] {
        auto self = weak.lock();
        if (!self || !self->pending_ || self->pending_->generation != generation) {
            return;
        }
        if (check >= onlineChecks) {
            self->failPending(Failure::neverCameOnline());
            return;
        }
        self->checkOnline(generation, check + 1);
    });
}

void DesktopFitter::finishFit() {
    if (auto mirrored = displays_->mirror(pending_->source, pending_->display.get()); !mirrored) {
        const auto& error = mirrored.error();
        failPending(error.value == VirtualDisplays::MirrorError::Case::undoNotSaved ? Failure::undoNotSaved()
                                                                                   : Failure::mirroringFailed(error.code));
        return;
    }
    auto pending = std::move(*pending_);
    pending_.reset();
    const auto id = pending.display->displayID();
    active_ = Active{std::move(pending.display), pending.geometry, pending.source, pending.generation};
    Tessalink::Log::capture().info("Fitted display {} to {}x{} pt on virtual display {}", pending.source,
                                   pending.geometry.pointWidth, pending.geometry.pointHeight, id);
    pending.done(id);
}

void DesktopFitter::failPending(Failure failure) {
    auto pending = std::move(*pending_);
    pending_.reset();
    // The display goes before the owner hears of the failure: nothing is left behind.
    pending.display.reset();
    pending.done(std::unexpected(failure));
}

void DesktopFitter::restore() {
    if (pending_) {
        // A restore while a fit waits for its display (the application quitting) must not let
        // the fit finish later and leave the desktop reshaped.
        pending_->wait.cancel();
        auto pending = std::move(*pending_);
        pending_.reset();
        Tessalink::Log::capture().info("Abandoned the fit of display {} before its virtual display came online",
                                       pending.source);
        pending.display.reset();
        main_.post([done = std::move(pending.done)] { done(std::unexpected(Failure::neverCameOnline())); });
    }
    if (!active_) {
        return;
    }
    auto old = std::move(*active_);
    active_.reset();
    undo(std::move(old));
}

void DesktopFitter::undo(Active old) {
    const auto id = old.display->displayID();
    if (auto unmirrored = displays_->mirror(old.source, nullptr); !unmirrored) {
        Tessalink::Log::capture().error("Couldn't unmirror display {}: X error {}", old.source, unmirrored.error().code);
    }
    Tessalink::Log::capture().info("Restored display {}; removing virtual display {}", old.source, id);
    old.display.reset();
}

void DesktopFitter::terminated(std::uint64_t generation) {
    if (!active_ || active_->generation != generation) {
        return;
    }
    // The system took the display: forget it without unmirroring, then tell the owner.
    const auto lost = *active();
    active_.reset();
    if (onLost_) {
        onLost_(lost);
    }
}

}  // namespace Pelmaris
