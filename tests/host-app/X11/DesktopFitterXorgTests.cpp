// The desktop fitter on a real X server that can change its size (Xorg with the dummy driver).
// What the server ends up with is read back with the test's own RandR queries, never through
// the code under test: the screen takes the tablet's shape, restore brings back the exact mode
// and size, and no added mode outlives a test, also after a loss or a crash.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tessalink/Core/Constants.hpp"
#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/X11/RandrUndoRecord.hpp"
#include "host-app/X11/RandrVirtualDisplays.hpp"
#include "host-app/stream/DesktopFitter.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ManualScheduler.hpp"
#include "tests/support/TempFolder.hpp"
#include "tests/support/XServer.hpp"

using namespace std::chrono_literals;
using Pelmaris::DesktopFitter;
using Pelmaris::RandrVirtualDisplays;
using Pelmaris::UndoRecord;
using Pelmaris::Testing::ManualScheduler;
using Tessalink::DesktopFit;
using Tessalink::DesktopGeometry;
using Tessalink::DesktopSize;
using Tessalink::SerialQueue;
using Tessalink::UserDefaults;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::TempFolder;
using Tessalink::Testing::XServer;

namespace {

template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* pointer) : p(pointer) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The server's state as any client would read it.
struct XState {
    std::uint32_t output = 0;
    std::uint32_t crtcMode = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t rotation = 0;
    std::uint16_t crtcWidth = 0;
    std::uint16_t crtcHeight = 0;
    std::uint16_t screenWidth = 0;
    std::uint16_t screenHeight = 0;
    std::uint32_t mmWidth = 0;
    std::uint32_t mmHeight = 0;
    /// Every output's mode list, in output order.
    std::vector<std::vector<std::uint32_t>> outputModes;
    /// Modes anywhere on the server whose name is one of ours.
    std::vector<std::string> ourModes;
    bool operator==(const XState&) const = default;
};

std::string describe(const XState& s) {
    std::string modes;
    for (std::size_t i = 0; i < s.outputModes.size(); ++i) {
        if (!s.outputModes[i].empty()) {
            modes += " [output " + std::to_string(i) + ": " + std::to_string(s.outputModes[i].size()) + " modes]";
        }
    }
    for (const auto& name : s.ourModes) {
        modes += " " + name;
    }
    return "crtc mode " + std::to_string(s.crtcMode) + " " + std::to_string(s.crtcWidth) + "x" +
           std::to_string(s.crtcHeight) + "+" + std::to_string(s.x) + "+" + std::to_string(s.y) + ", screen " +
           std::to_string(s.screenWidth) + "x" + std::to_string(s.screenHeight) + " (" + std::to_string(s.mmWidth) +
           "x" + std::to_string(s.mmHeight) + " mm), our modes:" + modes;
}

XState readState(const std::string& display, const std::string& outputName = "DUMMY0") {
    XState state;
    int number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &number);
    EXPECT_EQ(xcb_connection_has_error(c), 0);
    const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    state.screenWidth = screen->width_in_pixels;
    state.screenHeight = screen->height_in_pixels;
    state.mmWidth = screen->width_in_millimeters;
    state.mmHeight = screen->height_in_millimeters;
    Freed version(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
    Freed resources(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    const auto* modes = xcb_randr_get_screen_resources_current_modes(resources.p);
    const auto* names = reinterpret_cast<const char*>(xcb_randr_get_screen_resources_current_names(resources.p));
    std::size_t offset = 0;
    for (int i = 0; i < xcb_randr_get_screen_resources_current_modes_length(resources.p); ++i) {
        std::string name(names + offset, modes[i].name_len);
        offset += modes[i].name_len;
        if (name.starts_with("Pelmaris")) {
            state.ourModes.push_back(name);
        }
    }
    const auto* outputs = xcb_randr_get_screen_resources_current_outputs(resources.p);
    for (int i = 0; i < xcb_randr_get_screen_resources_current_outputs_length(resources.p); ++i) {
        Freed info(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        const auto* list = xcb_randr_get_output_info_modes(info.p);
        state.outputModes.emplace_back(list, list + xcb_randr_get_output_info_modes_length(info.p));
        const std::string name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.p)),
                               xcb_randr_get_output_info_name_length(info.p));
        if (name != outputName) {
            continue;
        }
        state.output = outputs[i];
        if (info->crtc != 0) {
            Freed crtc(xcb_randr_get_crtc_info_reply(
                c, xcb_randr_get_crtc_info(c, info->crtc, resources->config_timestamp), nullptr));
            state.crtcMode = crtc->mode;
            state.x = crtc->x;
            state.y = crtc->y;
            state.rotation = crtc->rotation;
            state.crtcWidth = crtc->width;
            state.crtcHeight = crtc->height;
        }
    }
    xcb_disconnect(c);
    return state;
}

using Result = std::expected<std::uint32_t, DesktopFitter::Failure>;

