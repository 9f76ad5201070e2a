// The desktop fitter's own logic over a fake display facility and the manual scheduler: what
// it asks the system for, how long it waits, what it undoes and what it reports.

#include <gtest/gtest.h>

#include <cmath>

#include "host-app/stream/DesktopFitter.hpp"
#include "tests/support/FakeVirtualDisplays.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"

using namespace std::chrono_literals;
using Pelmaris::DesktopFitter;
using Pelmaris::Testing::FakeVirtualDisplays;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::DesktopGeometry;
using Tessalink::Testing::LogCapture;

namespace {

using Result = std::expected<std::uint32_t, DesktopFitter::Failure>;

// Joins a real fitter to a fake display facility and a scheduler whose time moves when a test
// moves it. A test arranges displays_, starts a fit, lets main_ run, then reads the outcome from
// the returned slot, from the calls the fake recorded and from the log lines.
class DesktopFitterTest : public ::testing::Test {
protected:
    // Starts a fit; the result lands in the returned slot when it completes.
    std::shared_ptr<std::optional<Result>> startFit(DesktopGeometry geometry, std::uint32_t source) {
        // The callback holds its own reference to the slot, so a fit that completes late, or after
        // the test has dropped its pointer, still writes to valid memory. An empty optional means
        // the fit has not answered yet.
        auto slot = std::make_shared<std::optional<Result>>();
        fitter_->fit(geometry, source, [slot](Result result) { *slot = result; });
        return slot;
    }
    // Runs the work already due without moving time on, so it suits fits whose display is online
    // at the first check. Tests of the waiting use startFit and advance main_ themselves.
    Result fitNow(DesktopGeometry geometry, std::uint32_t source) {
        auto slot = startFit(geometry, source);
        main_.runPending();
        EXPECT_TRUE(slot->has_value());
        return slot->value_or(Result(std::unexpected(DesktopFitter::Failure::creationFailed())));
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> all;
        for (const auto& record : logs_.records()) {
            all.push_back(record.text);
        }
        return all;
    }

    // Declaration order matters: the fitter is built from main_ and displays_, and its callback
    // writes lost_, so all three are declared before it and destroyed after it.
    ManualScheduler main_;
    std::shared_ptr<FakeVirtualDisplays> displays_ = std::make_shared<FakeVirtualDisplays>();
    int lost_ = 0;
    std::shared_ptr<DesktopFitter> fitter_ = DesktopFitter::create(main_, displays_, [this](const auto&) { ++lost_; });
    LogCapture logs_;
};

}  // namespace

TEST_F(DesktopFitterTest, MakesADisplayOfTwiceThePointsAtTheTabletsDensity) {
    auto result = fitNow(DesktopGeometry(1376, 1032), 1);
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(displays_->made.size(), 1u);
    const auto& made = *displays_->made[0];
    EXPECT_EQ(*result, made.id);
    EXPECT_EQ(made.source, 1u);
    EXPECT_EQ(made.descriptor.name, "Pelmaris iPad");
    // The limit is in pixels, two per point: 2 x 1376 = 2752 and 2 x 1032 = 2064. The mode further
    // down stays in points, with hiDPI set to 1.
    EXPECT_EQ(made.descriptor.maxPixelsWide, 2752u);
    EXPECT_EQ(made.descriptor.maxPixelsHigh, 2064u);
    // The physical size follows from the pixels at 264 per inch: 2752 / 264 x 25.4 = 264.78 mm,
    // and 2064 gives 198.58 mm.
    EXPECT_NEAR(made.descriptor.widthMillimetres, 264.78, 0.005);
    EXPECT_NEAR(made.descriptor.heightMillimetres, 198.58, 0.005);
    EXPECT_EQ(made.descriptor.vendorID, 0x4D52u);
    EXPECT_EQ(made.descriptor.productID, 1u);
    EXPECT_EQ(made.descriptor.serialNumber, 1u);
    ASSERT_TRUE(made.settings.has_value());
    EXPECT_EQ(made.settings->hiDPI, 1u);
    ASSERT_EQ(made.settings->modes.size(), 1u);
    EXPECT_EQ(made.settings->modes[0].width, 1376u);
    EXPECT_EQ(made.settings->modes[0].height, 1032u);
    EXPECT_EQ(made.settings->modes[0].refreshRate, 60.0);
    // A mirror call is recorded as the source display followed by the virtual display that it is
    // to mirror.
    EXPECT_EQ(displays_->mirrorCalls, (std::vector<FakeVirtualDisplays::MirrorCall>{{1, made.id}}));

    auto active = fitter_->active();
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->geometry, DesktopGeometry(1376, 1032));
    EXPECT_EQ(active->source, 1u);
    EXPECT_EQ(active->displayID, made.id);
    EXPECT_EQ(texts(), std::vector<std::string>{"Fitted display 1 to 1376x1032 pt on virtual display 100"});
}

