/*
 * Exercises KeychainStore against a live Secret Service from two sides: through the store's own
 * read, write and erase, and through the secret-tool command, which sees the same items from
 * outside. The fixture fetches the shared keyring session before a test body runs, and fresh
 * service names keep the items of different stores apart. Later tests put a device identity, a
 * trust list and the host's choice of backend on top of the store. The last test stops the
 * keyring, so its work happens in a child process that reports through its exit code.
 */
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "Tessalink/Security/DeviceIdentity.hpp"
#include "Tessalink/Security/HostSecretStore.hpp"
#include "Tessalink/Security/KeychainStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/RunCommand.hpp"
#include "tests/support/SecretServiceSession.hpp"
#include "tests/support/TempFolder.hpp"

namespace Tessalink {
namespace {

using Testing::runCommand;
using Testing::SecretServiceSession;
using Testing::shellQuoted;

// When the identities of these tests are created; their certificates are valid for 20 years from it.
const DeviceIdentity::Time identityCreated = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};

// Copies the characters without a terminating zero, so text("second") is 6 bytes and compares
// equal to what secret-tool prints.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every test uses a service name of its own, so tests sharing the keyring never meet.
std::string uniqueService() {
    // The process id separates processes that share a keyring, and the counter separates calls
    // within one process: process 4711 gets names ending in .4711.0, then .4711.1.
    static std::atomic<int> counter{0};
    return "com.quarrywren.Pelmaris.test." + std::to_string(::getpid()) + "." + std::to_string(counter++);
}

// Talks to a real gnome-keyring on a private bus; if it cannot start, the test fails.
class KeychainStoreTests : public ::testing::Test {
protected:
    // A failed ASSERT here makes googletest skip the test body, so bodies can rely on session_
    // being set.
    void SetUp() override {
        auto session = SecretServiceSession::shared();
        ASSERT_TRUE(session.has_value()) << "the test keyring could not start: " << session.error();
        session_ = *session;
    }

    // The number of items secret-tool (a client we did not write) finds for the account.
    int itemsFound(const std::string& service, const std::string& account) {
        const auto found =
            runCommand("secret-tool search --all service " + shellQuoted(service) + " account " + shellQuoted(account));
        int items = 0;
        // Each item in the output is headed by its object path in brackets, so counting "[/"
        // counts items. Two such headings give 2, and output without one gives 0.
        for (std::size_t at = found.output.find("[/"); at != std::string::npos; at = found.output.find("[/", at + 1)) {
            ++items;
        }
        return items;
    }

