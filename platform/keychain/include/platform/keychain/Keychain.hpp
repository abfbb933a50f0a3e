// Password items of the user's secret store, in the manner of the platform's item calls: each
// call finds items by their service and account, and answers with a status code.
//
// The store is the Secret Service of the desktop session (GNOME Keyring, KWallet, KeePassXC),
// reached through libsecret. Items carry the attributes "service" and "account" under the item
// schema named by `itemSchemaName`; items of other schemas are never found. Calls are
// synchronous and block until the service answers; call them from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tulvo::keychain {

using Status = std::int32_t;

inline constexpr Status errSecSuccess = 0;
// No item matches.
inline constexpr Status errSecItemNotFound = -25300;
// The collection is locked and was not unlocked (the user refused, or nothing can ask the user).
inline constexpr Status errSecInteractionNotAllowed = -25308;
// No secret service answers on the session bus.
inline constexpr Status errSecNotAvailable = -25291;
// The service has no default collection to add items to.
inline constexpr Status errSecNoSuchKeychain = -25294;
// The service failed in another way.
inline constexpr Status errSecInternalComponent = -2070;

inline constexpr const char* itemSchemaName = "org.tulvo.GenericPassword";

// The error domain of failures that carry one of the statuses above as their code.
inline constexpr const char* statusErrorDomain = "org.tulvo.keychain.status";

// Which items a call is about: all items of the service, or the one with the account too.
struct ItemQuery {
    std::string service;
    std::optional<std::string> account = std::nullopt;
};

// What an update or add writes: the item's label and its secret bytes.
struct ItemAttributes {
    std::string label;
    std::string data;
};

// One item found by a listing, with the account attribute when it has one.
struct FoundItem {
    std::optional<std::string> account;
    std::string label;
};

// One item found with its secret: the account attribute when it has one, and the secret bytes,
// or none when the item's collection stayed locked. The caller wipes the secrets when done
// (wipeSecrets).
struct FoundSecret {
    std::optional<std::string> account;
    std::optional<std::string> data;
};

// Overwrites every secret in the list with zeros and empties the list.
void wipeSecrets(std::vector<FoundSecret>& items);

class ItemStore {
  public:
    virtual ~ItemStore() = default;
    // The secret of the first matching item.
    virtual Status copyData(const ItemQuery& query, std::string& data) = 0;
    // Every matching item, without secrets.
    virtual Status copyItems(const ItemQuery& query, std::vector<FoundItem>& items) = 0;
    // Every matching item with its secret, in one search: locked collections are unlocked where
    // that needs no one to act, and items that stay locked come without their secret.
    // errSecItemNotFound when none matches.
    virtual Status copyItemsWithData(const ItemQuery& query, std::vector<FoundSecret>& items) = 0;
    // Writes label and secret into every matching item; errSecItemNotFound when none matches.
    virtual Status update(const ItemQuery& query, const ItemAttributes& attributes) = 0;
    // Creates an item with the query's attributes in the default collection.
    virtual Status add(const ItemQuery& query, const ItemAttributes& attributes) = 0;
    // Deletes every matching item; errSecItemNotFound when none matches.
    virtual Status remove(const ItemQuery& query) = 0;
};

// The Secret Service through libsecret. It keeps the accounts and secrets copyItemsWithData
// read until the service announces a change of their items (or its owner or the query changes),
// so that the next such search reads only what changed; what it keeps is wiped when dropped.
std::shared_ptr<ItemStore> makeSecretServiceStore();

// The process-wide store (the Secret Service unless replaced). Passing nullptr restores it.
std::shared_ptr<ItemStore> itemStore();
void setItemStore(std::shared_ptr<ItemStore> store);

// Forgets the connection to the Secret Service, so the next call connects afresh (to the bus
// named by the environment at that time).
void disconnectSecretService();

}  // namespace tulvo::keychain
