/*
 * Runs the file-backed secret store against real temporary folders, then the code that chooses
 * between it and the Secret Service. Tests open a store, act through it, and look at the folder
 * directly with plain file calls, so what the store reports is compared with what is on disk.
 * Opening the same folder again stands for the next start of the program. The choice tests mostly
 * pass in a check whose answer they set themselves. Some tests change process-wide state, such as
 * the file size limit or the environment, and put it back before they end.
 */
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <set>

#include "Tessalink/Core/SerialQueue.hpp"
#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/HostSecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/StalledWriter.hpp"
#include "tests/support/TempFolder.hpp"

namespace Tessalink {
namespace {

using Testing::TempFolder;
namespace fs = std::filesystem;

// When the identities of these tests are created; their certificates are valid for 20 years from it.
const DeviceIdentity::Time identityCreated = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Copies the characters without a terminating zero, so text("old") is three bytes.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Turns a failed open into a recorded test failure and a null pointer. ADD_FAILURE is used because
// the ASSERT macros return without a value and cannot stand in a function that returns one.
std::shared_ptr<FileSecretStore> openStore(const fs::path& folder) {
    auto store = FileSecretStore::open(folder);
    if (!store) {
        ADD_FAILURE() << store.error().toString();
        return nullptr;
    }
    return *store;
}

// Uses lstat, so a link would report its own mode and not that of its target. The mask keeps
// setuid, setgid and sticky along with the permission bits, so a comparison with 0700 also shows
// that none of those three is set.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Sorted because directory iteration has no defined order. Hidden names are included, so a
// leftover temporary file shows up here, and it comes before names that begin with a letter.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads around the store, byte for byte. A file that cannot be opened gives the same empty string
// as an empty file, so callers that must tell the two apart check for existence first.
std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSecretStoreTests, KeepsBlobsPerAccountInPrivateFiles) {
    TempFolder temp;
    // None of these nested folders exists yet, so open has to create the whole chain. The mode of
    // a folder in the middle is checked as well as that of the last one.
    const auto folder = temp / "data/pelmaris/secrets/svc";
    auto store = openStore(folder);
    ASSERT_TRUE(store);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(temp / "data/pelmaris"), 0700u);

    // The result has two layers: the outer one says whether the read worked, the inner one whether
    // the account has a blob. A missing account is a successful read of nothing, and erasing it
    // succeeds too.
    EXPECT_FALSE(store->read("identity.key")->has_value());
    EXPECT_TRUE(store->erase("identity.key").has_value());

    // Holds all 256 byte values, so a zero, a newline or a byte above 0x7F that was treated as
    // text would show up as a difference.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) {
        every[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(store->write(every, "identity.key").has_value());
    // An empty blob is still a blob: it must read back as zero bytes and not as a missing account.
    ASSERT_TRUE(store->write(Bytes{}, "empty").has_value());
    ASSERT_TRUE(store->write(text("first"), "paired-devices").has_value());
    ASSERT_TRUE(store->write(text("second"), "paired-devices").has_value());
    EXPECT_EQ(store->read("identity.key")->value(), every);
    EXPECT_EQ(store->read("empty")->value(), Bytes{});
    EXPECT_EQ(store->read("paired-devices")->value(), text("second"));
    EXPECT_EQ(modeOf(folder / "identity.key"), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"empty", "identity.key", "paired-devices"}));

    ASSERT_TRUE(store->erase("paired-devices").has_value());
    EXPECT_FALSE(store->read("paired-devices")->has_value());

    // Another store object on the same folder (the next start) reads the same blobs.
    EXPECT_EQ(openStore(folder)->read("identity.key")->value(), every);
}

TEST(FileSecretStoreTests, AccountNamesCannotLeaveTheFolder) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    auto store = openStore(folder);
    // Left is the account, right its file name. A leading dot, a slash, a percent sign and
    // non-ASCII bytes become %XX, while later dots stay, as in "identity.cert". The ï is two UTF-8
    // bytes, hence %C3%AF. Encoding the percent sign itself keeps an account literally called
    // "%2Ehidden" from sharing the file of ".hidden".
    const std::pair<std::string, std::string> cases[] = {
        {"../escape", "%2E.%2Fescape"}, {"..", "%2E."},     {".hidden", "%2Ehidden"},           {"a/b", "a%2Fb"},
        {"naïve", "na%C3%AFve"},        {"100%", "100%25"}, {"identity.cert", "identity.cert"},
    };
    for (const auto& [account, file] : cases) {
        EXPECT_EQ(FileSecretStore::fileNameForAccount(account), file);
        ASSERT_TRUE(store->write(text(account), account).has_value()) << account;
        EXPECT_EQ(contentsOf(folder / file), account);
        EXPECT_EQ(store->read(account)->value(), text(account));
    }
    // Had "../escape" been used as a path, a file named "escape" would now lie beside the secrets
    // folder.
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"secrets"});
    // An empty account would leave no file name to write to, so it is refused with an error.
    EXPECT_FALSE(store->write(text("x"), "").has_value());
}

