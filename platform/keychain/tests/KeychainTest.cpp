#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "platform/keychain/Keychain.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::keychain {
namespace {

using testsupport::KeyringSession;

const ItemQuery one{"org.example.test", "A1"};

class KeychainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = KeyringSession::unavailable()) GTEST_SKIP() << *why;
    }
};

TEST_F(KeychainTest, ItemsRoundTripThroughTheKeyring) {
    KeyringSession session;
    auto store = makeSecretServiceStore();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecItemNotFound);
    EXPECT_EQ(store->update(one, {"label", "x"}), errSecItemNotFound);
    ASSERT_EQ(store->add(one, {"first", std::string("a\0b", 3)}), errSecSuccess);
    ASSERT_EQ(store->copyData(one, data), errSecSuccess);
    EXPECT_EQ(data, std::string("a\0b", 3));  // bytes, not a C string
    ASSERT_EQ(store->update(one, {"second", ""}), errSecSuccess);
    ASSERT_EQ(store->copyData(one, data), errSecSuccess);
    EXPECT_EQ(data, "");
    std::vector<FoundItem> items;
    ASSERT_EQ(store->copyItems({"org.example.test"}, items), errSecSuccess);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "A1");
    EXPECT_EQ(items[0].label, "second");
    EXPECT_EQ(store->remove(one), errSecSuccess);
    EXPECT_EQ(store->remove(one), errSecItemNotFound);
    EXPECT_EQ(store->copyItems({"org.example.test"}, items), errSecItemNotFound);
}

TEST_F(KeychainTest, ItemsOfOtherSchemasAreNotFound) {
    KeyringSession session;
    SecretSchema other{};
    other.name = "org.example.Other";
    other.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    other.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    GError* error = nullptr;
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
    session.lock();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecInteractionNotAllowed);
    EXPECT_EQ(store->update(one, {"label", "new"}), errSecInteractionNotAllowed);
    EXPECT_EQ(store->add({"org.example.test", "B2"}, {"label", "new"}), errSecInteractionNotAllowed);
    std::vector<FoundItem> items;
    EXPECT_EQ(store->copyItems({"org.example.test"}, items), errSecSuccess);
    EXPECT_EQ(items.size(), 1u);
}

TEST_F(KeychainTest, KeyringWithoutCollectionCannotAdd) {
    KeyringSession session(/*unlock=*/false);
    auto store = makeSecretServiceStore();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecItemNotFound);
    EXPECT_NE(store->add(one, {"label", "text"}), errSecSuccess);
}

TEST_F(KeychainTest, NoServiceOnTheBus) {
    { KeyringSession session; }  // leaves the private bus without a keyring
    auto store = makeSecretServiceStore();
    std::string data;
    EXPECT_EQ(store->copyData(one, data), errSecNotAvailable);
    EXPECT_EQ(store->add(one, {"label", "text"}), errSecNotAvailable);
    KeyringSession again;  // and a keyring can come back
    EXPECT_EQ(store->add(one, {"label", "text"}), errSecSuccess);
}

}  // namespace
}  // namespace tulvo::keychain
