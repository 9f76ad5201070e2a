// The user's folders by the XDG conventions: the videos folder from the user's dirs file, read
// from the config folder, which a relative $XDG_CONFIG_HOME does not move.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "host-app/base/XdgFolders.hpp"
#include "tests/support/ScopedVariable.hpp"
#include "tests/support/TempFolder.hpp"

using Tessalink::Testing::ScopedVariable;
using Tessalink::Testing::TempFolder;

TEST(XdgFolders, TheVideosFolderComesFromTheUserDirsFileElseItIsVideosInHome) {
    struct Case {
        const char* name;
        // The user-dirs.dirs line; absent: no file.
        std::optional<std::string> line;
        // Relative to the home folder unless absolute.
        std::string expected;
    };
    const Case cases[] = {
        {"under home", "XDG_VIDEOS_DIR=\"$HOME/Films\"", "Films"},
        {"absolute", "XDG_VIDEOS_DIR=\"/media/videos\"", "/media/videos"},
        {"relative, which the convention does not allow", "XDG_VIDEOS_DIR=\"videos\"", "Videos"},
        {"unquoted", "XDG_VIDEOS_DIR=$HOME/Films", "Videos"},
        {"no file", std::nullopt, "Videos"},
    };
    for (const bool relativeConfigHome : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (relativeConfigHome ? ", relative $XDG_CONFIG_HOME" : ""));
            TempFolder home;
            TempFolder config;
            ScopedVariable homeVariable("HOME", home.path().string());
            // A relative config home is ignored: the file is then read from ~/.config.
            ScopedVariable configVariable("XDG_CONFIG_HOME",
                                          relativeConfigHome ? std::string("relative/config") : config.path().string());
            const auto configFolder = relativeConfigHome ? home.path() / ".config" : config.path();
            EXPECT_EQ(Pelmaris::Xdg::configFolder(), configFolder);
            if (c.line) {
                std::filesystem::create_directories(configFolder);
                std::ofstream(configFolder / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                               << *c.line << "\n";
            }
            EXPECT_EQ(Pelmaris::Xdg::videosFolder(), home.path() / c.expected);
        }
    }
}