TEST(FileSecretStoreTests, NeverFollowsALink) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    auto store = openStore(folder);
    const auto outside = temp / "outside";
    // The stream is a temporary, closed at the end of the statement, so the contents are on file
    // before the store meets the link.
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, folder / "identity.key");

    auto read = store->read("identity.key");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), SecurityError::fileStore((folder / "identity.key").string(), ELOOP));
    // A write replaces the link itself and leaves its target alone.
    ASSERT_TRUE(store->write(text("new"), "identity.key").has_value());
    EXPECT_EQ(contentsOf(outside), "precious");
    EXPECT_FALSE(fs::is_symlink(folder / "identity.key"));
    EXPECT_EQ(store->read("identity.key")->value(), text("new"));

    // The secrets folder itself may not be a link.
    fs::create_directory(temp / "elsewhere");
    fs::create_directory_symlink(temp / "elsewhere", temp / "linked");
    auto linked = FileSecretStore::open(temp / "linked");
    ASSERT_FALSE(linked.has_value());
    const auto linkedPath = (temp / "linked").string();
    // Opening a link as a folder without following it can be reported as a link or as something
    // that is not a folder, depending on the open flags, so both codes pass.
    EXPECT_TRUE(linked.error() == SecurityError::fileStore(linkedPath, ELOOP) ||
                linked.error() == SecurityError::fileStore(linkedPath, ENOTDIR))
        << linked.error().toString();
}

TEST(FileSecretStoreTests, TightensALooseFolderAndRefusesAForeignOne) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    // The mode is set in a separate step because the one create_directory gives depends on the
    // umask.
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(openStore(folder));
    EXPECT_EQ(modeOf(folder), 0700u);

    const auto file = temp / "plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(FileSecretStore::open(file).error(), SecurityError::fileStore(file.string(), ENOTDIR));

    // Giving a folder to another user needs root. Root is not held back by permission bits, so the
    // EPERM expected here has to come from a check of the owner.
    if (::geteuid() == 0) {
        const auto foreign = temp / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(FileSecretStore::open(foreign).error(), SecurityError::fileStore(foreign.string(), EPERM));
    }
}

TEST(FileSecretStoreTests, AFailedWriteKeepsTheOldBlob) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    auto store = openStore(folder);
    ASSERT_TRUE(store->write(text("old"), "paired-devices").has_value());

    // A file size limit makes the write fail part-way, even for root.
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // By default SIGXFSZ ends the process. Once it is ignored, the write that passes the limit
    // fails with EFBIG instead, so this has to come before the limit is lowered.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit alone; the hard limit stays, so the old value can be restored without
    // privileges. With 8 bytes allowed, the 1000-byte blob cannot be written in full, while the
    // three bytes of "old" are already in place.
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked after the limit is lifted, because the limit applies to the
    // whole process, including a test report written to a file.
    auto written = store->write(Bytes(1000, 'n'), "paired-devices");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), SecurityError::fileStore((folder / "paired-devices").string(), EFBIG));
    EXPECT_EQ(store->read("paired-devices")->value(), text("old"));
    // The folder has not been opened again since the failure, so the failing write itself must
    // have removed its partial file.
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"paired-devices"});
}