TEST_F(DesktopFitterTest, TheSameFitTwiceAnswersAtOnceAndLogsOnce) {
    auto first = fitNow(DesktopGeometry(1180, 820), 2);
    // Uses startFit because fitNow would run the main loop and hide an answer that came late.
    auto second = startFit(DesktopGeometry(1180, 820), 2);
    // No turn of the main loop needed: nothing is asked of the system.
    ASSERT_TRUE(second->has_value());
    EXPECT_EQ(**second, *first);
    EXPECT_EQ(displays_->made.size(), 1u);
    EXPECT_EQ(displays_->mirrorCalls.size(), 1u);
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(DesktopFitterTest, ADifferentFitRestoresTheOldOneFirst) {
    fitNow(DesktopGeometry(1180, 820), 2);
    auto second = fitNow(DesktopGeometry(1376, 1032), 2);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Fitted display 2 to 1180x820 pt on virtual display 100",
                                                 "Restored display 2; removing virtual display 100",
                                                 "Fitted display 2 to 1376x1032 pt on virtual display 101"}));
    // A target of 0 is the unmirror call. It stands between the two fits, so display 2 is released
    // from 100 before it is tied to 101.
    EXPECT_EQ(displays_->mirrorCalls,
              (std::vector<FakeVirtualDisplays::MirrorCall>{{2, 100}, {2, 0}, {2, 101}}));
    EXPECT_EQ(displays_->liveDisplays(), 1);
    // The same geometry on another source is another fit too.
    fitNow(DesktopGeometry(1376, 1032), 1);
    EXPECT_EQ(displays_->made.size(), 3u);
    EXPECT_EQ(displays_->liveDisplays(), 1);
}

TEST_F(DesktopFitterTest, WaitsUpToThreeSecondsForTheDisplayToComeOnline) {
    // The fake reports the display online at the 30th check. With the first check at 0 ms and 100
    // ms between checks, that one falls at 2900 ms, hence no answer at 2899 ms.
    displays_->onlineAtCheck = 30;
    auto late = startFit(DesktopGeometry(1024, 768), 1);
    main_.advanceBy(2899ms);
    EXPECT_FALSE(late->has_value());
    main_.advanceBy(1ms);
    ASSERT_TRUE(late->has_value());
    EXPECT_TRUE(late->value().has_value());
    EXPECT_EQ(displays_->onlineChecks, 30);
    // Without this the next fit, with the same geometry and source, would be answered at once from
    // the one in force and never wait.
    fitter_->restore();

    // With no check number set the display stays offline. The count starts again from zero so that
    // the 30 below belongs to this fit alone.
    displays_->onlineAtCheck.reset();
    displays_->onlineChecks = 0;
    auto never = startFit(DesktopGeometry(1024, 768), 1);
    main_.advanceBy(2999ms);
    EXPECT_FALSE(never->has_value());
    // The 30th check at 2900 ms fails too, and the fit gives up one interval later, at 3000 ms,
    // without a 31st check.
    main_.advanceBy(1ms);
    ASSERT_TRUE(never->has_value());
    ASSERT_FALSE(never->value().has_value());
    EXPECT_EQ(never->value().error().errorDescription(), "The virtual display never came online.");
    EXPECT_EQ(displays_->onlineChecks, 30);
    EXPECT_EQ(displays_->liveDisplays(), 0);
    EXPECT_FALSE(fitter_->active().has_value());
}