// A record as earlier versions wrote it: one line of "key=value" words, the moved neighbours as
// "moved=crtc/mode/x/y/rotation/outputs;...".
std::string olderForm(const UndoRecord& record) {
    auto list = [](const std::vector<std::uint32_t>& outputs) {
        std::string text;
        for (auto output : outputs) {
            text += (text.empty() ? "" : ",") + std::to_string(output);
        }
        return text;
    };
    std::string line = "display=" + record.display + " output=" + std::to_string(record.output) +
                       " mode=" + std::to_string(record.mode);
    if (const auto& o = record.original) {
        line += " crtc=" + std::to_string(o->crtc) + " crtcMode=" + std::to_string(o->mode) + " x=" +
                std::to_string(o->x) + " y=" + std::to_string(o->y) + " rotation=" + std::to_string(o->rotation) +
                " outputs=" + list(o->outputs) + " width=" + std::to_string(record.screen.width) + " height=" +
                std::to_string(record.screen.height) + " mmWidth=" + std::to_string(record.screen.mmWidth) +
                " mmHeight=" + std::to_string(record.screen.mmHeight);
        std::string moved;
        for (const auto& n : record.neighbours) {
            moved += (moved.empty() ? "" : ";") + std::to_string(n.crtc) + "/" + std::to_string(n.mode) + "/" +
                     std::to_string(n.x) + "/" + std::to_string(n.y) + "/" + std::to_string(n.rotation) + "/" +
                     list(n.outputs);
        }
        if (!moved.empty()) {
            line += " moved=" + moved;
        }
    }
    return line;
}

class DesktopFitterXorg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        auto started = XServer::start({.kind = XServer::Kind::xorgDummy});
        ASSERT_TRUE(started.has_value()) << started.error();
        server_ = std::move(*started);
    }
    static void TearDownTestSuite() { server_.reset(); }

    void SetUp() override {
        ASSERT_NE(server_, nullptr);
        before_ = readState(display());
        ASSERT_NE(before_.output, 0u);
        ASSERT_EQ(before_.screenWidth, 1920);
        openFitter();
    }

    void TearDown() override {
        fitter_.reset();
        displays_.reset();
        main_.runPending();
        const auto after = readState(display());
        EXPECT_TRUE(after.ourModes.empty()) << describe(after);
        EXPECT_EQ(after, before_) << "before: " << describe(before_) << "\nafter: " << describe(after);
    }

    static std::string display() { return server_->display(); }

    void openFitter() { openFitterOn(display()); }

    // Opens the fitter on the server named `name` (":N", ":N.0", "unix:N.0", all the same one).
    void openFitterOn(const std::string& name) {
        defaults_ = UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder_.path(), storage_);
        auto opened = RandrVirtualDisplays::open(name, main_, defaults_);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        displays_ = *opened;
        fitter_ = DesktopFitter::create(main_, displays_, [this](const auto&) { ++lost_; });
    }

    // On X the fitted display is online at once, so a fit completes within the call; the work
    // the display watcher posts meanwhile is left for `runWatcher`.
    Result fit(DesktopGeometry geometry, std::uint32_t source) {
        std::optional<Result> result;
        fitter_->fit(geometry, source, [&](Result r) { result = r; });
        EXPECT_TRUE(result.has_value());
        return result.value_or(Result(std::unexpected(DesktopFitter::Failure::creationFailed())));
    }

    // A first run, on the server named `name`, fits `source` (DUMMY0 when 0), does what
    // `duringSession` does while fitted, and dies without running a single destructor, as a
    // crash or `kill -9` would leave it.
    using SessionStep = std::function<bool(ManualScheduler&, DesktopFitter&)>;
    ::testing::AssertionResult fitAndCrash(const std::string& name, std::uint32_t source = 0,
                                           const SessionStep& duringSession = {}) {
        fitter_.reset();
        displays_.reset();
        defaults_.reset();
        if (source == 0) {
            source = before_.output;
        }
        const pid_t child = ::fork();
        if (child < 0) {
            return ::testing::AssertionFailure() << "fork failed";
        }
        if (child == 0) {
            ManualScheduler main;
            auto storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
            auto defaults = UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder_.path(), storage);
            auto displays = RandrVirtualDisplays::open(name, main, defaults);
            if (!displays) {
                ::_exit(3);
            }
            auto fitter = DesktopFitter::create(main, *displays, [](const auto&) {});
            bool fitted = false;
            fitter->fit(DesktopGeometry(1376, 1032), source, [&](Result r) { fitted = r.has_value(); });
            main.advanceBy(3s);
            if (!fitted) {
                ::_exit(4);
            }
            if (duringSession && !duringSession(main, *fitter)) {
                ::_exit(5);
            }
            ::raise(SIGKILL);
        }
        int status = 0;
        if (::waitpid(child, &status, 0) != child || !WIFSIGNALED(status)) {
            return ::testing::AssertionFailure() << "the first run ended with " << WEXITSTATUS(status);
        }
        return ::testing::AssertionSuccess();
    }

    // Writes the record a crashed run left again in the form earlier versions wrote, as a host
    // updated after the crash finds it.
    ::testing::AssertionResult rewriteRecordInTheOlderForm() {
        auto defaults = UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder_.path(), storage_);
        const auto text = defaults->stringForKey(RandrVirtualDisplays::undoRecordKey);
        const auto record = text ? UndoRecord::parse(*text) : std::nullopt;
        if (!record || text->front() != '{') {
            return ::testing::AssertionFailure() << "no JSON record left: " << text.value_or("none");
        }
        defaults->setString(RandrVirtualDisplays::undoRecordKey, olderForm(*record));
        // The older form never said where the fit put the neighbours.
        auto older = *record;
        older.fittedAt.clear();
        if (!defaults->synchronize() || UndoRecord::parse(olderForm(*record)) != older) {
            return ::testing::AssertionFailure() << "the older form was not written";
        }
        return ::testing::AssertionSuccess();
    }

    // Gives the dummy's second output a mode right of the first: 1280x720 at +1920+0.
    static void addNeighbour() {
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--addmode", "DUMMY1", "1280x720"}));
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(
            display(), {"xrandr", "--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"}));
    }
    void removeNeighbour() const {
        const auto mm = std::to_string(before_.mmWidth) + "x" + std::to_string(before_.mmHeight);
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(
            display(), {"xrandr", "--output", "DUMMY1", "--off", "--fb", "1920x1080", "--fbmm", mm}));
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--delmode", "DUMMY1", "1280x720"}));
    }

    // Runs the checks the display watcher posts for the changes made so far.
    void runWatcher() {
        ASSERT_TRUE(main_.waitForPosted(10s)) << "no RandR event reached the main thread";
        main_.runPending();
    }

    static inline std::unique_ptr<XServer> server_;
    XState before_;
    TempFolder folder_;
    std::shared_ptr<SerialQueue> storage_ = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
    std::shared_ptr<UserDefaults> defaults_;
    ManualScheduler main_;
    std::shared_ptr<RandrVirtualDisplays> displays_;
    std::shared_ptr<DesktopFitter> fitter_;
    int lost_ = 0;
};

}  // namespace

