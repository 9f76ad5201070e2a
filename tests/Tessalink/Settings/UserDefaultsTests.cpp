// The settings store: what reaches the disk and when, what survives a restart, and what
// happens to a file that a person or a crash left in a state we cannot read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Settings/UserDefaults.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/StalledWriter.hpp"
#include "tests/support/TempFolder.hpp"

using Tessalink::SerialQueue;
using Tessalink::UserDefaults;
using Tessalink::Testing::LogCapture;
using Tessalink::Testing::TempFolder;

namespace {

// Drives the settings store through real files in a temporary folder and judges it by the values
// its getters return, the names and bytes in the folder and the captured log lines. The usual path
// is to put a file in place or start with none, open the domain, set or remove keys, call
// synchronize() and open the domain again, so that the second store can know only what reached the
// file. Saves run on a storage queue, so a test calls synchronize() before it looks at the result
// of a save. Later tests let a second writer change the same file between the read and the save.
constexpr const char* domain = "com.quarrywren.Pelmaris";

// Binary mode keeps the bytes as they are, NUL included. A file that can't be opened also gives an
// empty string, so absence has to be checked with exists().
std::string readAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Makes the parent folder first, because the fixture does not create it, and replaces any old
// content. The stream closes on return, so the bytes are in the file before a store is opened on
// it.
void writeFile(const std::filesystem::path& file, const std::string& bytes) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << bytes;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives names in no fixed order; sorting lets two listings be compared
    // with ==. Names with a leading dot are listed too, which the search for temporary files
    // needs.
    std::sort(names.begin(), names.end());
    return names;
}

// Holds one value for each typed getter, and none equals what that getter gives for a missing key
// (false, 0, nullopt), so a default that applies can't be mistaken for no value. The integer and
// the text are spelled with their exact types; bare literals would be an int and a char pointer.
const std::map<std::string, UserDefaults::Value> hostDefaults = {
    {"shareClipboard", true}, {"maxBitrate", std::int64_t{20000000}}, {"codec", std::string("automatic")}};

// GoogleTest builds a new fixture for each test, so no folder or queue is shared between tests.
// Within a test, stores from open() share storage_. That member is declared after folder_ and so
// is released before it.
class UserDefaultsTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> open() { return UserDefaults::open(domain, folder_ / "pelmaris", storage_); }
    // Must match the path the store derives from the folder and the domain: the domain's name plus
    // ".json".
    std::filesystem::path file() const { return folder_ / "pelmaris" / (std::string(domain) + ".json"); }

    TempFolder folder_;
    std::shared_ptr<SerialQueue> storage_ = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
};

}  // namespace

TEST_F(UserDefaultsTest, RegisteredDefaultsApplyButAreNeverWritten) {
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);
    EXPECT_TRUE(defaults->boolForKey("shareClipboard"));
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 20000000);
    EXPECT_EQ(defaults->stringForKey("codec"), "automatic");
    // With neither a stored nor a registered value, the bool and integer getters give false and 0,
    // which are also valid stored values. Tests that must tell a missing key from such a value use
    // object().
    EXPECT_FALSE(defaults->boolForKey("missing"));
    EXPECT_EQ(defaults->integerForKey("missing"), 0);
    EXPECT_EQ(defaults->stringForKey("missing"), std::nullopt);

    // With nothing stored, synchronize() still reports success, and it must not create a file on
    // the way.
    EXPECT_TRUE(defaults->synchronize());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(UserDefaultsTest, StoredValuesWinAndSurviveARestartWhileRegisteredOnesDoNot) {
    {
        auto defaults = open();
        defaults->registerDefaults(hostDefaults);
        defaults->setInteger("maxBitrate", 8000000);
        defaults->setString("codec", "h264");
        defaults->setBool("shareClipboard", false);
        // Set and removed before the same synchronize(): the file must end up without the key,
        // whether or not the two changes were saved separately.
        defaults->setBool("gone", true);
        defaults->remove("gone");
        ASSERT_TRUE(defaults->synchronize());
    }
    // Nothing is registered on this store, so a value found here can only come from the file.
    auto reopened = open();
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 8000000);
    EXPECT_EQ(reopened->stringForKey("codec"), "h264");
    EXPECT_FALSE(reopened->boolForKey("shareClipboard"));
    EXPECT_FALSE(reopened->object("gone").has_value());
    // Registration lived in the old object's memory only.
    reopened->remove("maxBitrate");
    // A result of 20000000 here would mean that the registered default had been written to the
    // file.
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 0);
    // The removal is written on the storage queue: let it finish before looking at the folder.
    ASSERT_TRUE(reopened->synchronize());

    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions: the owner alone may
    // read and write the file, and below, enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(namesIn(file().parent_path()), std::vector<std::string>{file().filename().string()});
}

