/*
 * Checks the paired-device list at two levels: its JSON text, through the encode and decode
 * functions, and TrustStore, which answers from memory and writes the whole list to a secret store
 * on each add or remove. FakeSecretStore makes chosen reads or writes fail, records the accounts
 * written and can hold a write open, so the tests can look between the steps. Two rules run
 * through them: memory and stored list change together or not at all, and an unreadable list is
 * copied to a second account before it is overwritten. Changes complete through a future that is
 * waited on before the result is examined.
 */
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <thread>

#include "Tessalink/Security/InMemorySecretStore.hpp"
#include "Tessalink/Security/TrustStore.hpp"
#include "tests/support/FakeSecretStore.hpp"
#include "tests/support/LogCapture.hpp"

namespace Tessalink {
namespace {

using Testing::FakeSecretStore;
using Testing::LogCapture;

// listAccount holds the live list, copyAccount the raw bytes of a list that could not be decoded.
const std::string listAccount(pairedDevicesAccount);
const std::string copyAccount(pairedDevicesUnreadableAccount);
// countOf compares whole messages, so this must match the logged text to the letter.
const std::string unreadableText = "Paired device list is unreadable; keeping a copy and starting empty";

// The seed alone decides equality: two calls with the same seed name the same device, which the
// tests of replacement and removal rely on.
Fingerprint fingerprint(std::uint8_t seed) { return Fingerprint{Bytes(32, seed)}; }

PairedDevice device(std::uint8_t seed, std::string name, double at) {
    return PairedDevice{fingerprint(seed), std::move(name), at};
}

// ASSERT macros need a function returning void, so a failed open is recorded here and null is
// returned. Tests that expect the open to fail, or look at its error, call TrustStore::open
// directly.
std::shared_ptr<TrustStore> open(std::shared_ptr<SecretStore> store) {
    auto trust = TrustStore::open(std::move(store));
    if (!trust) {
        ADD_FAILURE() << trust.error().toString();
        return nullptr;
    }
    return *trust;
}

// Counting, where a search would stop at the first match, lets a test reject a warning that is
// logged twice.
int countOf(const LogCapture& log, const std::string& text) {
    int n = 0;
    for (const auto& r : log.records()) {
        n += r.text == text ? 1 : 0;
    }
    return n;
}

TEST(TrustStoreTests, StoredListHasTheExactForm) {
    const std::string aBase64 = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
    const std::string bBase64 = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
    EXPECT_EQ(encodePairedDevices({}), "[]");
    // The later device is passed first, yet the text lists entries by rising pairedAt. Both times
    // have exact binary fractions, so 1.5 and 800000000.25 print without rounding noise.
    EXPECT_EQ(encodePairedDevices({device(2, "Late \"iPad\"", 800000000.25), device(1, "Early", 1.5)}),
              R"([{"fingerprint":{"bytes":")" + aBase64 + R"("},"name":"Early","pairedAt":1.5},)" +
                  R"({"fingerprint":{"bytes":")" + bBase64 + R"("},"name":"Late \"iPad\"","pairedAt":800000000.25}])");
}

TEST(TrustStoreTests, ReaderAcceptsAnyKeyOrderUnknownKeysAndShortFingerprints) {
    // The whole number 12 must read as 12.0, and a fingerprint of two bytes is accepted: the
    // reader does not insist on 32.
    const std::string text = R"([{"pairedAt":12,"extra":[1,2],"name":"A","fingerprint":{"bytes":"AAE=","more":true}}])";
    auto decoded = decodePairedDevices(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0], (PairedDevice{Fingerprint{Bytes{0, 1}}, "A", 12.0}));
}