TEST_F(DesktopFitterXorg, TheScreenTakesTheTabletsShapeAndRestoreBringsBackTheExactOriginal) {
    LogCapture logs;
    auto result = fit(DesktopGeometry(1376, 1032), before_.output);
    ASSERT_TRUE(result.has_value()) << result.error().errorDescription();
    EXPECT_EQ(*result, before_.output);

    const auto fitted = readState(display());
    // The output shows a mode of twice the points, and the screen is exactly that size.
    EXPECT_EQ(fitted.crtcWidth, 2752);
    EXPECT_EQ(fitted.crtcHeight, 2064);
    EXPECT_EQ(fitted.screenWidth, 2752);
    EXPECT_EQ(fitted.screenHeight, 2064);
    EXPECT_EQ(fitted.mmWidth, 265u);
    EXPECT_EQ(fitted.mmHeight, 199u);
    EXPECT_EQ(fitted.ourModes, std::vector<std::string>{"Pelmaris iPad 2752x2064"});
    EXPECT_TRUE(logs.contains("Fitted display " + std::to_string(before_.output) + " to 1376x1032 pt on virtual display " +
                              std::to_string(before_.output)));
    // The settings hold what to undo should the host die now.
    ASSERT_TRUE(defaults_->stringForKey(RandrVirtualDisplays::undoRecordKey).has_value());

    // Our own changes raised RandR events; they are not a loss.
    runWatcher();
    EXPECT_EQ(lost_, 0);
    ASSERT_TRUE(fitter_->active().has_value());

    fitter_->restore();
    EXPECT_EQ(readState(display()), before_);
    EXPECT_FALSE(defaults_->stringForKey(RandrVirtualDisplays::undoRecordKey).has_value());
    runWatcher();
    EXPECT_EQ(lost_, 0);
}

TEST_F(DesktopFitterXorg, ANewShapeReplacesTheOldModeWithoutLeavingIt) {
    ASSERT_TRUE(fit(DesktopGeometry(1180, 820), before_.output).has_value());
    ASSERT_TRUE(fit(DesktopGeometry(1024, 768), before_.output).has_value());
    const auto fitted = readState(display());
    EXPECT_EQ(fitted.ourModes, std::vector<std::string>{"Pelmaris iPad 2048x1536"});
    EXPECT_EQ(fitted.screenWidth, 2048);
    EXPECT_EQ(fitted.screenHeight, 1536);
    fitter_->restore();
}

TEST_F(DesktopFitterXorg, RequestsAtTheEdgesEndFittedOrWithAClearFailureAndTheDesktopAsItWas) {
    struct Case {
        const char* name;
        DesktopGeometry geometry;
        std::optional<std::string> failure;
        std::uint16_t width = 0;
        std::uint16_t height = 0;
    };
    const std::vector<Case> cases = {
        // The smallest fit a client may ask for: a 64x64 mode, the smallest screen X allows.
        {"64x64", DesktopGeometry(DesktopFit{64, 64, DesktopSize::standard}), std::nullopt, 64, 64},
        // Larger than the dummy's frame buffer: the server refuses the screen size.
        {"6000x4000", DesktopGeometry(DesktopFit{6000, 4000, DesktopSize::standard}),
         "Couldn't mirror the display (X error 8)."},
        // Larger than a mode line can describe at 60 Hz.
        {"16384x16384", DesktopGeometry(DesktopFit{16384, 16384, DesktopSize::standard}),
         "The X server rejected the virtual display's resolution."},
        {"16384x16384 more space", DesktopGeometry(DesktopFit{16384, 16384, DesktopSize::moreSpace}),
         "The X server rejected the virtual display's resolution."},
    };
    for (const auto& c : cases) {
        auto result = fit(c.geometry, before_.output);
        if (c.failure) {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error().errorDescription(), *c.failure) << c.name;
        } else {
            ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().errorDescription();
            const auto fitted = readState(display());
            EXPECT_EQ(fitted.crtcWidth, c.width) << c.name;
            EXPECT_EQ(fitted.crtcHeight, c.height) << c.name;
            EXPECT_EQ(fitted.screenWidth, c.width) << c.name;
            fitter_->restore();
        }
        EXPECT_FALSE(fitter_->active().has_value());
        EXPECT_EQ(readState(display()), before_) << c.name << ": " << describe(readState(display()));
    }
}

