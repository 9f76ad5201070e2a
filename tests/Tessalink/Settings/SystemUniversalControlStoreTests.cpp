// Universal Control's switch and the marker on real preference files: what each write leaves on
// disk, what a later run reads back, and that a failed save is reported.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "Tessalink/Input/UniversalControlPause.hpp"
#include "Tessalink/Settings/SystemUniversalControlStore.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempFolder.hpp"

using namespace Tessalink;
using Testing::LogCapture;
using Testing::TempFolder;

namespace {

class SystemUniversalControlStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> open(std::string_view domain) {
        return UserDefaults::open(std::string(domain), folder_ / "pelmaris", storage_);
    }
    std::shared_ptr<SystemUniversalControlStore> makeStore() {
        universal_ = open(SystemUniversalControlStore::universalControlDomain);
        app_ = open("com.quarrywren.Pelmaris");
        return std::make_shared<SystemUniversalControlStore>(universal_, app_);
    }

    TempFolder folder_;
    std::shared_ptr<SerialQueue> storage_ = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
    std::shared_ptr<UserDefaults> universal_;
    std::shared_ptr<UserDefaults> app_;
};

}  // namespace

TEST_F(SystemUniversalControlStoreTest, WritesTheSwitchAndTheMarkerUnderTheirKeysAndRemovesThemWhenOff) {
    {
        auto store = makeStore();
        EXPECT_FALSE(store->isDisabled());
        EXPECT_FALSE(store->pausedByPelmaris());
        store->setPausedByPelmaris(true);
        store->setDisabled(true);
    }
    // A later run (fresh objects on the same files) sees both.
    auto store = makeStore();
    EXPECT_TRUE(store->isDisabled());
    EXPECT_TRUE(store->pausedByPelmaris());
    EXPECT_EQ(universal_->object("Disable"), std::optional<UserDefaults::Value>(true));
    EXPECT_EQ(app_->object("universalControlPausedByPelmaris"), std::optional<UserDefaults::Value>(true));

    store->setDisabled(false);
    store->setPausedByPelmaris(false);
    // Off is the absence of the key, not a stored false.
    auto reopened = makeStore();
    EXPECT_FALSE(universal_->object("Disable").has_value());
    EXPECT_FALSE(app_->object("universalControlPausedByPelmaris").has_value());
    EXPECT_FALSE(reopened->isDisabled());
}

TEST_F(SystemUniversalControlStoreTest, AValueThatIsNotABooleanReadsAsFalse) {
    auto universal = open(SystemUniversalControlStore::universalControlDomain);
    universal->setString("Disable", "yes");
    ASSERT_TRUE(universal->synchronize());
    EXPECT_FALSE(makeStore()->isDisabled());
}

TEST_F(SystemUniversalControlStoreTest, AFailedSaveOfTheSwitchIsLogged) {
    // A plain file where the folder should be: no file can be written.
    std::ofstream(folder_ / "pelmaris") << "in the way";
    auto store = makeStore();
    LogCapture logs;
    store->setDisabled(true);
    bool logged = false;
    for (const auto& record : logs.records()) {
        if (record.text == "Couldn't save Universal Control's setting") {
            logged = true;
            EXPECT_EQ(record.category, "input");
            EXPECT_EQ(record.level, spdlog::level::err);
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(SystemUniversalControlStoreTest, APauseLeftByACrashedRunIsUndoneAtTheNextLaunch) {
    {
        UniversalControlPause pause(makeStore(), true);
        EXPECT_EQ(pause.sessionStarted(), UniversalControlPause::Change::paused);
        // The process ends here without a session end or termination.
    }
    UniversalControlPause next(makeStore(), true);
    EXPECT_TRUE(next.isPaused());
    EXPECT_EQ(next.recoverAfterLaunch(), UniversalControlPause::Change::resumed);
    EXPECT_FALSE(makeStore()->isDisabled());
    EXPECT_FALSE(makeStore()->pausedByPelmaris());
}