// The list is read as it streams past, and reads as a tree of the whole text would: a repeated
// member takes its last value (a repeated fingerprint its whole last object), members count only
// where they belong, unknown ones of any depth are passed over, and every entry starts afresh.
TEST(TrustStoreTests, ReaderTakesARepeatedMembersLastValueAndPassesOverUnknownOnes) {
    // 2000 nested lists make a reader with a lower depth limit refuse entries that are in fact
    // readable.
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    const std::string entry = R"({"name":"A","pairedAt":12,"fingerprint":{"bytes":"AAE="}})";
    const PairedDevice a{Fingerprint{Bytes{0, 1}}, "A", 12.0};
    // An empty devices means that the whole list is refused, not just the entry at fault.
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::vector<PairedDevice>> devices;
    };
    // A value can be judged only once its object has ended: "AA*=" is not valid Base64, but the
    // "AAE=" after it takes its place and the entry reads as bytes 0 and 1. The other way round, a
    // good value followed by a bad one refuses the list.
    const Case cases[] = {
        {"wrong types, then right ones", R"([{"name":1,"name":"A","pairedAt":"x","pairedAt":12,"fingerprint":[],)"
                                         R"("fingerprint":{"bytes":"AAE="}}])", std::vector{a}},
        {"a right type, then a wrong one", R"([{"name":"A","name":{"name":"A"},"pairedAt":12,"fingerprint":{"bytes":"AAE="}}])",
         std::nullopt},
        {"a last fingerprint without bytes", R"([{"name":"A","pairedAt":12,"fingerprint":{"bytes":"AAE="},"fingerprint":{"x":"AAE="}}])",
         std::nullopt},
        {"a first fingerprint without bytes", R"([{"name":"A","pairedAt":12,"fingerprint":{"x":1},"fingerprint":{"bytes":"AAE="}}])",
         std::vector{a}},
        {"repeated bytes", R"([{"name":"A","pairedAt":12,"fingerprint":{"bytes":"AA*=","bytes":"AAE="}}])", std::vector{a}},
        {"repeated bytes, the last a list", R"([{"name":"A","pairedAt":12,"fingerprint":{"bytes":"AAE=","bytes":["AAE="]}}])",
         std::nullopt},
        {"deep unknown members", R"([{"x":)" + deep + R"(,"name":"A","pairedAt":12,"fingerprint":{"y":)" + deep +
                                     R"(,"bytes":"AAE="},"z":{"name":1,"fingerprint":{}}}])",
         std::vector{a}},
        {"a name inside the fingerprint", R"([{"pairedAt":12,"fingerprint":{"name":"A","bytes":"AAE="}}])", std::nullopt},
        {"bytes beside the fingerprint", R"([{"name":"A","pairedAt":12,"bytes":"AAE=","fingerprint":{}}])", std::nullopt},
        {"two entries", "[" + entry + "," + entry + "]", std::vector{a, a}},
        {"a second entry missing what the first had", "[" + entry + R"(,{"pairedAt":12,"fingerprint":{"bytes":"AAE="}}])",
         std::nullopt},
        {"a list as an entry", "[" + entry + "," + deep + "]", std::nullopt},
        {"text after the list", "[" + entry + "] []", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodePairedDevices(Bytes(c.text.begin(), c.text.end())), c.devices) << c.what;
    }
}

TEST(TrustStoreTests, EmptyStoreAndEmptyListGiveNoDevices) {
    auto store = std::make_shared<FakeSecretStore>();
    EXPECT_TRUE(open(store)->all().empty());
    store->putText(listAccount, "[]");
    EXPECT_TRUE(open(store)->all().empty());
    // Neither a missing list nor an empty one counts as unreadable, so opening makes no copy and
    // does not rewrite the list.
    EXPECT_TRUE(store->writes().empty());
}

TEST(TrustStoreTests, AFailingReadFailsCreation) {
    auto store = std::make_shared<FakeSecretStore>();
    // A read that fails says nothing about the stored bytes. Starting empty here would let the
    // next change overwrite a list that may be intact, so opening must fail with the store's own
    // error.
    store->failReads(listAccount, SecurityError::keychain(-25308));
    auto trust = TrustStore::open(store);
    ASSERT_FALSE(trust.has_value());
    EXPECT_EQ(trust.error(), SecurityError::keychain(-25308));
}