TEST_F(DesktopFitterXorg, ADisplayThatDoesNotExistCannotBeFitted) {
    auto result = fit(DesktopGeometry(1024, 768), 0x7fff0001);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().errorDescription(), "The X server refused to create the virtual display.");
}

TEST_F(DesktopFitterXorg, AnotherClientChangingTheOutputIsALossAndWhatIsStillOursIsUndone) {
    // Another client switches the output back but leaves the screen at our size: the loss is
    // seen, and the mode and the screen size we made are undone.
    ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), before_.output).has_value());
    auto changed = Tessalink::Testing::runOnDisplay(
        display(), {"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--fb", "2752x2064"});
    ASSERT_TRUE(changed.has_value()) << changed.error();
    runWatcher();
    EXPECT_EQ(lost_, 1);
    EXPECT_FALSE(fitter_->active().has_value());
    EXPECT_EQ(readState(display()), before_) << describe(readState(display()));
}

TEST_F(DesktopFitterXorg, ADisplayTurnedOffWhileFittedIsALossAndOurModeGoes) {
    int screenChanges = 0;
    displays_->setScreenChangeHandler([&] { ++screenChanges; });
    ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), before_.output).has_value());
    auto changed = Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--output", "DUMMY0", "--off"});
    ASSERT_TRUE(changed.has_value()) << changed.error();
    runWatcher();
    EXPECT_EQ(lost_, 1);
    EXPECT_GE(screenChanges, 1);
    EXPECT_FALSE(fitter_->active().has_value());
    const auto after = readState(display());
    EXPECT_TRUE(after.ourModes.empty()) << describe(after);
    EXPECT_EQ(after.outputModes, before_.outputModes);
    // The output stays as the other client left it: off.
    EXPECT_EQ(after.crtcMode, 0u);
    auto back = Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--output", "DUMMY0", "--mode", "1920x1080",
                                                             "--pos", "0x0", "--fb", "1920x1080", "--fbmm", "508x285"});
    ASSERT_TRUE(back.has_value()) << back.error();
}

TEST_F(DesktopFitterXorg, ARestoreInTheSameTurnAndTheEndOfTheProcessEachUndoEverything) {
    std::optional<Result> pending;
    fitter_->fit(DesktopGeometry(1376, 1032), before_.output, [&](Result r) { pending = r; });
    // On X the display is online at once, so the fit is complete; a restore in the same turn
    // and the fitter's end (the host quitting) must each leave nothing.
    ASSERT_TRUE(pending.has_value());
    fitter_->restore();
    EXPECT_EQ(readState(display()), before_);

    ASSERT_TRUE(fit(DesktopGeometry(1024, 768), before_.output).has_value());
    fitter_.reset();
    EXPECT_EQ(readState(display()), before_);
}

TEST_F(DesktopFitterXorg, WhatACrashLeftBehindIsUndoneAtTheNextStart) {
    ASSERT_TRUE(fitAndCrash(display()));
    const auto leftBehind = readState(display());
    ASSERT_EQ(leftBehind.ourModes, std::vector<std::string>{"Pelmaris iPad 2752x2064"});
    ASSERT_EQ(leftBehind.screenWidth, 2752);

    LogCapture logs;
    openFitter();
    EXPECT_EQ(readState(display()), before_);
    EXPECT_TRUE(logs.containsFragment("Removed the desktop fit an earlier run left"));
    EXPECT_FALSE(defaults_->stringForKey(RandrVirtualDisplays::undoRecordKey).has_value());
}

// The next start finds the record whatever name the X server goes by, and puts back the mode the
// output had before the fit whatever the crash, or another client since, left on it.
TEST_F(DesktopFitterXorg, CrashRecoveryPutsBackTheOriginalWhateverWasLeftAndWhateverTheServerIsCalled) {
    const std::string number = display().substr(1);
    struct Case {
        const char* name;
        std::string fittedOn;
        std::string recoveredOn;
        std::vector<std::string> since;
        // The record in the form earlier versions wrote.
        bool olderRecord = false;
    };
    const std::vector<Case> cases = {
        {"the host's mode, the screen named", display(), display() + ".0", {}},
        {"the host's mode, the socket named", display() + ".0", "unix:" + number + ".0", {}},
        // A crash inside the switch, after the output went dark.
        {"no mode", display(), display(), {"xrandr", "--output", "DUMMY0", "--off"}},
        {"another mode", display(), display(), {"xrandr", "--output", "DUMMY0", "--mode", "1280x720"}},
        {"the host's mode, recorded by an earlier version", display(), display(), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fitAndCrash(c.fittedOn));
        if (c.olderRecord) {
            ASSERT_TRUE(rewriteRecordInTheOlderForm());
        }
        if (!c.since.empty()) {
            ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), c.since));
        }
        ASSERT_FALSE(readState(display()) == before_);
        LogCapture logs;
        openFitterOn(c.recoveredOn);
        const auto after = readState(display());
        EXPECT_EQ(after, before_) << describe(after);
        EXPECT_FALSE(logs.containsFragment("does not belong"));
        EXPECT_FALSE(defaults_->stringForKey(RandrVirtualDisplays::undoRecordKey).has_value());
    }
}