// No fixture: the writer is forked while this process has no other thread.
TEST(UserDefaultsKillTest, ASettingsWriteKilledHalfwayGoesWhenTheDomainIsNextOpened) {
    TempFolder temp;
    const auto folder = temp / "pelmaris";
    const auto file = folder / (std::string(domain) + ".json");
    writeFile(file, R"({"maxBitrate": 5000000})");
    // Names like a temporary file's that are not one of this domain's stay.
    const std::vector<std::string> others = {".other.json.tmp-12", "." + std::string(domain) + ".json.tmp-12x",
                                             std::string(domain) + ".json.tmp-12",
                                             "." + std::string(domain) + ".json.tmp-1234567890"};
    // Each name misses the pattern in one way: another file's name, a letter after the digits, no
    // leading dot, and a number of ten digits. A looser match in the cleanup would delete one of
    // them.
    for (const auto& name : others) {
        writeFile(folder / name, "{}");
    }

    // The queue and the store are made inside the lambda, in the forked child, because a fork
    // carries over only the thread that calls it.
    Tessalink::Testing::StalledWriter writer([&folder] {
        auto storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
        auto defaults = UserDefaults::open(domain, folder, storage);
        defaults->setInteger("maxBitrate", 6000000);
        defaults->synchronize();
    });
    // Without the filter the write is not stopped halfway, so there is no interrupted write to
    // examine.
    if (!writer.stalled()) {
        GTEST_SKIP() << "no seccomp filter on this system";
    }
    auto during = namesIn(folder);
    // The four near misses plus two more: the settings file and the temporary file of the stalled
    // write. The loop below picks out the one name that is neither a near miss nor the settings
    // file.
    ASSERT_EQ(during.size(), others.size() + 2);
    std::string leftover;
    for (const auto& name : during) {
        if (name != file.filename().string() && std::find(others.begin(), others.end(), name) == others.end()) {
            leftover = name;
        }
    }
    // Searching backwards from position 0 can match only at the start, so this is a prefix test: 0
    // when the name begins this way, npos otherwise, also when no leftover was found.
    ASSERT_EQ(leftover.rfind("." + std::string(domain) + ".json.tmp-", 0), 0u) << leftover;

    // Made after the fork, so the parent had no storage queue when the writer was started.
    auto storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
    // While its writer lives, opening the domain leaves the write alone.
    EXPECT_EQ(UserDefaults::open(domain, folder, storage)->integerForKey("maxBitrate"), 5000000);
    EXPECT_EQ(namesIn(folder), during);

    writer.kill();
    LogCapture logs;
    // Still the old number: 6000000 had only got as far as the temporary file, so removing that
    // file loses nothing from the settings file.
    EXPECT_EQ(UserDefaults::open(domain, folder, storage)->integerForKey("maxBitrate"), 5000000);
    // Takes exactly one name out of the earlier listing, which stays sorted. The comparison then
    // proves that the near misses and the settings file are all still there.
    during.erase(std::find(during.begin(), during.end(), leftover));
    EXPECT_EQ(namesIn(folder), during);
    EXPECT_TRUE(logs.containsFragment("Removed 1 temporary file(s) of interrupted settings writes"));
}

TEST_F(UserDefaultsTest, KeysItDoesNotKnowAreKeptWhenItWrites) {
    // The nested list has no typed getter, so the store has to carry it through a save without
    // understanding it.
    writeFile(file(), R"({"other": [1, {"deep": null}], "maxBitrate": 5000000})");
    auto defaults = open();
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 5000000);
    defaults->setInteger("maxBitrate", 6000000);
    ASSERT_TRUE(defaults->synchronize());
    const auto text = readAll(file());
    // The search includes the single space after the colon, so it depends on how the store formats
    // its JSON as well as on the value being kept.
    EXPECT_NE(text.find("\"deep\": null"), std::string::npos) << text;
    EXPECT_EQ(open()->integerForKey("maxBitrate"), 6000000);
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The bytes are a std::string and not a char pointer because one case contains a NUL.
struct UnreadableCase {
    const char* name;
    std::string bytes;
};