TEST(FileSecretStoreTests, AWriteKilledHalfwayIsNeverReadAndGoesAtTheNextOpen) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    ASSERT_TRUE(openStore(folder)->write(text("old"), "paired-devices").has_value());

    // Another process writes the same account and is killed before its blob is in place.
    Testing::StalledWriter writer([&folder] {
        // The outcome is dropped because this write is meant to be stopped before it can return
        // one.
        if (auto store = FileSecretStore::open(folder)) {
            (void)(*store)->write(Bytes(4096, 'n'), "paired-devices");
        }
    });
    if (!writer.stalled()) {
        GTEST_SKIP() << "no seccomp filter on this system";
    }
    // Two names are expected: the old blob and the temporary file. The dot sorts before the "p" of
    // "paired-devices", so the temporary file is at the front.
    const auto during = namesIn(folder);
    ASSERT_EQ(during.size(), 2u);
    const auto& leftover = during.front();
    ASSERT_EQ(leftover.rfind(".tmp-", 0), 0u) << leftover;
    // All 4096 bytes are already there, so the writer stopped after filling the temporary file and
    // before giving it the account's name.
    EXPECT_EQ(contentsOf(folder / leftover), std::string(4096, 'n'));

    // While its writer lives, opening the folder leaves the write alone.
    auto store = openStore(folder);
    EXPECT_EQ(namesIn(folder), during);

    writer.kill();
    // Not data: the account still reads the old blob, and no account reaches the file.
    EXPECT_EQ(store->read("paired-devices")->value(), text("old"));
    // The leading dot of an account is encoded, so this read looks for a file that starts with
    // "%2Etmp-" and finds none.
    EXPECT_FALSE(store->read(leftover)->has_value());
    // The next open removes it.
    Testing::LogCapture logs;
    EXPECT_EQ(openStore(folder)->read("paired-devices")->value(), text("old"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"paired-devices"});
    EXPECT_TRUE(logs.containsFragment("Removed 1 temporary file(s) of interrupted writes"));
}

TEST(FileSecretStoreTests, OnlyTemporaryFilesOfItsOwnWritesAreRemoved) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    fs::create_directories(folder);
    // The flag says whether opening the folder removes the file. The name must be ".tmp-" followed
    // by exactly 16 lowercase hex digits: 15 or 17 digits, capitals, a missing dot or a "g" each
    // keep the file. A looser match would delete files that no write of the store created.
    const std::pair<std::string, bool> cases[] = {
        {".tmp-0123456789abcdef", true},   {".tmp-0123456789abcde", false}, {".tmp-0123456789ABCDEF", false},
        {".tmp-0123456789abcdef0", false}, {"tmp-0123456789abcdef", false}, {".tmp-0123456789abcdeg", false},
    };
    for (const auto& [name, removed] : cases) {
        std::ofstream(folder / name) << "left";
    }
    // A folder of that name is not a file a write left.
    fs::create_directory(folder / ".tmp-fedcba9876543210");
    ASSERT_TRUE(openStore(folder));
    for (const auto& [name, removed] : cases) {
        EXPECT_EQ(fs::exists(folder / name), !removed) << name;
    }
    EXPECT_TRUE(fs::is_directory(folder / ".tmp-fedcba9876543210"));
}

// A read's outcome without the blob.
std::expected<void, SecurityError> outcomeOf(const std::expected<std::optional<Bytes>, SecurityError>& read) {
    // Gives reads the same result type as writes and erases, so that one table can hold all three.
    // An account without a blob counts as success here.
    if (!read) {
        return std::unexpected(read.error());
    }
    return {};
}

TEST(FileSecretStoreTests, AFailureNamesTheFileAndTheSystemsText) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    auto store = openStore(folder);
    // The target does not exist. Following the link would give ENOENT, so ELOOP also shows that it
    // was not followed.
    fs::create_symlink(temp / "elsewhere", folder / "identity.key");
    // A folder sits where the blob's file belongs, and it has to survive the failed erase for the
    // write case to meet it too.
    fs::create_directory(folder / "paired-devices");

    // The calls run while the table is being built, in the order of its rows; the loop below
    // merely compares the stored results.
    struct Case {
        const char* what;
        std::expected<void, SecurityError> result;
        std::string path;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"read through a link", outcomeOf(store->read("identity.key")), "identity.key", ELOOP,
         "Too many levels of symbolic links"},
        {"read of a folder", outcomeOf(store->read("paired-devices")), "paired-devices", EINVAL,
         "Invalid argument"},
        {"erase of a folder", store->erase("paired-devices"), "paired-devices", EISDIR, "Is a directory"},
        {"write over a folder", store->write(text("x"), "paired-devices"), "paired-devices", EISDIR,
         "Is a directory"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.what;
        const auto path = (folder / c.path).string();
        EXPECT_EQ(c.result.error(), SecurityError::fileStore(path, c.code, c.text)) << c.what;
        // The path says whose home this is: it shows in logs only where private values do.
        const auto shown = Log::showsPrivateValues() ? "\"" + path + "\"" : std::string("<private>");
        EXPECT_EQ(c.result.error().toString(), "fileStore(" + shown + ", \"" + c.text + "\")") << c.what;
        // Shown to the user, who owns the home, it is said in full and in words.
        EXPECT_EQ(c.result.error().description(), path + ": " + c.text) << c.what;
    }
}

