/*
 * Checks how KeychainStore keeps tunnel texts, first against a real keyring session and then
 * against an in-memory item store whose failures can be switched on one by one. The tests write
 * through KeychainStore and look at or plant raw items through keychain::itemStore(), so both
 * sides of the mapping are seen. The item store is set for the whole process, which is why it is
 * put back with a null pointer. A log capture runs alongside and shows which calls report a
 * failure, with which status and in what order.
 */
#include "Tulvo/backend/KeychainStore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "Tulvo/backend/testing/LogCapture.hpp"
#include "Tulvo/backend/testing/TestApp.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::backend {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testsupport::KeyringSession;
using testsupport::MemoryItemStore;

class KeychainStoreTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from here before a session exists. TearDown still runs then, and
    // resetting an empty pointer does nothing.
    void SetUp() override {
        testing::ensureApplication();
        if (auto why = KeyringSession::unavailable()) GTEST_SKIP() << *why;
        session_ = std::make_unique<KeyringSession>();
        // Drops a store that an earlier test may have installed, so that the calls below reach the
        // keyring session just started.
        keychain::setItemStore(nullptr);
    }
    void TearDown() override { session_.reset(); }

    // The query names a service but no account, so it also finds items that KeychainStore::list()
    // would leave out.
    std::vector<keychain::FoundItem> itemsOfService(const std::string& service) {
        std::vector<keychain::FoundItem> items;
        keychain::itemStore()->copyItems({service}, items);
        return items;
    }

    // A pointer, because the session may be started only after the availability check in SetUp.
    std::unique_ptr<KeyringSession> session_;
    testing::LogCapture log_;
};

TEST_F(KeychainStoreTest, WritesReadsAndDeletesOneItemPerTunnel) {
    const UUID id;
    EXPECT_EQ(KeychainStore::read(id), std::nullopt);
    // A missing item is an ordinary answer: read() returns nothing and logs nothing.
    EXPECT_THAT(log_.messages("keychain"), IsEmpty());

    KeychainStore::write("[Interface]\nPrivateKey = first\n", id, "Home");
    // A second write under the same id replaces both the text and the label. The checks below find
    // one item, labelled with the newer name "Office".
    KeychainStore::write("[Interface]\nPrivateKey = second\n", id, "Office");
    EXPECT_EQ(KeychainStore::read(id), "[Interface]\nPrivateKey = second\n");
    const auto items = itemsOfService(TulvoIdentifiers::keychainService);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, id.uuidString());
    EXPECT_EQ(items[0].label, "Tulvo: Office");
    EXPECT_THAT(KeychainStore::list(), ElementsAre(id));

    KeychainStore::deleteItem(id);
    EXPECT_EQ(KeychainStore::read(id), std::nullopt);
    KeychainStore::deleteItem(id);  // nothing left to delete
    EXPECT_THAT(KeychainStore::list(), IsEmpty());
    EXPECT_THAT(log_.messages("keychain"), IsEmpty());
}

// read() tells a stored empty string from an absent item: the first gives an optional holding "",
// the second an empty optional.
TEST_F(KeychainStoreTest, EmptyTextIsNotTheSameAsNoItem) {
    const UUID id;
    KeychainStore::write("", id, "Empty");
    EXPECT_EQ(KeychainStore::read(id), std::string());
}