class UnreadableFile : public UserDefaultsTest, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableFile, IsKeptAsideAndTheDomainStartsFromDefaults) {
    writeFile(file(), GetParam().bytes);
    // Must come before open(), which is where the file is read and moved aside, or the log line
    // would be missed.
    LogCapture logs;
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 20000000);
    EXPECT_TRUE(defaults->boolForKey("shareClipboard"));

    auto aside = file();
    // Appending with += extends the file name itself; /= would name an entry below it.
    aside += ".unreadable";
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(readAll(aside), GetParam().bytes);
    // An ASSERT, because the next line reads the first record and must not run on an empty list.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_NE(logs.records()[0].text.find("kept it as"), std::string::npos) << logs.records()[0].text;

    // A new file takes its place; the kept one is never touched again.
    defaults->setInteger("maxBitrate", 3000000);
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(open()->integerForKey("maxBitrate"), 3000000);
    EXPECT_EQ(readAll(aside), GetParam().bytes);
}

// Array and Number are valid JSON but not objects. NulInside passes its length, 2 + 1 + 7 = 10,
// because a string built from the pointer alone would end at the NUL and leave a valid "{}".
// BadUtf8 holds an overlong sequence, which UTF-8 forbids. Huge is well-formed, and its 2,097,152
// letters alone make it unreadable to the store.
INSTANTIATE_TEST_SUITE_P(Cases, UnreadableFile,
                         ::testing::Values(UnreadableCase{"NotJson", "maxBitrate = 5"},
                                           UnreadableCase{"Cut", R"({"maxBitrate": 5)"},
                                           UnreadableCase{"Empty", ""}, UnreadableCase{"Array", "[1, 2]"},
                                           UnreadableCase{"Number", "42"},
                                           UnreadableCase{"NulInside", std::string("{}\0{\"x\":1}", 10)},
                                           UnreadableCase{"BadUtf8", "{\"codec\": \"\xC0\xAF\"}"},
                                           UnreadableCase{"Huge", "{\"x\": \"" + std::string(2 << 20, 'a') + "\"}"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UserDefaultsTest, ASecondUnreadableFileDoesNotReplaceTheFirstKeptOne) {
    writeFile(file(), "first");
    // The store is dropped at once: opening the domain is enough to move the file aside, without a
    // read or a save.
    open();
    writeFile(file(), "second");
    open();
    auto first = file();
    first += ".unreadable";
    auto second = file();
    // The first kept file takes the plain suffix and the next one gets "-2", so neither overwrites
    // the other.
    second += ".unreadable-2";
    EXPECT_EQ(readAll(first), "first");
    EXPECT_EQ(readAll(second), "second");
}

TEST_F(UserDefaultsTest, ValuesOfTheWrongTypeFallBackToTheirDefaultsOnceLoggedAndStayInTheFile) {
    const std::string bytes =
        R"({"maxBitrate": "fast", "shareClipboard": "yes", "codec": 7, "big": 1e300, "round": 2e7, "flag": 1})";
    writeFile(file(), bytes);
    LogCapture logs;
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);
    // The second pass repeats the four bad reads. Eight such reads may log only four lines, one
    // each for maxBitrate, shareClipboard, codec and big.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(defaults->integerForKey("maxBitrate"), 20000000);
        EXPECT_TRUE(defaults->boolForKey("shareClipboard"));
        EXPECT_EQ(defaults->stringForKey("codec"), "automatic");
        // 1e300 is a valid JSON number but far outside the range of a 64-bit integer. No default
        // is registered for this key, so the result is 0.
        EXPECT_EQ(defaults->integerForKey("big"), 0);
    }
    // Neither this key nor "flag" has a default, so these results come from the file: 2e7 is a
    // whole number and reads as an integer, and the number 1 reads as true.
    EXPECT_EQ(defaults->integerForKey("round"), 20000000);
    EXPECT_TRUE(defaults->boolForKey("flag"));
    // One line per key, naming it; the file stays where it is, as it is.
    EXPECT_EQ(logs.records().size(), 4u);
    EXPECT_TRUE(logs.containsFragment("\"maxBitrate\""));
    EXPECT_EQ(readAll(file()), bytes);

    // Writing the key puts a good value in place of the bad one.
    defaults->setInteger("maxBitrate", 4000000);
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 4000000);
}

