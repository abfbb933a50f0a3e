/*
 * Checks how the store from makeSecretServiceStore() adds, finds, changes and removes items, and
 * which status it gives when the keyring is locked, has no collection or is gone. A KeyringSession
 * on the stack gives a test its keyring, and leaving its scope takes the keyring away. A store may
 * be made before a session and outlive it, which the tests on a returning keyring rely on. Within
 * a test the steps build on each other, so their order matters.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <map>

#include "platform/keychain/Keychain.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::keychain {
namespace {

using testsupport::KeyringSession;

// Shared by the tests and never changed. Queries that leave out the account match every item of
// the service.
const ItemQuery one{"org.example.test", "A1"};

class KeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so no test opens a
        // KeyringSession where none can be had.
        if (auto why = KeyringSession::unavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(KeychainTest, ItemsRoundTripThroughTheKeyring) {
    KeyringSession session;
    auto store = makeSecretServiceStore();
    std::string data;
    // Neither a read nor an update creates the item: both report it missing, and the add below
    // still succeeds.
    EXPECT_EQ(store->copyData(one, data), errSecItemNotFound);
    EXPECT_EQ(store->update(one, {"label", "x"}), errSecItemNotFound);
    // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a".
    ASSERT_EQ(store->add(one, {"first", std::string("a\0b", 3)}), errSecSuccess);
    ASSERT_EQ(store->copyData(one, data), errSecSuccess);
    EXPECT_EQ(data, std::string("a\0b", 3));  // bytes, not a C string
    ASSERT_EQ(store->update(one, {"second", ""}), errSecSuccess);
    ASSERT_EQ(store->copyData(one, data), errSecSuccess);
    // The variable still held three bytes from the read before, so this also shows that a
    // successful read of an empty secret clears it.
    EXPECT_EQ(data, "");
    std::vector<FoundItem> items;
    ASSERT_EQ(store->copyItems({"org.example.test"}, items), errSecSuccess);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "A1");
    // The update replaced the label along with the data.
    EXPECT_EQ(items[0].label, "second");
    EXPECT_EQ(store->remove(one), errSecSuccess);
    EXPECT_EQ(store->remove(one), errSecItemNotFound);
    // A search without matches is errSecItemNotFound, not success with an empty list.
    EXPECT_EQ(store->copyItems({"org.example.test"}, items), errSecItemNotFound);
}

// Every item of the service with its secret, in one search. What this store wrote, what another
// writer changed (the service announces it), what got locked and what a new keyring holds are
// never answered from what an earlier search read.
TEST_F(KeychainTest, AllItemsWithTheirSecretsFollowEveryChange) {
    KeyringSession session;
    auto store = makeSecretServiceStore();
    const ItemQuery service{"org.example.test"};
    // Reduces a search to its status and a map from account to secret, so comparisons don't depend
    // on the order of the results. An item without an account would appear as "-" and fail them.
    // The secrets are copied out before wipeSecrets(), which leaves the vector empty.
    auto contents = [&](ItemStore& from) {
        std::vector<FoundSecret> items;
        const Status status = from.copyItemsWithData(service, items);
        std::map<std::string, std::optional<std::string>> out;
        for (const FoundSecret& item : items) out[item.account.value_or("-")] = item.data;
        wipeSecrets(items);
        EXPECT_TRUE(items.empty());
        return std::pair{status, out};
    };
    using Contents = std::map<std::string, std::optional<std::string>>;
    EXPECT_EQ(contents(*store).first, errSecItemNotFound);

    ASSERT_EQ(store->add(one, {"first", std::string("a\0b", 3)}), errSecSuccess);
    ASSERT_EQ(store->add({"org.example.test", "B2"}, {"second", "b"}), errSecSuccess);
    // Stays in the keyring to the end, so each later comparison also shows that the search keeps
    // to its own service.
    ASSERT_EQ(store->add({"org.example.other", "C3"}, {"other", "c"}), errSecSuccess);
    EXPECT_EQ(contents(*store),
              std::pair(errSecSuccess, Contents{{"A1", std::string("a\0b", 3)}, {"B2", "b"}}));

    ASSERT_EQ(store->update(one, {"first", "a, again"}), errSecSuccess);
    ASSERT_EQ(store->remove({"org.example.test", "B2"}), errSecSuccess);
    EXPECT_EQ(contents(*store), std::pair(errSecSuccess, Contents{{"A1", "a, again"}}));

    // Another writer: this store learns of it from the service's announcement.
    auto other = makeSecretServiceStore();
    ASSERT_EQ(other->update(one, {"first", "a, from elsewhere"}), errSecSuccess);
    ASSERT_EQ(other->add({"org.example.test", "D4"}, {"fourth", "d"}), errSecSuccess);
    EXPECT_EQ(contents(*store), std::pair(errSecSuccess, Contents{{"A1", "a, from elsewhere"}, {"D4", "d"}}));
    ASSERT_EQ(other->remove({"org.example.test", "D4"}), errSecSuccess);
    EXPECT_EQ(contents(*store), std::pair(errSecSuccess, Contents{{"A1", "a, from elsewhere"}}));

    session.lock();
    // A locked item is still listed, with no data in place of its secret, and the search as a
    // whole succeeds. copyData() on one locked item fails instead.
    EXPECT_EQ(contents(*store), std::pair(errSecSuccess, Contents{{"A1", std::nullopt}}));
}

TEST_F(KeychainTest, ANewKeyringIsReadAfresh) {
    auto store = makeSecretServiceStore();
    std::vector<FoundSecret> items;
    {
        KeyringSession session;
        ASSERT_EQ(store->add(one, {"label", "old"}), errSecSuccess);
        // This search gives the store an answer it could wrongly repeat once the keyring is
        // replaced.
        ASSERT_EQ(store->copyItemsWithData({"org.example.test"}, items), errSecSuccess);
    }
    EXPECT_EQ(store->copyItemsWithData({"org.example.test"}, items), errSecNotAvailable);
    KeyringSession again;
    // The same store object reaches the new keyring without being made again, and "old" is not in
    // it.
    EXPECT_EQ(store->copyItemsWithData({"org.example.test"}, items), errSecItemNotFound);
    ASSERT_EQ(store->add(one, {"label", "new"}), errSecSuccess);
    ASSERT_EQ(store->copyItemsWithData({"org.example.test"}, items), errSecSuccess);
    // One item means that nothing from the earlier search is left in the reused vector.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].data, "new");
    wipeSecrets(items);
}

TEST_F(KeychainTest, ItemsOfOtherSchemasAreNotFound) {
    KeyringSession session;
    // Zero-initialised, so the entry after the two attributes has a null name, which ends the list
    // for libsecret.
    SecretSchema other{};
    other.name = "org.example.Other";
    other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
    // The foreign item has the same service and account as `one`; only the schema name can tell
    // them apart.
    ASSERT_TRUE(secret_password_store_sync(&other, SECRET_COLLECTION_DEFAULT, "foreign", "secret", nullptr,
                                           &error, "service", "org.example.test", "account", "A1", nullptr));
    auto store = makeSecretServiceStore();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecItemNotFound);
    std::vector<FoundItem> items;
    EXPECT_EQ(store->copyItems({"org.example.test"}, items), errSecItemNotFound);
    EXPECT_EQ(store->remove(one), errSecItemNotFound);
}

TEST_F(KeychainTest, LockedKeyringRefusesSecretsButListsItems) {
    KeyringSession session;
    auto store = makeSecretServiceStore();
    ASSERT_EQ(store->add(one, {"label", "text"}), errSecSuccess);
    // Locked only after the add, since a locked keyring refuses new items too.
    session.lock();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecInteractionNotAllowed);
    EXPECT_EQ(store->update(one, {"label", "new"}), errSecInteractionNotAllowed);
    EXPECT_EQ(store->add({"org.example.test", "B2"}, {"label", "new"}), errSecInteractionNotAllowed);
    std::vector<FoundItem> items;
    EXPECT_EQ(store->copyItems({"org.example.test"}, items), errSecSuccess);
    // Still one item: the refused add of B2 left nothing behind.
    EXPECT_EQ(items.size(), 1u);
}

TEST_F(KeychainTest, KeyringWithoutCollectionCannotAdd) {
    KeyringSession session(/*unlock=*/false);
    auto store = makeSecretServiceStore();
    std::string data;
    // The service answers here, so the item is missing rather than the keyring unavailable.
    EXPECT_EQ(store->copyData(one, data), errSecItemNotFound);
    // Only failure is required; the exact status is left open.
    EXPECT_NE(store->add(one, {"label", "text"}), errSecSuccess);
}

TEST_F(KeychainTest, NoServiceOnTheBus) {
    { KeyringSession session; }  // leaves the private bus without a keyring
    auto store = makeSecretServiceStore();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecNotAvailable);
    EXPECT_EQ(store->add(one, {"label", "text"}), errSecNotAvailable);
    KeyringSession again;  // and a keyring can come back
    // The store was made while no service was running and works as soon as one is there.
    EXPECT_EQ(store->add(one, {"label", "text"}), errSecSuccess);
}

}  // namespace
}  // namespace tulvo::keychain