// Fitting one output of two keeps the desktop's layout: the neighbour to its right moves by as
// much as the fitted output grew, and comes back to exactly its place at the restore, and at the
// next start after a crash.
TEST_F(DesktopFitterXorg, TheNeighbourOfAFittedOutputMovesAsideAndBackExactly) {
    addNeighbour();
    const auto main = readState(display());
    const auto side = readState(display(), "DUMMY1");
    ASSERT_EQ(side.x, 1920);
    ASSERT_EQ(main.screenWidth, 3200);
    struct Case {
        const char* name;
        bool crash;
        // The record in the form earlier versions wrote.
        bool olderRecord;
    };
    const Case cases[] = {
        {"restored", false, false},
        {"after a crash", true, false},
        {"after a crash, recorded by an earlier version", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool crash = c.crash;
        if (crash) {
            ASSERT_TRUE(fitAndCrash(display()));
            if (c.olderRecord) {
                ASSERT_TRUE(rewriteRecordInTheOlderForm());
            }
        } else {
            ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), main.output).has_value());
        }
        const auto fitted = readState(display());
        const auto moved = readState(display(), "DUMMY1");
        EXPECT_EQ(fitted.crtcWidth, 2752);
        EXPECT_EQ(moved.x, 2752) << "the neighbour overlaps the fitted output";
        EXPECT_EQ(moved.y, 0);
        EXPECT_EQ(moved.crtcMode, side.crtcMode);
        EXPECT_EQ(fitted.screenWidth, 2752 + 1280);
        EXPECT_EQ(fitted.screenHeight, 2064);
        if (crash) {
            openFitter();
        } else {
            fitter_->restore();
        }
        EXPECT_EQ(readState(display()), main) << describe(readState(display()));
        EXPECT_EQ(readState(display(), "DUMMY1"), side) << describe(readState(display(), "DUMMY1"));
    }
    removeNeighbour();
}

// A fit whose undo record cannot reach the disk would leave nothing to repair a crash with: it
// does not start.
TEST_F(DesktopFitterXorg, AFitWhoseUndoRecordCannotBeSavedChangesNothing) {
    fitter_.reset();
    displays_.reset();
    // A settings folder that is a file: nothing can be written there, not even by root.
    const auto blocked = folder_.path() / "blocked";
    {
        std::ofstream file(blocked);
        file << "not a folder";
    }
    defaults_ = UserDefaults::open(std::string(Tessalink::applicationIdentifier), blocked, storage_);
    auto opened = RandrVirtualDisplays::open(display(), main_, defaults_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    displays_ = *opened;
    fitter_ = DesktopFitter::create(main_, displays_, [this](const auto&) { ++lost_; });

    auto result = fit(DesktopGeometry(1376, 1032), before_.output);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().errorDescription(),
              "Couldn't save the settings that undo the fit, so the desktop was left as it was.");
    EXPECT_FALSE(fitter_->active().has_value());
    const auto after = readState(display());
    EXPECT_EQ(after, before_) << describe(after);
    EXPECT_FALSE(defaults_->stringForKey(RandrVirtualDisplays::undoRecordKey).has_value())
        << "a record that never reached the disk stays in memory, for a later write to save";
}