// Makes fsync of the descriptor `fd` fail with EIO on the thread of `queue`, as on a disk that
// cannot be flushed; every other thread and descriptor works as before, and the filter ends
// with the queue. False when the system does not allow the filter.
bool flushingFailsOn(SerialQueue& queue, int fd) {
    // Runs on the queue's own thread because the filter applies to the thread that installs it.
    // The low bits of the seccomp return value carry the errno that the blocked call reports. As
    // sync waits, the filter is in place before the caller goes on.
    return queue.sync([fd] { return Testing::filterFlushes(SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA), fd); });
}

// The descriptor through which `store` holds its folder.
int folderDescriptor(const fs::path& folder) {
    // Entries here are links to what the descriptors have open. A descriptor may close during the
    // walk; the error code overload then yields an empty path, which does not match, instead of
    // throwing. The comparison is by text, so `folder` must be spelled as the kernel resolves it,
    // without links in it. Returns -1 when nothing matches.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == folder) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

TEST(FileSecretStoreTests, AFolderThatCannotBeFlushedStillReportsWhatItHolds) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    std::shared_ptr<FileSecretStore> store = openStore(folder);
    ASSERT_TRUE(store);
    // The storage queue is where every write of the store runs.
    auto storage = std::make_shared<SerialQueue>("com.quarrywren.Pelmaris.storage");
    auto trust = TrustStore::open(store, storage);
    ASSERT_TRUE(trust.has_value());
    // The fill bytes 1, 2 and 3 give three different 32-byte fingerprints.
    const PairedDevice kept{Fingerprint{Bytes(32, 1)}, "Kept", 1};
    const PairedDevice revoked{Fingerprint{Bytes(32, 2)}, "Revoked", 2};
    const PairedDevice added{Fingerprint{Bytes(32, 3)}, "Added", 3};
    // use_future turns the asynchronous call into one that the test can wait for. These writes
    // come before the filter, so the folder starts from a state that was flushed normally.
    ASSERT_TRUE((*trust)->add(kept, asio::use_future).get().has_value());
    ASSERT_TRUE((*trust)->add(revoked, asio::use_future).get().has_value());
    ASSERT_TRUE(store->write(text("old"), "identity.key").has_value());
    // The filter picks out its calls by descriptor number, so the number has to be known before it
    // is installed.
    const int folderFd = folderDescriptor(folder);
    ASSERT_GE(folderFd, 0);

    Testing::LogCapture logs;
    std::expected<void, SecurityError> removed, addedResult, written, erased;
    // From here on, flushing the folder fails on the storage thread until the queue ends, so all
    // setup has to be done by now.
    if (!flushingFailsOn(*storage, folderFd)) {
        GTEST_SKIP() << "no seccomp filter on this system";
    }
    removed = (*trust)->remove(revoked.fingerprint, asio::use_future).get();
    addedResult = (*trust)->add(added, asio::use_future).get();
    // These calls go straight to the store, without the trust store to put them on the queue. From
    // the test's own thread their flush would succeed and the case would not be tested.
    storage->sync([&] {
        written = store->write(text("new"), "identity.cert");
        erased = store->erase("identity.key");
    });
    // Each change is in the folder, so each reports success...
    EXPECT_TRUE(removed.has_value()) << removed.error().toString();
    EXPECT_TRUE(addedResult.has_value()) << addedResult.error().toString();
    EXPECT_TRUE(written.has_value()) << written.error().toString();
    EXPECT_TRUE(erased.has_value()) << erased.error().toString();
    // ...memory agrees with the folder, so a revoked device is no longer trusted...
    EXPECT_FALSE((*trust)->isTrusted(revoked.fingerprint));
    EXPECT_EQ((*trust)->all(), (std::vector<PairedDevice>{kept, added}));
    // A second trust store on a newly opened folder has nothing but the files to go by, so equal
    // lists mean that memory and disk agree.
    EXPECT_EQ((*TrustStore::open(openStore(folder)))->all(), (*trust)->all());
    EXPECT_EQ(store->read("identity.cert")->value(), text("new"));
    EXPECT_FALSE(store->read("identity.key")->has_value());
    // ...and the missing flush is not hidden.
    EXPECT_TRUE(logs.containsFragment("could not flush its folder to disk: Input/output error"));
}