TEST(TrustStoreTests, AnUnreadableListIsKeptAsACopyAndTheStoreStartsEmpty) {
    const std::string good = R"({"fingerprint":{"bytes":"AAE="},"name":"A","pairedAt":1})";
    // One bad element spoils the list: in the case ending in ",5]" the valid first device is
    // dropped as well. The cases with a zero byte pass their length, because a string built from
    // the literal alone would end at that byte and hold a valid "[]".
    const std::string cases[] = {
        R"([{"fingerprint":{"bytes":"AAE="},"pairedAt":1}])",                // name missing
        R"([{"fingerprint":{"bytes":"AAE="},"name":"A","pairedAt":"1"}])",   // time is a string
        R"([{"fingerprint":{"bytes":"AAE="},"name":"A","pairedAt":true}])",  // time is a Boolean
        R"([{"fingerprint":{"bytes":"AAE="},"name":"A","pairedAt":null}])",
        R"([{"fingerprint":{"bytes":"AAE="},"name":"A","pairedAt":1e400}])",  // not finite
        R"([{"fingerprint":{"bytes":"AA*="},"name":"A","pairedAt":1}])",      // Base64 does not decode
        R"([{"fingerprint":"AAE=","name":"A","pairedAt":1}])",
        R"([{"fingerprint":{"bytes":"AAE="},"name":7,"pairedAt":1}])",
        "[" + good + ",5]",
        "{}",
        "null",
        "[" + good,
        "",
        "[\"\xff\"]",
        std::string("[]\0", 3),
        std::string("[]\0[", 4),
    };
    for (const auto& bytes : cases) {
        auto store = std::make_shared<FakeSecretStore>();
        store->putText(listAccount, bytes);
        // The capture must exist before the open, since that is when the warning is logged.
        LogCapture log;
        auto trust = open(store);
        ASSERT_TRUE(trust) << bytes;
        EXPECT_TRUE(trust->all().empty()) << bytes;
        EXPECT_EQ(countOf(log, unreadableText), 1) << bytes;
        EXPECT_EQ(store->getText(copyAccount), bytes);
        EXPECT_EQ(store->getText(listAccount), bytes) << "the unreadable list stays until the next change";
        // The record holds the copy and nothing else, so opening left the list account alone.
        EXPECT_EQ(store->writes(), std::vector<std::string>{copyAccount});

        // The first change replaces the list; the copy stays.
        ASSERT_TRUE(trust->add(device(9, "New", 5), asio::use_future).get().has_value());
        // The new list holds the added device alone; nothing is salvaged from the unreadable text.
        EXPECT_EQ(*decodePairedDevices(*store->get(listAccount)), std::vector<PairedDevice>{device(9, "New", 5)});
        EXPECT_EQ(store->getText(copyAccount), bytes);
    }
}

TEST(TrustStoreTests, AFailureToKeepTheCopyDoesNotFailCreationButHoldsBackTheOverwrite) {
    auto store = std::make_shared<FakeSecretStore>();
    store->putText(listAccount, "garbage");
    // Writes to the list account still work, so the error the add returns below can come only from
    // a new attempt at the copy, made before the list is touched.
    store->failWrites(copyAccount, SecurityError::keychain(-34));
    auto trust = TrustStore::open(store);
    ASSERT_TRUE(trust.has_value());
    EXPECT_TRUE((*trust)->all().empty());

    // While the copy cannot be kept, a change must not overwrite the only bytes of the old list.
    EXPECT_EQ((*trust)->add(device(9, "New", 5), asio::use_future).get().error(), SecurityError::keychain(-34));
    EXPECT_EQ(store->getText(listAccount), "garbage");
    EXPECT_TRUE((*trust)->all().empty());

    // Once the copy can be written, it is kept first, then the list is replaced.
    store->clearFailures();
    // The same TrustStore object is used again: it still owes the copy after one failed open and
    // one failed add, and makes it now.
    ASSERT_TRUE((*trust)->add(device(9, "New", 5), asio::use_future).get().has_value());
    EXPECT_EQ(store->getText(copyAccount), "garbage");
    EXPECT_EQ(*decodePairedDevices(*store->get(listAccount)), std::vector<PairedDevice>{device(9, "New", 5)});
}

TEST(TrustStoreTests, TheLaterEntryOfADuplicatedFingerprintWins) {
    auto store = std::make_shared<FakeSecretStore>();
    const std::string list = encodePairedDevices({device(1, "First", 1), device(2, "Other", 2)});
    // Append a later entry for the same fingerprint by hand.
    std::string duplicated =
        list.substr(0, list.size() - 1) +
        R"(,{"fingerprint":{"bytes":"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="},"name":"Second","pairedAt":0.5}])";
    store->putText(listAccount, duplicated);
    auto trust = open(store);
    ASSERT_EQ(trust->all().size(), 2u);
    // Position decides, not time: "Second" wins although its pairedAt of 0.5 is earlier than the 1
    // of "First". Three entries thus become two devices.
    EXPECT_EQ(trust->device(fingerprint(1)), device(1, "Second", 0.5));
}