// Every client hears of keymap changes; they are not display changes. The screens waking (the
// screen saver, which DPMS drives too, turning off) is told apart.
TEST_F(DesktopFitterXorg, OnlyTheScreensOwnNoticesCountAndAWakeIsTold) {
    int changes = 0;
    int wakes = 0;
    displays_->setScreenChangeHandler([&] { ++changes; });
    displays_->setScreensWakeHandler([&] { ++wakes; });
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xmodmap", "-e", "keycode 250 = F20"}));
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xset", "s", "activate"}));
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xset", "s", "reset"}));
    // The watcher reads events in order: once the wake is told, the keymap change was read.
    while (wakes == 0) {
        runWatcher();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(changes, 0) << "a keymap change was taken for a display change";
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xmodmap", "-e", "keycode 250 ="}));
}

// Resetting a screen saver that is off (as the host does at each session start, and as `xset s
// reset` does) is told as the saver going off all the same: the screens were awake, so that is
// no wake. A saver that was on and turns off is one.
TEST_F(DesktopFitterXorg, AResetOfASaverThatIsOffIsNoWake) {
    int changes = 0;
    int wakes = 0;
    displays_->setScreenChangeHandler([&] { ++changes; });
    displays_->setScreensWakeHandler([&] { ++wakes; });
    for (int reset = 0; reset < 3; ++reset) {
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xset", "s", "reset"}));
    }
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xset", "s", "activate"}));
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xset", "s", "reset"}));
    // The watcher reads events in order: once this display change is told, every notice of the
    // saver before it was read.
    addNeighbour();
    ASSERT_FALSE(HasFatalFailure());
    while (changes == 0) {
        runWatcher();
        ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_EQ(wakes, 1);
    removeNeighbour();
}

// ------------------------------------------------------------------ three monitors side by side

namespace {

// DUMMY0 1920x1080 at x 0, DUMMY1 1280x720 at x 1920, DUMMY2 1024x768 at x 3200.
const std::vector<std::string> threeOutputNames = {"DUMMY0", "DUMMY1", "DUMMY2"};

// What the outputs of the three show, and the screen, as any client reads them.
std::vector<XState> readOutputs(const std::string& display) {
    std::vector<XState> states;
    for (const auto& name : threeOutputNames) {
        states.push_back(readState(display, name));
    }
    return states;
}

std::string describe(const std::vector<XState>& states) {
    std::string text;
    for (std::size_t i = 0; i < states.size(); ++i) {
        text += "\n" + threeOutputNames[i] + ": " + describe(states[i]);
    }
    return text;
}

// What one output shows, wherever the screen is.
struct Place {
    std::uint32_t mode = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    std::uint16_t rotation = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    bool operator==(const Place&) const = default;
};

Place placeOf(const XState& state) {
    return {state.crtcMode, state.x, state.y, state.rotation, state.crtcWidth, state.crtcHeight};
}

std::string describe(const Place& place) {
    return "mode " + std::to_string(place.mode) + " " + std::to_string(place.width) + "x" +
           std::to_string(place.height) + "+" + std::to_string(place.x) + "+" + std::to_string(place.y);
}

enum class Ending { sessionEnd, quit, nextStart };

const char* nameOf(Ending ending) {
    switch (ending) {
    case Ending::sessionEnd:
        return "the session ends";
    case Ending::quit:
        return "the host quits";
    case Ending::nextStart:
        return "kill -9, then the next start";
    }
    return "";
}

}  // namespace

class DesktopFitterThreeOutputs : public DesktopFitterXorg {
protected:
    void SetUp() override {
        DesktopFitterXorg::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        for (const auto& [output, mode] : std::vector<std::pair<std::string, std::string>>{
                 {"DUMMY1", "1280x720"}, {"DUMMY2", "1024x768"}, {"DUMMY2", "800x600"}}) {
            ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--addmode", output, mode}));
        }
        setThreeOutputs();
        ASSERT_FALSE(HasFatalFailure());
        layout_ = readOutputs(display());
        ASSERT_EQ(layout_[2].x, 3200);
        ASSERT_EQ(layout_[0].screenWidth, 4224);
    }

    void TearDown() override {
        fitter_.reset();
        displays_.reset();
        main_.runPending();
        const auto mm = std::to_string(before_.mmWidth) + "x" + std::to_string(before_.mmHeight);
        EXPECT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--output", "DUMMY1", "--off", "--output",
                                                                 "DUMMY2", "--off", "--output", "DUMMY0", "--mode",
                                                                 "1920x1080", "--pos", "0x0", "--fb", "1920x1080",
                                                                 "--fbmm", mm}));
        for (const auto& [output, mode] : std::vector<std::pair<std::string, std::string>>{
                 {"DUMMY1", "1280x720"}, {"DUMMY2", "1024x768"}, {"DUMMY2", "800x600"}}) {
            EXPECT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--delmode", output, mode}));
        }
        DesktopFitterXorg::TearDown();
    }

    // The three side by side, the screen just holding them at DUMMY0's own density.
    void setThreeOutputs() const {
        const auto mmWidth = std::lround(4224.0 * before_.mmWidth / before_.screenWidth);
        ASSERT_TRUE(Tessalink::Testing::runOnDisplay(
            display(), {"xrandr", "--output", "DUMMY0", "--mode", "1920x1080", "--pos", "0x0", "--output", "DUMMY1",
                        "--mode", "1280x720", "--pos", "1920x0", "--output", "DUMMY2", "--mode", "1024x768", "--pos",
                        "3200x0", "--fb", "4224x1080", "--fbmm",
                        std::to_string(mmWidth) + "x" + std::to_string(before_.mmHeight)}));
    }

    // The user's xrandr step, with the watcher's checks run as the host would run them.
    void userDoes(const std::vector<std::string>& arguments) {
        auto argv = arguments;
        argv.insert(argv.begin(), "xrandr");
        auto done = Tessalink::Testing::runOnDisplay(display(), argv);
        ASSERT_TRUE(done.has_value()) << done.error();
    }

    // The screen holds just what is lit, at the screen's own density (as xdpyinfo reads it).
    void expectScreenHoldsWhatIsLit(const std::vector<XState>& states) const {
        int width = 0;
        int height = 0;
        for (const auto& state : states) {
            if (state.crtcMode != 0) {
                width = std::max(width, state.x + state.crtcWidth);
                height = std::max(height, state.y + state.crtcHeight);
            }
        }
        const auto& own = layout_[0];
        EXPECT_EQ(states[0].screenWidth, width) << describe(states);
        EXPECT_EQ(states[0].screenHeight, height) << describe(states);
        EXPECT_EQ(states[0].mmWidth, std::lround(static_cast<double>(width) * own.mmWidth / own.screenWidth))
            << describe(states);
        EXPECT_EQ(states[0].mmHeight, std::lround(static_cast<double>(height) * own.mmHeight / own.screenHeight))
            << describe(states);
    }

    // Ends the fit as `ending` says; the next start opens the fitter again.
    void end(Ending ending) {
        switch (ending) {
        case Ending::sessionEnd:
            fitter_->restore();
            break;
        case Ending::quit:
            fitter_.reset();
            displays_.reset();
            openFitter();
            break;
        case Ending::nextStart:
            openFitter();
            break;
        }
    }

    std::vector<XState> layout_;
};

