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
        fitter_ = DesktopFitter::create(main_, displays_, [this] { ++lost_; });
    }

    // On X the fitted display is online at once, so a fit completes within the call; the work
    // the display watcher posts meanwhile is left for `runWatcher`.
    Result fit(DesktopGeometry geometry, std::uint32_t source) {
        std::optional<Result> result;
        fitter_->fit(geometry, source, [&](Result r) { result = r; });
        EXPECT_TRUE(result.has_value());
        return result.value_or(Result(std::unexpected(DesktopFitter::Failure::creationFailed())));
    }

    // A first run, on the server named `name`, fits and dies without running a single
    // destructor, as a crash or `kill -9` would leave it.
    ::testing::AssertionResult fitAndCrash(const std::string& name) {
        fitter_.reset();
        displays_.reset();
        defaults_.reset();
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
            auto fitter = DesktopFitter::create(main, *displays, [] {});
            bool fitted = false;
            fitter->fit(DesktopGeometry(1376, 1032), before_.output, [&](Result r) { fitted = r.has_value(); });
            main.advanceBy(3s);
            if (!fitted) {
                ::_exit(4);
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
        if (!defaults->synchronize() || UndoRecord::parse(olderForm(*record)) != record) {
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
    fitter_ = DesktopFitter::create(main_, displays_, [this] { ++lost_; });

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