TEST(TrustStoreTests, AddReplacesRemoveDropsAndEveryChangeIsStored) {
    auto store = std::make_shared<FakeSecretStore>();
    auto trust = open(store);
    ASSERT_TRUE(trust->add(device(3, "C", 30), asio::use_future).get().has_value());
    ASSERT_TRUE(trust->add(device(1, "A", 10), asio::use_future).get().has_value());
    ASSERT_TRUE(trust->add(device(2, "B", 20), asio::use_future).get().has_value());
    // Added with times 30, 10 and 20, the devices come back by rising time.
    EXPECT_EQ(trust->all(), (std::vector<PairedDevice>{device(1, "A", 10), device(2, "B", 20), device(3, "C", 30)}));

    // Adding a known fingerprint replaces both name and time. With 40 in place of 10 the device
    // moves from first to last, and the count stays at three.
    ASSERT_TRUE(trust->add(device(1, "A renamed", 40), asio::use_future).get().has_value());
    EXPECT_EQ(trust->all(),
              (std::vector<PairedDevice>{device(2, "B", 20), device(3, "C", 30), device(1, "A renamed", 40)}));
    EXPECT_TRUE(trust->isTrusted(fingerprint(1)));
    EXPECT_FALSE(trust->isTrusted(fingerprint(7)));
    EXPECT_FALSE(trust->device(fingerprint(7)).has_value());

    ASSERT_TRUE(trust->remove(fingerprint(3), asio::use_future).get().has_value());
    EXPECT_FALSE(trust->isTrusted(fingerprint(3)));
    EXPECT_EQ(*decodePairedDevices(*store->get(listAccount)), trust->all());

    // Removing an absent fingerprint still rewrites the (unchanged) list.
    store->clearRecord();
    const auto before = store->getText(listAccount);
    ASSERT_TRUE(trust->remove(fingerprint(7), asio::use_future).get().has_value());
    EXPECT_EQ(store->writes(), std::vector<std::string>{listAccount});
    EXPECT_EQ(store->getText(listAccount), before);

    // A new trust store over the same secrets sees the same devices.
    EXPECT_EQ(open(store)->all(), trust->all());
}

TEST(TrustStoreTests, AFailedWriteChangesNeitherMemoryNorTheStoredList) {
    auto store = std::make_shared<FakeSecretStore>();
    auto trust = open(store);
    ASSERT_TRUE(trust->add(device(1, "A", 1), asio::use_future).get().has_value());
    const auto stored = store->getText(listAccount);
    // From here on a new device, a rename and a removal meet the same failing write, and each must
    // report the error and leave the old state in place.
    store->failWrites(listAccount, SecurityError::keychain(-25293));

    auto added = trust->add(device(2, "B", 2), asio::use_future).get();
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), SecurityError::keychain(-25293));
    EXPECT_FALSE(trust->isTrusted(fingerprint(2)));

    auto renamed = trust->add(device(1, "A renamed", 3), asio::use_future).get();
    ASSERT_FALSE(renamed.has_value());
    // The old name and the old time must both survive, so the entry cannot have been altered
    // before the write was known to succeed.
    EXPECT_EQ(trust->device(fingerprint(1)), device(1, "A", 1));

    auto removed = trust->remove(fingerprint(1), asio::use_future).get();
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(trust->isTrusted(fingerprint(1)));
    EXPECT_EQ(store->getText(listAccount), stored);
}

TEST(TrustStoreTests, ReadersDoNotWaitForAWriteInProgress) {
    auto store = std::make_shared<FakeSecretStore>();
    auto trust = open(store);
    ASSERT_TRUE(trust->add(device(1, "A", 1), asio::use_future).get().has_value());
    std::promise<void> writing;
    std::promise<void> release;
    auto released = release.get_future().share();
    // Installed after the first add on purpose: that add would wait forever for the release, and a
    // second write through this hook would throw, since a promise can be set once.
    store->beforeWrite = [&](std::string_view) {
        writing.set_value();
        released.wait();
    };
    // The add blocks until its write is released, so it needs a thread of its own.
    auto adding = std::async(std::launch::async, [&] { return trust->add(device(2, "B", 2), asio::use_future).get(); });
    // Without this wait the checks could run before the write has begun and would prove nothing.
    writing.get_future().wait();
    // The write is parked inside the secret store: readers answer at once, from the old map.
    EXPECT_TRUE(trust->isTrusted(fingerprint(1)));
    // These checks are EXPECT and not ASSERT for a reason: returning early would destroy the
    // future from std::async, whose destructor waits for an add that is never released.
    EXPECT_FALSE(trust->isTrusted(fingerprint(2)));
    EXPECT_EQ(trust->all().size(), 1u);
    // Must come before adding.get(), or the two would wait for each other.
    release.set_value();
    ASSERT_TRUE(adding.get().has_value());
    EXPECT_TRUE(trust->isTrusted(fingerprint(2)));
}