// The fitted middle monitor is unplugged mid-session. The others end where the same xrandr step
// leaves them with no host (the server closes no gap), the screen just holds them at its own
// density, and a fit of another display later in the session records that layout, so its own
// undo keeps it: after the session, after quitting and at the next start after a crash.
TEST_F(DesktopFitterThreeOutputs, TheFittedOutputUnpluggedLeavesTheOthersWhereAPlainUnplugLeavesThem) {
    userDoes({"--output", "DUMMY1", "--off"});
    const auto plain = readOutputs(display());
    ASSERT_EQ(plain[2].x, 3200);
    setThreeOutputs();
    ASSERT_EQ(readOutputs(display()), layout_);
    const auto middle = layout_[1].output;
    const auto left = layout_[0].output;

    for (const auto ending : {Ending::sessionEnd, Ending::quit, Ending::nextStart}) {
        SCOPED_TRACE(nameOf(ending));
        lost_ = 0;
        if (ending == Ending::nextStart) {
            ASSERT_TRUE(fitAndCrash(display(), middle, [&](ManualScheduler& main, DesktopFitter& fitter) {
                if (!Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--output", "DUMMY1", "--off"})) {
                    return false;
                }
                while (fitter.active() && main.waitForPosted(10s)) {
                    main.runPending();
                }
                bool fitted = false;
                fitter.fit(DesktopGeometry(1376, 1032), left, [&](Result r) { fitted = r.has_value(); });
                return !fitter.active() || fitted;
            }));
            ASSERT_NE(readState(display(), "DUMMY0").crtcWidth, 1920) << "the second fit was not left in force";
        } else {
            ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), middle).has_value());
            ASSERT_EQ(readState(display(), "DUMMY2").x, 1920 + 2752);
            userDoes({"--output", "DUMMY1", "--off"});
            while (lost_ == 0) {
                runWatcher();
                ASSERT_FALSE(HasFatalFailure());
            }
            EXPECT_FALSE(fitter_->active().has_value());
            // As the stream coordinator does after a loss: the stream goes on, fitted, on the
            // display that is left.
            ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), left).has_value());
            ASSERT_EQ(readState(display()).crtcWidth, 2752);
        }
        end(ending);
        const auto after = readOutputs(display());
        EXPECT_EQ(after, plain) << "after:" << describe(after) << "\nplain unplug:" << describe(plain);
        expectScreenHoldsWhatIsLit(after);
        setThreeOutputs();
    }
}

// Fitting the middle monitor moves the right one aside. What the user does to it during the
// session stays: switched off, given another mode or moved, it is left as they left it (and said
// once in the log); left alone, it goes back exactly where it was before the fit. The screen
// then just holds what is lit, at its own density.
TEST_F(DesktopFitterThreeOutputs, ANeighbourChangedDuringTheSessionStaysAsTheUserLeftIt) {
    struct Change {
        const char* name;
        std::vector<std::string> xrandr;
    };
    const Change changes[] = {
        {"switched off", {"--output", "DUMMY2", "--off"}},
        {"another mode", {"--output", "DUMMY2", "--mode", "800x600"}},
        {"moved", {"--output", "DUMMY2", "--pos", "4700x100"}},
        {"left alone", {}},
    };
    const auto middle = layout_[1].output;
    const auto right = layout_[2].output;
    const auto leftText = "Left output " + std::to_string(right) + " as it is now: changed during the session";
    for (const auto& change : changes) {
        for (const auto ending : {Ending::sessionEnd, Ending::quit, Ending::nextStart}) {
            SCOPED_TRACE(std::string(change.name) + ", " + nameOf(ending));
            LogCapture logs;
            if (ending == Ending::nextStart) {
                ASSERT_TRUE(fitAndCrash(display(), middle, [&](ManualScheduler&, DesktopFitter&) {
                    return change.xrandr.empty() || Tessalink::Testing::runOnDisplay(display(), [&] {
                               auto argv = change.xrandr;
                               argv.insert(argv.begin(), "xrandr");
                               return argv;
                           }()).has_value();
                }));
            } else {
                ASSERT_TRUE(fit(DesktopGeometry(1376, 1032), middle).has_value());
                if (!change.xrandr.empty()) {
                    userDoes(change.xrandr);
                }
                runWatcher();
                ASSERT_TRUE(fitter_->active().has_value()) << "a change of another output was taken for a loss";
            }
            const auto userLeft = placeOf(readState(display(), "DUMMY2"));
            if (!change.xrandr.empty()) {
                ASSERT_NE(userLeft, placeOf(layout_[2]));
            }
            end(ending);
            const auto after = readOutputs(display());
            EXPECT_EQ(placeOf(after[0]), placeOf(layout_[0])) << describe(after);
            EXPECT_EQ(placeOf(after[1]), placeOf(layout_[1])) << describe(after);
            if (change.xrandr.empty()) {
                EXPECT_EQ(after, layout_) << describe(after);
                EXPECT_EQ(logs.count(leftText), 0u);
            } else {
                EXPECT_EQ(placeOf(after[2]), userLeft) << describe(placeOf(after[2])) << ", the user left it at "
                                                       << describe(userLeft);
                EXPECT_EQ(logs.count(leftText), 1u) << "said once that the output was left as it is";
            }
            EXPECT_TRUE(after[0].ourModes.empty()) << describe(after);
            expectScreenHoldsWhatIsLit(after);
            setThreeOutputs();
            ASSERT_FALSE(HasFatalFailure());
        }
    }
}