    SecretServiceSession* session_ = nullptr;
};

TEST_F(KeychainStoreTests, ReadsWritesAndDeletesBinaryBlobs) {
    KeychainStore store(uniqueService());
    // A read has two layers: the outer one says whether the keyring answered, the inner one
    // whether the item exists. A missing item is thus a success with nothing inside, and erasing
    // one succeeds too.
    EXPECT_FALSE(store.read("identity.key")->has_value());
    EXPECT_TRUE(store.erase("never written").has_value());

    // Holds each byte value once, from 255 down to 0, so a secret handled as text would be cut at
    // the zero byte or altered.
    Bytes every(256);
    for (int i = 0; i < 256; ++i) {
        every[i] = static_cast<std::uint8_t>(255 - i);
    }
    ASSERT_TRUE(store.write(every, "identity.key").has_value());
    auto read = store.read("identity.key");
    ASSERT_TRUE(read.has_value()) << read.error().toString();
    EXPECT_EQ(read->value(), every);

    ASSERT_TRUE(store.write(Bytes{}, "empty").has_value());
    EXPECT_EQ(store.read("empty")->value(), Bytes{});

    ASSERT_TRUE(store.erase("identity.key").has_value());
    EXPECT_FALSE(store.read("identity.key")->has_value());
}

TEST_F(KeychainStoreTests, WritingAgainReplacesTheItem) {
    const auto service = uniqueService();
    KeychainStore store(service);
    ASSERT_TRUE(store.write(text("first"), "paired-devices").has_value());
    ASSERT_TRUE(store.write(text("second"), "paired-devices").has_value());
    EXPECT_EQ(store.read("paired-devices")->value(), text("second"));
    // Reading back "second" would also succeed if the first item were still there beside it; the
    // count from outside shows that the write replaced it.
    EXPECT_EQ(itemsFound(service, "paired-devices"), 1);
    // Another client sees the same secret under the two attributes.
    const auto looked = runCommand("secret-tool lookup service " + shellQuoted(service) + " account paired-devices");
    EXPECT_EQ(looked.exitCode, 0) << looked.output;
    EXPECT_EQ(looked.output, "second");
}

TEST_F(KeychainStoreTests, ServicesAndAccountsAreSeparate) {
    KeychainStore a(uniqueService());
    KeychainStore b(uniqueService());
    ASSERT_TRUE(a.write(text("a key"), "identity.key").has_value());
    ASSERT_TRUE(a.write(text("a cert"), "identity.cert").has_value());
    ASSERT_TRUE(b.write(text("b key"), "identity.key").has_value());
    EXPECT_EQ(a.read("identity.key")->value(), text("a key"));
    EXPECT_EQ(a.read("identity.cert")->value(), text("a cert"));
    EXPECT_EQ(b.read("identity.key")->value(), text("b key"));
    // Both services hold an account of this name, so the erase must match on the service as well
    // as the account.
    ASSERT_TRUE(b.erase("identity.key").has_value());
    EXPECT_EQ(a.read("identity.key")->value(), text("a key"));
}

TEST_F(KeychainStoreTests, ConcurrentCallersEachGetTheirOwnBlob) {
    KeychainStore store(uniqueService());
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string account = "account-" + std::to_string(t);
            for (int i = 0; i < 10; ++i) {
                // The blob names its thread and round, such as "account-2/7", so an answer meant
                // for another caller or left from an earlier round is recognised.
                const Bytes blob = text(account + "/" + std::to_string(i));
                auto read = store.write(blob, account).has_value() ? store.read(account) : std::nullopt;
                // A failed write, a failed read, a missing item and a different blob all count as
                // wrong.
                if (!read || !read->has_value() || **read != blob) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(KeychainStoreTests, CarriesAnIdentityAndPairingsAcrossStarts) {
    const auto service = uniqueService();
    auto store = std::make_shared<KeychainStore>(service);
    auto identity = DeviceIdentity::loadOrCreate(*store, "Pelmaris", identityCreated);
    ASSERT_TRUE(identity.has_value()) << identity.error().toString();
    auto trust = TrustStore::open(store);
    ASSERT_TRUE(trust.has_value());
    const PairedDevice ipad{Fingerprint{Bytes(32, 9)}, "iPad", 12.25};
    ASSERT_TRUE((*trust)->add(ipad, asio::use_future).get().has_value());

    auto again = std::make_shared<KeychainStore>(service);
    // A fresh store object on the same service must find the saved identity. Had the key been
    // created anew, the fingerprints compared below would differ.
    auto reloaded = DeviceIdentity::loadOrCreate(*again, "Pelmaris", identityCreated);
    ASSERT_TRUE(reloaded.has_value());
    EXPECT_EQ(reloaded->fingerprint(), identity->fingerprint());
    EXPECT_EQ((*TrustStore::open(again))->all(), std::vector<PairedDevice>{ipad});

    ASSERT_TRUE(eraseIdentityAndPairings(*again).has_value());
    EXPECT_EQ(itemsFound(service, "identity.key"), 0);
    EXPECT_EQ(itemsFound(service, "paired-devices"), 0);
}

TEST_F(KeychainStoreTests, TheHostChoosesTheSecretServiceWhenItAnswers) {
    EXPECT_TRUE(KeychainStore::checkAvailable().has_value());
    Testing::TempFolder temp;
    // A folder is offered as well, but the real availability check succeeds, so the keychain
    // backend must be picked.
    auto chosen = openHostSecretStore(uniqueService(), temp / "secrets", &KeychainStore::checkAvailable);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().toString();
    EXPECT_EQ(chosen->backend, SecretBackend::keychain);
}

// Runs in a child process of its own, because the keyring it stops cannot come back.
TEST_F(KeychainStoreTests, AVanishedSecretServiceIsAnErrorAndChangesNothing) {
    // In this style googletest starts the test binary again for the child, which runs SetUp afresh
    // and so stops a keyring of its own, not the one the other tests use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto vanish = [this] {
        auto store = std::make_shared<KeychainStore>(uniqueService());
        auto trust = TrustStore::open(store);
        const PairedDevice kept{Fingerprint{Bytes(32, 1)}, "Kept", 1};
        // Exit code 10 means the preparation failed while the keyring still ran, 11 that something
        // misbehaved after it stopped.
        if (!trust || !(*trust)->add(kept, asio::use_future).get()) {
            std::exit(10);
        }
        session_->stopKeyringForTest();
        auto added = (*trust)->add(PairedDevice{Fingerprint{Bytes(32, 2)}, "Lost", 2}, asio::use_future).get();
        auto read = store->read("paired-devices");
        // The order of the conditions matters: error() is read after the add is known to have
        // failed, and std::get after the error is known to be of the Keychain kind.
        const bool failedCleanly = !added && added.error().is<SecurityError::Keychain>() &&
                                   std::get<SecurityError::Keychain>(added.error().value).status != 0 && !read &&
                                   !(*trust)->isTrusted(Fingerprint{Bytes(32, 2)}) &&
                                   (*trust)->isTrusted(kept.fingerprint) && !KeychainStore::checkAvailable();
        std::exit(failedCleanly ? 0 : 11);
    };
    EXPECT_EXIT(vanish(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace Tessalink