TEST(FileSecretStoreTests, DefaultFolderFollowsXdgDataHome) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied because setenv may overwrite or free the strings that getenv returned.
    // The pointers are used afterwards just to tell an unset variable from an empty one.
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(FileSecretStore::defaultFolder("com.quarrywren.Pelmaris.host"),
              fs::path("/x/data/pelmaris/secrets/com.quarrywren.Pelmaris.host"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    // A relative XDG_DATA_HOME is ignored, and the folder falls back to .local/share under HOME.
    EXPECT_EQ(FileSecretStore::defaultFolder("svc"), fs::path("/home/u/.local/share/pelmaris/secrets/svc"));
    ::unsetenv("XDG_DATA_HOME");
    // The service name is encoded in the same way as an account, so "../svc" stays a single folder
    // name below "secrets".
    EXPECT_EQ(FileSecretStore::defaultFolder("../svc"), fs::path("/home/u/.local/share/pelmaris/secrets/%2E.%2Fsvc"));
    // A variable that was unset is unset again and not left as an empty string, which other code
    // could treat differently.
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(FileSecretStoreTests, CarriesAnIdentityAndPairingsAcrossStarts) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    std::shared_ptr<SecretStore> store = openStore(folder);
    auto identity = DeviceIdentity::loadOrCreate(*store, "Pelmaris", identityCreated);
    ASSERT_TRUE(identity.has_value());
    auto trust = TrustStore::open(store);
    ASSERT_TRUE(trust.has_value());
    ASSERT_TRUE((*trust)->add(PairedDevice{Fingerprint{Bytes(32, 7)}, "iPad", 3.5}, asio::use_future).get().has_value());

    std::shared_ptr<SecretStore> again = openStore(folder);
    // An identity created anew would have another fingerprint even with the same name and time, so
    // equality shows that the stored one was loaded.
    EXPECT_EQ(DeviceIdentity::loadOrCreate(*again, "Pelmaris", identityCreated)->fingerprint(), identity->fingerprint());
    EXPECT_EQ((*TrustStore::open(again))->all(), (*trust)->all());
}

// ---- which store the host uses

struct Availability {
    bool available = true;
    int calls = 0;
    // The returned function keeps a pointer to this object, so the object must outlive it, and a
    // later change of `available` also affects functions already handed out. The failure carries
    // both an error code and a reason, which the tests look for in the returned error and in the
    // log.
    std::function<std::expected<void, SecretServiceUnavailable>()> check() {
        return [this]() -> std::expected<void, SecretServiceUnavailable> {
            ++calls;
            if (available) {
                return {};
            }
            return std::unexpected(SecretServiceUnavailable{SecurityError::keychain(2), "The name is not activatable"});
        };
    }
};

// Existence is checked first because contentsOf would return an empty string for a missing marker
// as well as for an empty one.
std::optional<std::string> markerIn(const fs::path& folder) {
    if (!fs::exists(folder / std::string(secretBackendMarkerAccount))) {
        return std::nullopt;
    }
    return contentsOf(folder / std::string(secretBackendMarkerAccount));
}

TEST(HostSecretStoreTests, TheFirstChoiceIsRecordedAndKept) {
    struct Case {
        const char* what;
        bool availableFirst;
        bool availableLater;
        std::optional<SecretBackend> later;  // nullopt: the later start fails
    };
    // Rows are two starts on one folder: whether the Secret Service answers at the first, whether
    // it answers at the second, and what the second must then use.
    const Case cases[] = {
        {"keychain stays keychain", true, true, SecretBackend::keychain},
        {"keychain gone is an error, not a switch", true, false, std::nullopt},
        {"file stays file when a keychain appears", false, true, SecretBackend::file},
        {"file stays file", false, false, SecretBackend::file},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        const auto folder = temp / "secrets";
        Availability availability{c.availableFirst};
        auto first = openHostSecretStore("svc", folder, availability.check());
        ASSERT_TRUE(first.has_value()) << c.what;
        const auto firstBackend = c.availableFirst ? SecretBackend::keychain : SecretBackend::file;
        EXPECT_EQ(first->backend, firstBackend) << c.what;
        // The marker is written into the folder even when the secrets themselves go to the
        // keychain, so the next start can find the choice there.
        EXPECT_EQ(markerIn(folder), c.availableFirst ? "keychain" : "file") << c.what;

        // Stands for a Secret Service that appears or goes away between two starts.
        availability.available = c.availableLater;
        auto later = openHostSecretStore("svc", folder, availability.check());
        if (c.later) {
            ASSERT_TRUE(later.has_value()) << c.what;
            EXPECT_EQ(later->backend, *c.later) << c.what;
        } else {
            // Falling back here would open a folder that holds no identity, so the start fails
            // with the check's own error instead.
            ASSERT_FALSE(later.has_value()) << c.what;
            EXPECT_EQ(later.error(), SecurityError::keychain(2));
        }
        // The record must survive the second start unchanged, including the one that fails.
        EXPECT_EQ(markerIn(folder), c.availableFirst ? "keychain" : "file") << c.what;
    }
}

TEST(HostSecretStoreTests, FileSecretsWithoutAMarkerKeepTheFileStore) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    {
        // Opening the file store directly writes an identity but no marker, which leaves a folder
        // with secrets and no recorded choice.
        auto store = openStore(folder);
        ASSERT_TRUE(DeviceIdentity::loadOrCreate(*store, "Pelmaris", identityCreated).has_value());
    }
    Availability availability{true};
    // The Secret Service would answer here, so the file store can win only because of the identity
    // already in the folder. The choice is then recorded like any other.
    auto chosen = openHostSecretStore("svc", folder, availability.check());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->backend, SecretBackend::file);
    EXPECT_EQ(markerIn(folder), "file");
    EXPECT_TRUE(chosen->store->read(std::string(identityKeyAccount))->has_value());
}