TEST_F(UserDefaultsTest, ANumberTooLargeToReadCostsOnlyItsOwnKey) {
    // 1e400 and -2E+999 are beyond the range of a double, which ends near 1.8e308. The codec text
    // has an escaped quote before its own 1e400, so code that looks for such numbers must follow
    // the escapes to know that it is still inside a string.
    const std::string bytes = R"({"maxBitrate": 1e400, "shareClipboard": false, "codec": "h264 \" 1e400", )"
                              R"("other": -2E+999, "round": 2e7})";
    writeFile(file(), bytes);
    LogCapture logs;
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 20000000) << "the unreadable key has its default";
    EXPECT_FALSE(defaults->boolForKey("shareClipboard")) << "the keys around it keep their values";
    EXPECT_EQ(defaults->stringForKey("codec"), "h264 \" 1e400") << "a number inside a text is text";
    EXPECT_EQ(defaults->integerForKey("round"), 20000000);
    EXPECT_FALSE(defaults->object("other").has_value());
    auto aside = file();
    aside += ".unreadable";
    EXPECT_FALSE(std::filesystem::exists(aside)) << "the file is not set aside";
    EXPECT_EQ(logs.records().size(), 2u);
    EXPECT_TRUE(logs.containsFragment("\"maxBitrate\""));
    EXPECT_TRUE(logs.containsFragment("\"other\""));

    // The next write leaves the bad values out and keeps the rest.
    defaults->setInteger("round", 30000000);
    ASSERT_TRUE(defaults->synchronize());
    auto reopened = open();
    reopened->registerDefaults(hostDefaults);
    EXPECT_FALSE(reopened->boolForKey("shareClipboard"));
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 20000000);
    // Unlike a value of the wrong type, which stays in the file until its key is set, a number
    // that can't be read is gone after the next save of any key.
    EXPECT_EQ(readAll(file()).find("maxBitrate"), std::string::npos);
}

TEST_F(UserDefaultsTest, ObserversHearOnlyChangesOfTheirOwnKey) {
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);
    int codecChanges = 0;
    int otherChanges = 0;
    // The counters are plain ints read straight after each call, so the test relies on the
    // callback having run before the setter or remove() returns.
    const auto token = defaults->observe("codec", [&] { ++codecChanges; });
    defaults->observe("maxBitrate", [&] { ++otherChanges; });

    defaults->setString("codec", "hevc");
    // Storing the value that is already stored is not a change, and neither is the second remove()
    // below: four calls, two notifications.
    defaults->setString("codec", "hevc");
    EXPECT_EQ(codecChanges, 1);
    defaults->remove("codec");
    defaults->remove("codec");
    EXPECT_EQ(codecChanges, 2);
    defaults->setString("codec", "automatic");  // stored now, though equal to the default
    EXPECT_EQ(codecChanges, 3);
    defaults->removeObserver(token);
    defaults->setString("codec", "h264");
    EXPECT_EQ(codecChanges, 3);
    EXPECT_EQ(otherChanges, 0);
}

TEST_F(UserDefaultsTest, AFailedWriteKeepsTheValuesAndTheNextWriteSucceeds) {
    // A plain file where the folder should be: the folder cannot be made (even for root).
    writeFile(folder_ / "pelmaris", "in the way");

    auto defaults = open();
    // Captured from here on, because opening the domain succeeds; it is the save that fails.
    LogCapture logs;
    defaults->setInteger("maxBitrate", 7000000);
    EXPECT_FALSE(defaults->synchronize());
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 7000000);
    EXPECT_TRUE(logs.containsFragment("Couldn't save settings"));

    std::filesystem::remove(folder_ / "pelmaris");
    // Only this key is set after the failure, yet maxBitrate must reach the file too: a change
    // stays pending until a save succeeds.
    defaults->setBool("shareClipboard", false);
    EXPECT_TRUE(defaults->synchronize());
    auto reopened = open();
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 7000000);
    EXPECT_FALSE(reopened->boolForKey("shareClipboard"));
}

