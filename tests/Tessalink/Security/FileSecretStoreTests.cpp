#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/FileSecretStore.hpp"
#include "Tessalink/Security/HostSecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/TempFolder.hpp"

namespace Tessalink {
namespace {

using Testing::TempFolder;
namespace fs = std::filesystem;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

std::shared_ptr<FileSecretStore> openStore(const fs::path& folder) {
    auto store = FileSecretStore::open(folder);
    if (!store) {
        ADD_FAILURE() << store.error().toString();
        return nullptr;
    }
    return *store;
}

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string contentsOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSecretStoreTests, KeepsBlobsPerAccountInPrivateFiles) {
    TempFolder temp;
    const auto folder = temp / "data/pelmaris/secrets/svc";
    auto store = openStore(folder);
    ASSERT_TRUE(store);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(temp / "data/pelmaris"), 0700u);

    EXPECT_FALSE(store->read("identity.key")->has_value());
    EXPECT_TRUE(store->erase("identity.key").has_value());

    Bytes every(256);
    for (int i = 0; i < 256; ++i) {
        every[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(store->write(every, "identity.key").has_value());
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
    EXPECT_EQ(namesIn(temp.path()), std::vector<std::string>{"secrets"});
    EXPECT_FALSE(store->write(text("x"), "").has_value());
}

TEST(FileSecretStoreTests, NeverFollowsALink) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    auto store = openStore(folder);
    const auto outside = temp / "outside";
    std::ofstream(outside) << "precious";
    fs::create_symlink(outside, folder / "identity.key");

    auto read = store->read("identity.key");
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), SecurityError::keychain(ELOOP));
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
    EXPECT_TRUE(linked.error() == SecurityError::keychain(ELOOP) || linked.error() == SecurityError::keychain(ENOTDIR))
        << linked.error().toString();
}

TEST(FileSecretStoreTests, TightensALooseFolderAndRefusesAForeignOne) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    fs::create_directory(folder);
    ::chmod(folder.c_str(), 0755);
    ASSERT_TRUE(openStore(folder));
    EXPECT_EQ(modeOf(folder), 0700u);

    const auto file = temp / "plain";
    std::ofstream(file) << "x";
    EXPECT_EQ(FileSecretStore::open(file).error(), SecurityError::keychain(ENOTDIR));

    if (::geteuid() == 0) {
        const auto foreign = temp / "foreign";
        fs::create_directory(foreign);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_EQ(FileSecretStore::open(foreign).error(), SecurityError::keychain(EPERM));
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
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto written = store->write(Bytes(1000, 'n'), "paired-devices");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), SecurityError::keychain(EFBIG));
    EXPECT_EQ(store->read("paired-devices")->value(), text("old"));
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"paired-devices"});
}

TEST(FileSecretStoreTests, DefaultFolderFollowsXdgDataHome) {
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string data = savedData ? savedData : "";
    const std::string home = savedHome ? savedHome : "";
    ::setenv("XDG_DATA_HOME", "/x/data", 1);
    EXPECT_EQ(FileSecretStore::defaultFolder("com.quarrywren.Pelmaris.host"),
              fs::path("/x/data/pelmaris/secrets/com.quarrywren.Pelmaris.host"));
    ::setenv("XDG_DATA_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(FileSecretStore::defaultFolder("svc"), fs::path("/home/u/.local/share/pelmaris/secrets/svc"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(FileSecretStore::defaultFolder("../svc"), fs::path("/home/u/.local/share/pelmaris/secrets/%2E.%2Fsvc"));
    savedData ? ::setenv("XDG_DATA_HOME", data.c_str(), 1) : ::unsetenv("XDG_DATA_HOME");
    savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

TEST(FileSecretStoreTests, CarriesAnIdentityAndPairingsAcrossStarts) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    std::shared_ptr<SecretStore> store = openStore(folder);
    auto identity = DeviceIdentity::loadOrCreate(*store, "Pelmaris");
    ASSERT_TRUE(identity.has_value());
    auto trust = TrustStore::open(store);
    ASSERT_TRUE(trust.has_value());
    ASSERT_TRUE((*trust)->add(PairedDevice{Fingerprint{Bytes(32, 7)}, "iPad", 3.5}, asio::use_future).get().has_value());

    std::shared_ptr<SecretStore> again = openStore(folder);
    EXPECT_EQ(DeviceIdentity::loadOrCreate(*again, "Pelmaris")->fingerprint(), identity->fingerprint());
    EXPECT_EQ((*TrustStore::open(again))->all(), (*trust)->all());
}

// ---- which store the host uses

struct Availability {
    bool available = true;
    int calls = 0;
    std::function<std::expected<void, SecurityError>()> check() {
        return [this]() -> std::expected<void, SecurityError> {
            ++calls;
            if (available) {
                return {};
            }
            return std::unexpected(SecurityError::keychain(2));
        };
    }
};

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
        EXPECT_EQ(markerIn(folder), c.availableFirst ? "keychain" : "file") << c.what;

        availability.available = c.availableLater;
        auto later = openHostSecretStore("svc", folder, availability.check());
        if (c.later) {
            ASSERT_TRUE(later.has_value()) << c.what;
            EXPECT_EQ(later->backend, *c.later) << c.what;
        } else {
            ASSERT_FALSE(later.has_value()) << c.what;
            EXPECT_EQ(later.error(), SecurityError::keychain(2));
        }
        EXPECT_EQ(markerIn(folder), c.availableFirst ? "keychain" : "file") << c.what;
    }
}

TEST(HostSecretStoreTests, FileSecretsWithoutAMarkerKeepTheFileStore) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    {
        auto store = openStore(folder);
        ASSERT_TRUE(DeviceIdentity::loadOrCreate(*store, "Pelmaris").has_value());
    }
    Availability availability{true};
    auto chosen = openHostSecretStore("svc", folder, availability.check());
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->backend, SecretBackend::file);
    EXPECT_EQ(markerIn(folder), "file");
    EXPECT_TRUE(chosen->store->read(std::string(identityKeyAccount))->has_value());
}

TEST(HostSecretStoreTests, AnUnknownMarkerIsAnError) {
    TempFolder temp;
    const auto folder = temp / "secrets";
    ASSERT_TRUE(openStore(folder)->write(text("kwallet"), secretBackendMarkerAccount).has_value());
    Availability availability{true};
    auto chosen = openHostSecretStore("svc", folder, availability.check());
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(markerIn(folder), "kwallet");
}

}  // namespace
}  // namespace Tessalink
