// "pelmaris-host --record-debug-capture": on a real X server it writes a movie that ffprobe
// reads and says so on standard output; without an X server it says there is none and exits
// with 2.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/TempFolder.hpp"
#include "tests/support/XServer.hpp"

using Tessalink::Testing::runOnDisplay;
using Tessalink::Testing::TempFolder;
using Tessalink::Testing::XServer;

namespace {

// The program's standard output (logs go to standard error) and its exit status last.
std::string runHost(const std::string& display, const std::string& environment) {
    const std::string host = std::string(PELMARIS_BINARY_DIR) + "/pelmaris-host";
    auto out = runOnDisplay(display, {"sh", "-c", environment + " '" + host +
                                                      "' --record-debug-capture 2>/dev/null; echo \"status $?\""});
    return out ? *out : "failed to run: " + out.error();
}

}  // namespace

TEST(DebugCaptureCommand, WritesAMovieOfTheMainDisplayAndPrintsOnlyItsResult) {
    auto server = XServer::start(XServer::Options{.width = 1280, .height = 720});
    ASSERT_TRUE(server) << server.error();
    TempFolder home;
    const auto out = runHost((*server)->display(), "HOME='" + home.path().string() + "'");

    const std::string saved = "Saved " + (home.path() / "Videos").string() + "/Pelmaris-";
    ASSERT_TRUE(out.starts_with(saved)) << out;
    EXPECT_TRUE(out.ends_with("status 0\n")) << out;
    const auto path = out.substr(6, out.find(':') - 6);
    EXPECT_TRUE(path.ends_with(".mov")) << path;
    // Each line is a result line: the saved line, the encode times, the status we added.
    EXPECT_NE(out.find(" frames\nEncode time: avg "), std::string::npos) << out;

    auto probe = runOnDisplay((*server)->display(), {"ffprobe", "-v", "error", "-show_entries",
                                                     "stream=codec_name,width,height", "-of", "csv=p=0", path});
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, "h264,1280,720\n");
}

TEST(DebugCaptureCommand, WithoutAnXServerItSaysSoAndExitsWithTwo) {
    TempFolder home;
    const auto out = runHost(":0", "unset DISPLAY; HOME='" + home.path().string() + "'");
    EXPECT_EQ(out, "No X display to use: DISPLAY is not set\nstatus 2\n");
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Videos"));
}
