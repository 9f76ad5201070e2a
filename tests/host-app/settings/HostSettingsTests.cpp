// The host's preferences over a real settings file: what a first start reads and leaves alone,
// how stored values come back, and which writes reach observers, the file and the pause hook.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "Tessalink/Core/SerialQueue.hpp"
#include "host-app/settings/HostSettings.hpp"
#include "tests/support/TempFolder.hpp"

using Pelmaris::CodecPreference;
using Pelmaris::HostSettings;
using Tessalink::SerialQueue;
using Tessalink::UserDefaults;
using Tessalink::Testing::TempFolder;

namespace {

// Opens the preferences over a JSON file in a temporary folder and checks both directions: how
// stored text is read, and what the setters leave behind. Reading tests put raw text in the file
// before they open a store. Writing tests call `synchronize` and then open the file again, so they
// check what was saved and not what the first object remembers. GoogleTest builds a new fixture
// for each test, so no file carries over from one to the next.
class HostSettingsTest : public ::testing::Test {
protected:
    // All stores opened in one test share the folder and the queue, so a reopened store works on
    // the same file as the first.
    std::shared_ptr<UserDefaults> openDefaults() {
        return UserDefaults::open(std::string(HostSettings::defaultsDomain), folder_.path(), storage_);
    }
    std::filesystem::path file() const {
        return folder_ / (std::string(HostSettings::defaultsDomain) + ".json");
    }
    // The stream is a temporary and closes at the end of the statement, so the text is on file
    // before a store opens it. Earlier content is replaced, which lets a loop reuse the path.
    void writeFile(const std::string& text) { std::ofstream(file()) << text; }
    // A missing file reads as an empty string, not as an error.
    std::string readFile() const {
        std::ifstream in(file());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Declared before the queue and therefore destroyed after it: the fixture lets go of the queue
    // while the folder still exists.
    TempFolder folder_;
    std::shared_ptr<SerialQueue> storage_ = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
};

}  // namespace

TEST_F(HostSettingsTest, AFirstStartReadsTheDefaultsAndWritesNothing) {
    auto defaults = openDefaults();
    HostSettings settings(defaults);
    EXPECT_TRUE(settings.shareClipboard().get());
    EXPECT_EQ(settings.maxBitrate().get(), 20'000'000);
    EXPECT_EQ(settings.codec().get(), CodecPreference::automatic);
    EXPECT_TRUE(settings.showsCursor().get());
    EXPECT_TRUE(settings.pausesUniversalControl().get());
    // Without this, a write still pending could make the missing file below prove nothing.
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(HostSettingsTest, StoredCodecTextsMatchOnlyExactly) {
    struct Case {
        std::string stored;
        CodecPreference expected;
    };
    // The texts are raw JSON with their own quotes, so the last one is a number and the others are
    // strings. "H264" and " h264" show that neither case nor spaces are forgiven.
    const std::vector<Case> cases = {
        {R"("h264")", CodecPreference::h264},      {R"("hevc")", CodecPreference::hevc},
        {R"("automatic")", CodecPreference::automatic}, {R"("H264")", CodecPreference::automatic},
        {R"("vp9")", CodecPreference::automatic},  {R"("")", CodecPreference::automatic},
        {R"(" h264")", CodecPreference::automatic}, {"264", CodecPreference::automatic},
    };
    for (const auto& c : cases) {
        const auto text = R"({"codec": )" + c.stored + "}";
        writeFile(text);
        HostSettings settings(openDefaults());
        EXPECT_EQ(settings.codec().get(), c.expected) << c.stored;
        // Reading never rewrites what the user has stored.
        EXPECT_EQ(readFile(), text);
    }
}

TEST_F(HostSettingsTest, StoredValuesComeBackAndValuesOfTheWrongTypeReadAsDefaults) {
    writeFile(R"({"maxBitrate": 1234567, "showsCursor": false, "shareClipboard": "no", "pausesUniversalControl": [1]})");
    HostSettings settings(openDefaults());
    // Not one of the settings window's choices, used as it is.
    EXPECT_EQ(settings.maxBitrate().get(), 1'234'567);
    EXPECT_FALSE(settings.showsCursor().get());
    // The text "no" is not taken as false, nor is the array: both flags read as true, as on a
    // first start.
    EXPECT_TRUE(settings.shareClipboard().get());
    EXPECT_TRUE(settings.pausesUniversalControl().get());
}

TEST_F(HostSettingsTest, EveryWriteReachesTheStoreButObserversHearOnlyChanges) {
    auto defaults = openDefaults();
    HostSettings settings(defaults);
    std::vector<std::int64_t> bitrates;
    std::vector<CodecPreference> codecs;
    settings.maxBitrate().observe([&](std::int64_t value) { bitrates.push_back(value); });
    settings.codec().observe([&](CodecPreference value) { codecs.push_back(value); });

    // Both values equal the defaults, so observers stay silent, yet the file must now hold them
    // explicitly.
    settings.setMaxBitrate(20'000'000);
    settings.setCodec(CodecPreference::automatic);
    EXPECT_TRUE(bitrates.empty());
    EXPECT_TRUE(codecs.empty());
    ASSERT_TRUE(defaults->synchronize());
    auto stored = openDefaults();
    // The stored type counts too: the bitrate stays an integer, and the codec is saved as its raw
    // text.
    EXPECT_EQ(stored->object("maxBitrate"), UserDefaults::Value(std::int64_t{20'000'000}));
    EXPECT_EQ(stored->object("codec"), UserDefaults::Value(std::string("automatic")));

    settings.setMaxBitrate(8'000'000);
    settings.setCodec(CodecPreference::h264);
    settings.setShareClipboard(false);
    settings.setShowsCursor(false);
    // One entry each, because the earlier writes of the defaults changed nothing.
    EXPECT_EQ(bitrates, std::vector<std::int64_t>{8'000'000});
    EXPECT_EQ(codecs, std::vector<CodecPreference>{CodecPreference::h264});
    ASSERT_TRUE(defaults->synchronize());

    HostSettings reopened(openDefaults());
    EXPECT_EQ(reopened.maxBitrate().get(), 8'000'000);
    EXPECT_EQ(reopened.codec().get(), CodecPreference::h264);
    EXPECT_FALSE(reopened.shareClipboard().get());
    EXPECT_FALSE(reopened.showsCursor().get());
}

TEST_F(HostSettingsTest, ThePauseHookRunsAfterEveryWriteWithTheStoredValue) {
    auto defaults = openDefaults();
    HostSettings settings(defaults);
    std::vector<bool> hook;
    std::vector<bool> storedWhenCalled;
    int observed = 0;
    settings.pausesUniversalControl().observe([&](bool) { ++observed; });
    settings.onPausesUniversalControlChange = [&](bool value) {
        hook.push_back(value);
        // Reading the store inside the hook proves the order. If the hook ran before the write,
        // the second call would get false while the store still said true.
        storedWhenCalled.push_back(defaults->boolForKey("pausesUniversalControl"));
    };
    settings.setPausesUniversalControl(true);
    settings.setPausesUniversalControl(false);
    settings.setPausesUniversalControl(false);
    EXPECT_EQ(hook, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(storedWhenCalled, hook);
    // Three writes give three hook calls but one notification: the value starts as true, so only
    // the first false changes it.
    EXPECT_EQ(observed, 1);
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_FALSE(openDefaults()->boolForKey("pausesUniversalControl"));
}

// The raw texts are what the settings file holds, so a renamed one would make choices already
// saved read as automatic. The expected lists also fix the order of `allCodecPreferences`.
TEST(CodecPreference, RawValuesAndLabelsInTheirOrder) {
    std::vector<std::string> raws;
    std::vector<std::string> labels;
    for (auto preference : Pelmaris::allCodecPreferences) {
        raws.emplace_back(Pelmaris::rawValue(preference));
        labels.emplace_back(Pelmaris::label(preference));
        EXPECT_EQ(Pelmaris::codecPreferenceFromRaw(Pelmaris::rawValue(preference)), preference);
    }
    EXPECT_EQ(raws, (std::vector<std::string>{"automatic", "hevc", "h264"}));
    EXPECT_EQ(labels, (std::vector<std::string>{"Automatic (HEVC, else H.264)", "HEVC", "H.264"}));
}