TEST(HostSecretStoreTests, AnUnknownMarkerIsAnError) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    // The marker is an ordinary account in the folder, so the test can plant a value through the
    // store itself.
    ASSERT_TRUE(openStore(folder)->write(text("kwallet"), secretBackendMarkerAccount).has_value());
    Availability availability{true};
    auto chosen = openHostSecretStore("svc", folder, availability.check());
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error(), SecurityError::fileStore((folder / std::string(secretBackendMarkerAccount)).string(),
                                                       EINVAL, "unknown secret store \"kwallet\""));
    // The unknown value is left as it was and not replaced by a fresh choice.
    EXPECT_EQ(markerIn(folder), "kwallet");
}

// The folder is the designed store of a machine without a desktop session: choosing it is said
// once, at info level, with the reason, and nothing is said at error level. Later starts, which
// only follow the record, say nothing of it.
TEST(HostSecretStoreTests, TheChoiceIsSaidOnceAtInfoLevelWithItsReason) {
    struct Case {
        const char* what;
        bool available;
        bool identityInFolder;
        std::string said;
    };
    const Case cases[] = {
        {"no Secret Service", false, false,
         "Keeping this host's secrets in the secrets folder, as no Secret Service answers: The name is not "
         "activatable"},
        {"an identity already in the folder", true, true,
         "Keeping this host's secrets in the secrets folder, as it already holds this host's identity"},
        {"a Secret Service", true, false, "Keeping this host's secrets in the Secret Service"},
    };
    for (const auto& c : cases) {
        TempFolder temp;
        const auto folder = temp / "secrets";
        if (c.identityInFolder) {
            // The identity is created before the log capture begins, so nothing logged on the way
            // is counted.
            ASSERT_TRUE(DeviceIdentity::loadOrCreate(*openStore(folder), "Pelmaris", identityCreated).has_value());
        }
        Availability availability{c.available};
        std::vector<Testing::LogRecord> said;
        {
            Testing::LogCapture log;
            ASSERT_TRUE(openHostSecretStore("svc", folder, availability.check()).has_value()) << c.what;
            // The second start follows the marker left by the first. Were it to announce the
            // choice again, the count below would be 2.
            ASSERT_TRUE(openHostSecretStore("svc", folder, availability.check()).has_value()) << c.what;
            said = log.records();
        }
        ASSERT_EQ(said.size(), 1u) << c.what;
        EXPECT_EQ(said[0].text, c.said) << c.what;
        EXPECT_EQ(said[0].level, Log::Level::info) << c.what;
        EXPECT_EQ(said[0].category, "net") << c.what;
    }
}