TEST(TrustStoreTests, ConcurrentWritersLeaveTheStoredListEqualToAll) {
    auto store = std::make_shared<FakeSecretStore>();
    // Yielding inside the write invites other threads to run there, which makes an overlap of two
    // writes likelier to show.
    store->beforeWrite = [](std::string_view) { std::this_thread::yield(); };
    auto trust = open(store);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // Each thread has eight fingerprints to itself: thread 3 uses seeds 24 to 31, and
                // the highest seed is 7 * 8 + 7 = 63. Threads therefore compete for the list as a
                // whole, not for single devices.
                const auto seed = static_cast<std::uint8_t>(t * 8 + i % 8);
                // Every third turn removes, at i = 2, 5, 8 and so on. The first removal, of seed t
                // * 8 + 2, comes before that device was ever added and must succeed all the same.
                if (i % 3 == 2) {
                    EXPECT_TRUE(trust->remove(fingerprint(seed), asio::use_future).get().has_value());
                } else {
                    // The times of different threads cannot collide, as i stays below 40: thread 3
                    // uses 300 to 339. The order of the list is thus free of ties.
                    EXPECT_TRUE(trust->add(device(seed, "D" + std::to_string(i), t * 100 + i), asio::use_future).get().has_value());
                }
                // The answer is not checked; the call mixes readers in among the writers.
                trust->isTrusted(fingerprint(seed));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Since a write carries the whole list, two at once could finish in the wrong order and leave
    // an older list stored. They must run one at a time.
    EXPECT_EQ(store->maxConcurrentWrites(), 1);
    EXPECT_EQ(*decodePairedDevices(*store->get(listAccount)), trust->all());
    EXPECT_EQ(open(store)->all(), trust->all());
}

TEST(TrustStoreTests, ANonFiniteTimeIsAProgrammingErrorNotACorruptList) {
    // The child starts the binary again and runs this test from the top, where a plain fork would
    // copy a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto store = std::make_shared<FakeSecretStore>();
    auto trust = open(store);
    // Written as null it would make the whole list unreadable at the next start.
    EXPECT_DEATH((void)trust->add(device(1, "A", std::numeric_limits<double>::quiet_NaN()), asio::use_future).get(),
                 "PairedDevice encoding cannot fail");
    EXPECT_FALSE(store->get(listAccount).has_value());
}

TEST(TrustStoreTests, WorksOverTheInMemoryStore) {
    auto store = std::make_shared<InMemorySecretStore>();
    auto trust = open(store);
    ASSERT_TRUE(trust->add(device(1, "A", 1), asio::use_future).get().has_value());
    // The second open shares the secret store but not the first TrustStore's memory, so the device
    // must have been written.
    EXPECT_EQ(open(store)->all(), std::vector<PairedDevice>{device(1, "A", 1)});
    // Erasing succeeds for a present and an absent account alike, and reading an erased one is a
    // success with no value inside, as with KeychainStore.
    ASSERT_TRUE(store->erase(listAccount).has_value());
    ASSERT_TRUE(store->erase("never written").has_value());
    EXPECT_FALSE(store->read(listAccount)->has_value());
}

}  // namespace
}  // namespace Tessalink

TEST(PairedAt, ReferenceSecondsAndTimePointsConvertBothWays) {
    // 2001-01-01 00:00:00 UTC is the origin; a stamp read back names the same moment.
    EXPECT_EQ(Tessalink::referenceSeconds(std::chrono::system_clock::from_time_t(978'307'200)), 0.0);
    EXPECT_EQ(Tessalink::referenceTime(0.0), std::chrono::system_clock::from_time_t(978'307'200));
    // The quarter second would be lost in a conversion to whole seconds. It is exact in binary,
    // and the moment it names is 1,797,307,200.25 seconds after the Unix epoch.
    const double stamp = 819'000'000.25;
    EXPECT_DOUBLE_EQ(Tessalink::referenceSeconds(Tessalink::referenceTime(stamp)), stamp);
}