TEST_F(UserDefaultsTest, WritesFromManyThreadsAllReachTheFile) {
    auto defaults = open();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // writes its own 50 keys, and t * 1000 + i gives each key a different number, such as 3049
        // for t = 3 and i = 49.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                defaults->setInteger("key" + std::to_string(t) + "-" + std::to_string(i), t * 1000 + i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_TRUE(defaults->synchronize());
    auto reopened = open();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 50; ++i) {
            EXPECT_EQ(reopened->integerForKey("key" + std::to_string(t) + "-" + std::to_string(i)), t * 1000 + i);
        }
    }
}

TEST_F(UserDefaultsTest, TheDefaultFolderFollowsXdgConfigHomeWhenItIsAbsolute) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because a later setenv() may invalidate the pointer from getenv(). After
    // that, saved serves only to tell an unset variable from an empty one.
    const std::string savedValue = saved != nullptr ? saved : "";
    const std::string savedHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "/";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/config", 1);
    // EXPECT and not ASSERT: a failed ASSERT would leave the test before the environment is put
    // back, and later tests in this process would see the changed values.
    EXPECT_EQ(UserDefaults::defaultFolder(), std::filesystem::path("/somewhere/config/pelmaris"));
    ::setenv("XDG_CONFIG_HOME", "relative/config", 1);
    ::setenv("HOME", "/home/someone", 1);
    // The relative path is ignored and not resolved against the working directory; the folder then
    // falls back to .config under HOME.
    EXPECT_EQ(UserDefaults::defaultFolder(), std::filesystem::path("/home/someone/.config/pelmaris"));
    ::setenv("HOME", savedHome.c_str(), 1);
    if (saved != nullptr) {
        ::setenv("XDG_CONFIG_HOME", savedValue.c_str(), 1);
    } else {
        ::unsetenv("XDG_CONFIG_HOME");
    }
}