TEST_F(DesktopFitterTest, EachFailureHasItsTextAndLeavesNothingBehind) {
    struct Case {
        std::function<void(FakeVirtualDisplays&)> arrange;
        DesktopFitter::Failure failure;
        std::string text;
    };
    const std::vector<Case> cases = {
        {[](auto& d) { d.isAvailable = false; }, DesktopFitter::Failure::apiUnavailable(),
         "The virtual display API isn't available on this X server."},
        {[](auto& d) { d.refuseCreation = true; }, DesktopFitter::Failure::creationFailed(),
         "The X server refused to create the virtual display."},
        {[](auto& d) { d.rejectSettings = true; }, DesktopFitter::Failure::settingsRejected(),
         "The X server rejected the virtual display's resolution."},
        {[](auto& d) { d.mirrorError = -1; }, DesktopFitter::Failure::mirroringFailed(-1),
         "Couldn't mirror the display (X error -1)."},
    };
    for (const auto& c : cases) {
        // Each failure follows a fit in force, which it must undo as well.
        displays_ = std::make_shared<FakeVirtualDisplays>();
        fitter_ = DesktopFitter::create(main_, displays_, [this](const auto&) { ++lost_; });
        ASSERT_TRUE(fitNow(DesktopGeometry(800, 600), 1).has_value());
        // The fault is set after the first fit has succeeded, so it strikes the second one alone.
        c.arrange(*displays_);
        auto result = fitNow(DesktopGeometry(1024, 768), 1);
        ASSERT_FALSE(result.has_value()) << c.text;
        EXPECT_EQ(result.error(), c.failure);
        EXPECT_EQ(result.error().localizedDescription(), c.text);
        EXPECT_EQ(displays_->liveDisplays(), 0) << c.text;
        EXPECT_FALSE(fitter_->active().has_value());
        // Entry 0 is the first fit's mirror call and entry 1 must be its undoing. This holds even
        // when the API is unavailable, so the old fit is undone whatever becomes of the new one.
        EXPECT_EQ(displays_->mirrorCalls.at(1), (FakeVirtualDisplays::MirrorCall{1, 0})) << c.text;
    }
}

TEST_F(DesktopFitterTest, RestoreWhileIdleDoesNothingAndAFailedUnmirrorIsOnlyLogged) {
    fitter_->restore();
    EXPECT_TRUE(displays_->mirrorCalls.empty());
    EXPECT_TRUE(texts().empty());

    fitNow(DesktopGeometry(1024, 768), 5);
    // The unmirror error doesn't stop the restore: the virtual display is still removed and the
    // fit forgotten, with the error logged before the usual line.
    displays_->unmirrorError = 1001;
    fitter_->restore();
    EXPECT_EQ(displays_->liveDisplays(), 0);
    EXPECT_FALSE(fitter_->active().has_value());
    EXPECT_EQ(texts(), (std::vector<std::string>{"Fitted display 5 to 1024x768 pt on virtual display 100",
                                                 "Couldn't unmirror display 5: X error 1001",
                                                 "Restored display 5; removing virtual display 100"}));
}

TEST_F(DesktopFitterTest, ADisplayTheSystemRemovesIsForgottenWithoutUnmirroring) {
    fitNow(DesktopGeometry(1024, 768), 1);
    displays_->terminateNewest();
    EXPECT_EQ(lost_, 1);
    EXPECT_FALSE(fitter_->active().has_value());
    EXPECT_EQ(displays_->liveDisplays(), 0);
    // The one call is the fit's own mirroring; no call with target 0 follows, as the virtual
    // display is already gone.
    EXPECT_EQ(displays_->mirrorCalls.size(), 1u);

    // Once idle, a late termination is logged and nothing more.
    logs_.clear();
    displays_->terminateNewest();
    EXPECT_EQ(lost_, 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"Virtual display terminated by the system"});
}

TEST_F(DesktopFitterTest, ARestoreWhileAFitWaitsAbandonsTheFit) {
    // The fifth check would come at 400 ms, so at 200 ms the virtual display exists but is not yet
    // mirrored.
    displays_->onlineAtCheck = 5;
    auto pending = startFit(DesktopGeometry(1024, 768), 1);
    main_.advanceBy(200ms);
    ASSERT_EQ(displays_->liveDisplays(), 1);
    fitter_->restore();
    EXPECT_EQ(displays_->liveDisplays(), 0);
    // Goes well past the three-second limit, so a check or timeout left over from the abandoned
    // fit would show itself. The caller still gets an answer, the same failure as for a display
    // that stays offline.
    main_.advanceBy(5s);
    ASSERT_TRUE(pending->has_value());
    EXPECT_EQ(pending->value().error(), DesktopFitter::Failure::neverCameOnline());
    EXPECT_FALSE(fitter_->active().has_value());
    EXPECT_TRUE(displays_->mirrorCalls.empty());
}

TEST_F(DesktopFitterTest, AFitterThatGoesAwayUndoesItsFit) {
    fitNow(DesktopGeometry(1024, 768), 1);
    // The main loop isn't run after this, so the unmirroring and removal have to happen while the
    // fitter is being destroyed.
    fitter_.reset();
    EXPECT_EQ(displays_->liveDisplays(), 0);
    EXPECT_EQ(displays_->mirrorCalls.back(), (FakeVirtualDisplays::MirrorCall{1, 0}));
}