// A record that names outputs the server no longer has, or that would light an output with no
// monitor behind it (an older record, which says nothing of where the fit put the neighbours,
// puts every one back): the rest is put back, and the log says once which were left.
TEST_F(DesktopFitterThreeOutputs, ARecordNamingOutputsGoneOrUnpluggedRestoresTheRestAndSaysWhichOnce) {
    // DUMMY3 has never been used: the dummy driver calls it disconnected.
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--addmode", "DUMMY3", "1024x768"}));
    const auto unplugged = readState(display(), "DUMMY3");
    ASSERT_EQ(unplugged.crtcMode, 0u);
    // Without a probe of the outputs, which would give the dummy's used outputs every mode it has.
    auto query = Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--current"});
    ASSERT_TRUE(query.has_value());
    ASSERT_NE(query->find("DUMMY3 disconnected"), std::string::npos) << *query;
    const auto modeOf1024 = unplugged.outputModes.at(3).at(0);
    // A CRTC nobody uses: the dummy has one per output.
    const std::uint32_t freeCrtc = [&] {
        int number = 0;
        xcb_connection_t* c = xcb_connect(display().c_str(), &number);
        const auto* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        Freed resources(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
        std::uint32_t found = 0;
        const auto* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.p);
        for (int i = xcb_randr_get_screen_resources_current_crtcs_length(resources.p) - 1; i >= 0 && found == 0; --i) {
            Freed info(xcb_randr_get_crtc_info_reply(
                c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr));
            if (info && info->mode == 0 && xcb_randr_get_crtc_info_outputs_length(info.p) == 0) {
                found = crtcs[i];
            }
        }
        xcb_disconnect(c);
        return found;
    }();
    ASSERT_NE(freeCrtc, 0u);

    struct Case {
        const char* name;
        Pelmaris::CrtcState named;
        bool olderRecord;
        std::string said;
    };
    const Case cases[] = {
        {"an output the server no longer has", {0x7ff0, layout_[2].crtcMode, 6000, 0, 1, {0x7ff1}}, false,
         "Skipped outputs 32753 of the desktop fit: the X server no longer has them"},
        {"an output with no monitor, in an older record", {freeCrtc, modeOf1024, 5000, 0, 1, {unplugged.output}},
         true, "Left output " + std::to_string(unplugged.output) + " as it is now: changed during the session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fitAndCrash(display(), layout_[1].output));
        {
            auto defaults = UserDefaults::open(std::string(Tessalink::applicationIdentifier), folder_.path(), storage_);
            auto record = UndoRecord::parse(defaults->stringForKey(RandrVirtualDisplays::undoRecordKey).value_or(""));
            ASSERT_TRUE(record.has_value());
            ASSERT_EQ(record->fittedAt.size(), 1u);
            record->neighbours.push_back(c.named);
            record->fittedAt.push_back({static_cast<std::int16_t>(c.named.x + 1472), c.named.y});
            defaults->setString(RandrVirtualDisplays::undoRecordKey, record->text());
            ASSERT_TRUE(defaults->synchronize());
        }
        if (c.olderRecord) {
            ASSERT_TRUE(rewriteRecordInTheOlderForm());
        }
        LogCapture logs;
        openFitter();
        const auto after = readOutputs(display());
        for (std::size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(placeOf(after[i]), placeOf(layout_[i])) << describe(after);
        }
        EXPECT_TRUE(after[0].ourModes.empty()) << describe(after);
        expectScreenHoldsWhatIsLit(after);
        EXPECT_EQ(readState(display(), "DUMMY3").crtcMode, 0u) << "an output with no monitor was lit";
        EXPECT_EQ(logs.count(c.said), 1u);
        EXPECT_TRUE(logs.containsFragment("Removed the desktop fit an earlier run left"));
    }
    ASSERT_TRUE(Tessalink::Testing::runOnDisplay(display(), {"xrandr", "--delmode", "DUMMY3", "1024x768"}));
}