namespace {

// Another program replaces the settings file the way editors and careful writers do: a new file
// renamed over the old one.
void replaceFromAnotherProcess(const std::filesystem::path& file, const std::string& json) {
    using Tessalink::Testing::shellQuoted;
    const auto temporary = file.string() + ".edit";
    // printf '%s' writes the text unchanged and without a newline, so tests can compare the bytes.
    // The new file lies beside the old one, so mv is a rename within one folder, and && runs it
    // only if the write succeeded.
    const auto result = Tessalink::Testing::runCommand("printf '%s' " + shellQuoted(json) + " > " +
                                                       shellQuoted(temporary) + " && mv " + shellQuoted(temporary) +
                                                       " " + shellQuoted(file.string()));
    // An ASSERT here returns from this helper only, not from the test that called it.
    ASSERT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace

// A user edits the file by hand while the host runs (the README tells them to for the update
// feed); the host's next save keeps the edit and changes only what the host itself changed.
TEST_F(UserDefaultsTest, ASaveKeepsWhatAnotherWriterChangedSinceTheFileWasRead) {
    writeFile(file(), R"({"maxBitrate": 5000000, "codec": "h264", "showsCursor": true})");
    // Must be opened before the replacement, so that the store still holds the old content when it
    // saves.
    auto defaults = open();
    defaults->registerDefaults(hostDefaults);

    // Adds a key, changes one this process never touched, removes one.
    replaceFromAnotherProcess(file(),
                              R"({"maxBitrate": 9000000, "codec": "h264", "updateFeedOverride": "https://feed.example/"})");
    // The only change of this store's own. The save applies it to what the file holds now: 9000000
    // and the feed stay, showsCursor stays gone, and shareClipboard is added.
    defaults->setBool("shareClipboard", false);
    ASSERT_TRUE(defaults->synchronize());

    auto reopened = open();
    EXPECT_EQ(reopened->stringForKey("updateFeedOverride"), "https://feed.example/") << readAll(file());
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 9000000) << readAll(file());
    EXPECT_FALSE(reopened->object("showsCursor").has_value()) << readAll(file());
    // Read through object(), because boolForKey() would give false for a missing key as well.
    EXPECT_EQ(reopened->object("shareClipboard"), UserDefaults::Value(false)) << readAll(file());
    EXPECT_EQ(reopened->stringForKey("codec"), "h264");
    // This process now reads what the file holds for keys it did not change.
    EXPECT_EQ(defaults->integerForKey("maxBitrate"), 9000000);
    EXPECT_EQ(defaults->stringForKey("updateFeedOverride"), "https://feed.example/");
    EXPECT_FALSE(defaults->object("showsCursor").has_value());
}

// Both change the same key: whichever saved last wins, and neither loses a key of the other.
TEST_F(UserDefaultsTest, TheLaterSaveOfAKeyWinsAndNoOtherKeyIsLost) {
    auto defaults = open();
    defaults->setString("codec", "h264");
    ASSERT_TRUE(defaults->synchronize());

    replaceFromAnotherProcess(file(), R"({"codec": "hevc", "theirs": 1})");
    defaults->setString("codec", "automatic");  // this process saves last
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(open()->stringForKey("codec"), "automatic") << readAll(file());
    EXPECT_EQ(open()->integerForKey("theirs"), 1) << readAll(file());

    replaceFromAnotherProcess(file(), R"({"codec": "hevc", "theirs": 2})");  // the other saves last
    // This store's change to codec was already saved, so only maxBitrate is pending. Writing back
    // everything in memory would restore "automatic" over the other writer's "hevc".
    defaults->setInteger("maxBitrate", 4000000);
    ASSERT_TRUE(defaults->synchronize());
    auto reopened = open();
    EXPECT_EQ(reopened->stringForKey("codec"), "hevc") << readAll(file());
    EXPECT_EQ(reopened->integerForKey("theirs"), 2);
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 4000000);
}

// Two stores on one file, each on its own storage queue, saving at the same time (as two
// processes would): the folder's lock makes them take turns, so every key of both arrives.
TEST_F(UserDefaultsTest, TwoWritersSavingAtOnceLoseNoKey) {
    auto first = open();
    // Needs a queue of its own: on a shared one the two stores' saves would already run one after
    // another, and the folder's lock would not be put to the test.
    auto second = UserDefaults::open(domain, folder_ / "pelmaris", std::make_shared<SerialQueue>("second.storage"));
    std::thread a([&] {
        for (int i = 0; i < 100; ++i) {
            first->setInteger("first-" + std::to_string(i), i);
        }
    });
    std::thread b([&] {
        for (int i = 0; i < 100; ++i) {
            second->setInteger("second-" + std::to_string(i), i);
        }
    });
    a.join();
    b.join();
    // Each store waits for its own saves only, so both must be synchronized before the file is
    // read.
    ASSERT_TRUE(first->synchronize());
    ASSERT_TRUE(second->synchronize());
    auto reopened = open();
    for (int i = 0; i < 100; ++i) {
        // Compared through object(), because integerForKey() gives 0 for a lost key, which is the
        // right value for i = 0.
        EXPECT_EQ(reopened->object("first-" + std::to_string(i)), UserDefaults::Value(std::int64_t{i}));
        EXPECT_EQ(reopened->object("second-" + std::to_string(i)), UserDefaults::Value(std::int64_t{i}));
    }
}

// A file damaged while the host runs is kept aside at the next save, never overwritten; the
// values in memory are saved in its place.
TEST_F(UserDefaultsTest, AFileDamagedSinceItWasReadIsKeptAsideAtTheNextSave) {
    auto defaults = open();
    defaults->setInteger("maxBitrate", 3000000);
    ASSERT_TRUE(defaults->synchronize());
    // Cut off inside a key, with no closing quote or brace, so the text no longer parses as JSON.
    replaceFromAnotherProcess(file(), R"({"maxBitrate": 3000000, "half-written)");
    LogCapture logs;
    defaults->setBool("shareClipboard", false);
    ASSERT_TRUE(defaults->synchronize());
    auto aside = file();
    aside += ".unreadable";
    EXPECT_EQ(readAll(aside), R"({"maxBitrate": 3000000, "half-written)");
    EXPECT_TRUE(logs.containsFragment("became unreadable"));
    auto reopened = open();
    // This value was saved before the damage and was not pending, so it shows that the new file is
    // built from all the stored values in memory and not just from the latest change.
    EXPECT_EQ(reopened->integerForKey("maxBitrate"), 3000000);
    EXPECT_FALSE(reopened->boolForKey("shareClipboard"));
}