// The same with the real check, in a process of its own whose session bus is nowhere: the
// fallback is chosen and said once at info level with D-Bus's own words, nothing at error level.
TEST(HostSecretStoreTests, NoSessionBusIsTheFolderSaidAtInfoLevel) {
    // In this style the child process runs the test binary anew, so it does not inherit the state
    // of threads from earlier tests, and the changed bus address stays inside the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        TempFolder temp;
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (temp / "no-bus").string()).c_str(), 1);
        Testing::LogCapture log;
        auto chosen = openHostSecretStore("svc", temp / "secrets", &KeychainStore::checkAvailable);
        const auto said = log.records();
        const std::string because = "Keeping this host's secrets in the secrets folder, as no Secret Service answers: ";
        // Requiring more text than the prefix shows that a reason follows it, without fixing the
        // wording, which comes from D-Bus.
        const bool once = said.size() == 1 && said[0].level == Log::Level::info && said[0].text.starts_with(because) &&
                          said[0].text.size() > because.size();
        // A failed expectation in the child would not reach the parent, so the verdict travels as
        // the exit status: 0 when all conditions hold, 1 otherwise.
        std::exit(chosen && chosen->backend == SecretBackend::file && once ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

// The reset text sends the user to the folder: the files it names are exactly those the identity
// and the pairings are kept in there, and deleting them leaves a folder that starts afresh on
// the same store.
TEST(HostSecretStoreTests, TheFilesToDeleteAreTheOnesTheFolderHolds) {
    EXPECT_EQ(hostSecretsToDelete(SecretBackend::keychain, "com.quarrywren.Pelmaris.host"),
              "the items named com.quarrywren.Pelmaris.host");
    const std::string named = hostSecretsToDelete(SecretBackend::file, "com.quarrywren.Pelmaris.host");
    EXPECT_EQ(named, "the files identity.key, identity.cert, paired-devices and paired-devices.unreadable");

    TempFolder temp;
    const auto folder = temp / "secrets";
    Availability none{false};
    auto opened = openHostSecretStore("svc", folder, none.check());
    ASSERT_TRUE(opened.has_value());
    auto identity = DeviceIdentity::loadOrCreate(*opened->store, "Pelmaris", identityCreated);
    ASSERT_TRUE(identity.has_value());
    auto trust = TrustStore::open(opened->store);
    ASSERT_TRUE(trust.has_value());
    ASSERT_TRUE((*trust)->add(PairedDevice{Fingerprint{Bytes(32, 7)}, "iPad", 3.5}, asio::use_future).get().has_value());
    // The steps above do not produce this file, so it is written by hand to have all four named
    // files in the folder.
    ASSERT_TRUE(opened->store->write(text("kept aside"), pairedDevicesUnreadableAccount).has_value());

    std::set<std::string> held;
    for (const auto& entry : fs::directory_iterator(folder)) {
        held.insert(entry.path().filename().string());
    }
    // The marker is not among the files the user is told to delete. It stays behind when they are
    // gone, so the next start still finds the recorded choice.
    held.erase(std::string(secretBackendMarkerAccount));
    // "a, b, c and d" read back as names.
    std::string rest = named.substr(std::string("the files ").size());
    // The 5 is the length of " and ", so the last separator becomes a comma like the others and
    // one loop can split the list.
    rest.replace(rest.rfind(" and "), 5, ", ");
    std::set<std::string> listed;
    // `end` starts at 0 just to enter the loop. At the last name find returns npos, the oversized
    // length makes substr stop at the end of the string, and the loop ends before the wrapped
    // `start` is used.
    for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 2) {
        end = rest.find(", ", start);
        listed.insert(rest.substr(start, end - start));
    }
    EXPECT_EQ(listed, held);

    for (const auto& file : listed) {
        fs::remove(folder / file);
    }
    auto again = openHostSecretStore("svc", folder, none.check());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->backend, SecretBackend::file);
    auto fresh = DeviceIdentity::loadOrCreate(*again->store, "Pelmaris", identityCreated);
    ASSERT_TRUE(fresh.has_value());
    // The name and creation time are the same as before, so a different fingerprint means that new
    // key material was made.
    EXPECT_NE(fresh->fingerprint(), identity->fingerprint());
    EXPECT_TRUE((*TrustStore::open(again->store))->all().empty());
}

}  // namespace
}  // namespace Tessalink