TEST_F(KeychainStoreTest, OnlyTunnelItemsWithUUIDAccountsAreListed) {
    const UUID a, b;
    KeychainStore::write("a", a, "A");
    KeychainStore::write("b", b, "B");
    auto store = keychain::itemStore();
    // These are raw items that KeychainStore itself would not write. If adding one failed, the
    // list check below would pass without testing anything, hence the ASSERT on the status.
    ASSERT_EQ(store->add({TulvoIdentifiers::keychainService, "not-a-uuid"}, {"x", "x"}),
              keychain::errSecSuccess);
    ASSERT_EQ(store->add({TulvoIdentifiers::keychainService, std::nullopt}, {"x", "x"}),
              keychain::errSecSuccess);
    const UUID foreign;
    ASSERT_EQ(store->add({"org.example.other", foreign.uuidString()}, {"x", "x"}), keychain::errSecSuccess);
    // A lower-case account still names the tunnel.
    const UUID lower;
    std::string lowerText = lower.uuidString();
    // std::tolower is undefined for negative values other than EOF, and a plain char may be
    // negative, so it goes through unsigned char first.
    for (auto& c : lowerText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(store->add({TulvoIdentifiers::keychainService, lowerText}, {"x", "x"}),
              keychain::errSecSuccess);

    auto listed = KeychainStore::list();
    // Both sides are sorted because the order in which the store returns items is not part of what
    // is tested.
    std::sort(listed.begin(), listed.end());
    std::vector<UUID> expected{a, b, lower};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(KeychainStore::read(foreign), std::nullopt);  // another service's item
}

// One search gives every tunnel's text as read() gives it one by one, and the tunnels as list()
// gives them.
TEST_F(KeychainStoreTest, AllTextsInOneSearchAsReadGivesThem) {
    EXPECT_TRUE(KeychainStore::readAll().ids().empty());
    const UUID a, b, none;
    KeychainStore::write("text a", a, "A");
    KeychainStore::write("", b, "B");
    auto store = keychain::itemStore();
    ASSERT_EQ(store->add({TulvoIdentifiers::keychainService, "not-a-uuid"}, {"x", "x"}),
              keychain::errSecSuccess);
    const UUID lower;
    std::string lowerText = lower.uuidString();
    for (auto& c : lowerText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ASSERT_EQ(store->add({TulvoIdentifiers::keychainService, lowerText}, {"x", "lower"}),
              keychain::errSecSuccess);

    const KeychainStore::Texts texts = KeychainStore::readAll();
    // `none` was never written, so this also compares the answers for a missing item.
    for (const UUID& id : {a, b, none, lower}) EXPECT_EQ(texts.text(id), KeychainStore::read(id));
    auto ids = texts.ids();
    auto listed = KeychainStore::list();
    std::sort(ids.begin(), ids.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(ids, listed);

    // A locked keyring: the tunnels are still known, their texts cannot be read.
    session_->lock();
    // The search itself succeeds on a locked keyring, and the failure waits until a text is asked
    // for. An id without an item still gives nothing, so "missing" and "unreadable" stay apart.
    const KeychainStore::Texts locked = KeychainStore::readAll();
    EXPECT_EQ(locked.text(none), std::nullopt);
    try {
        locked.text(a);
        FAIL() << "read a locked item";
    } catch (const BackendError& e) {
        EXPECT_EQ(e.kind(), BackendError::Kind::configurationUnreadable);
    }
    // A single entry, although several items are locked.
    EXPECT_THAT(log_.messages("keychain"), ElementsAre("read failed: -25308"));
}

// Both directions fail with the same status, but as different types: a read throws BackendError, a
// write throws KeychainError with a text for the user. The item keeps its place in the list.
TEST_F(KeychainStoreTest, LockedKeyringFailsReadsAndWrites) {
    const UUID id;
    KeychainStore::write("text", id, "Locked");
    session_->lock();
    try {
        KeychainStore::read(id);
        FAIL() << "read a locked item";
    } catch (const BackendError& e) {
        EXPECT_EQ(e.kind(), BackendError::Kind::configurationUnreadable);
    }
    try {
        KeychainStore::write("new", id, "Locked");
        FAIL() << "wrote a locked item";
    } catch (const KeychainStore::KeychainError& e) {
        EXPECT_EQ(e.errorDescription(),
                  "Couldn’t save the tunnel to your keyring. Unlock the keyring and try again.");
    }
    EXPECT_THAT(log_.messages("keychain"), ElementsAre("read failed: -25308", "write failed: -25308"));
    EXPECT_THAT(KeychainStore::list(), ElementsAre(id));  // names are readable while locked
}

// Uses no fixture, so it also runs where a keyring session cannot be started. The test keeps its
// own pointer to the store in order to plant items and turn on failures while KeychainStore is
// using it.
TEST(KeychainStoreMemoryTest, FailuresMapToTheirErrors) {
    testing::ensureApplication();
    testing::LogCapture log;
    auto memory = std::make_shared<MemoryItemStore>();
    keychain::setItemStore(memory);
    const UUID id;

    // The byte 0xff never occurs in UTF-8. The store finds the item and reports success, so the
    // failure comes from decoding, and the log shows status 0 for it.
    memory->items[{TulvoIdentifiers::keychainService, id.uuidString()}] = {"Tulvo: x", "\xff\xfe not text"};
    EXPECT_THROW(KeychainStore::read(id), BackendError);

    memory->failRemove = keychain::errSecInteractionNotAllowed;
    try {
        KeychainStore::deleteItem(id);
        FAIL() << "delete did not fail";
    } catch (const SystemError& e) {
        EXPECT_EQ(e.domain(), keychain::statusErrorDomain);
        EXPECT_EQ(e.code(), keychain::errSecInteractionNotAllowed);
    }

    // This switch stays on for the rest of the test. readAll() below still succeeds, because a
    // search that also fetches the data has a switch of its own.
    memory->failCopyItems = keychain::errSecNotAvailable;
    EXPECT_THROW(KeychainStore::list(), BackendError);

    // In one search: a text that is not UTF-8 fails as a read of it does, and so does the search.
    const KeychainStore::Texts texts = KeychainStore::readAll();
    EXPECT_THROW(texts.text(id), BackendError);
    memory->failCopyItemsWithData = keychain::errSecNotAvailable;
    EXPECT_THROW(KeychainStore::readAll(), BackendError);

    // The update has to report "not found" before write() goes on to add the item. The status that
    // ends up in the log is then that of the failed add, -25294.
    memory->failUpdate = keychain::errSecItemNotFound;
    memory->failAdd = keychain::errSecNoSuchKeychain;
    EXPECT_THROW(KeychainStore::write("t", id, "n"), KeychainStore::KeychainError);

    // One entry for each failing call above, in call order: read, delete, list, the text from the
    // search, the search itself, write.
    EXPECT_THAT(log.messages("keychain"),
                ElementsAre("read failed: 0", "delete failed: -25308", "listing failed: -25291",
                            "read failed: 0", "read failed: -25291", "write failed: -25294"));
    // Without this, later tests in the process would keep using the failing memory store.
    keychain::setItemStore(nullptr);
}

}  // namespace
}  // namespace tulvo::backend
