#pragma once
// The accounts and secrets of the items the last search found, kept until the service announces
// that an item changed (a collection signals every item created, changed or deleted), so that the
// next search reads again only what changed. The secrets are wiped when they are dropped. One
// thread at a time; the announcements are noted on the connection's own thread.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/Keychain.hpp"

namespace tulvo::keychain::detail {

class ItemCache {
  public:
    struct Item {
        std::optional<std::string> account;
        std::optional<std::string> secret;  // none until read
    };

    ItemCache() = default;
    ~ItemCache();
    ItemCache(const ItemCache&) = delete;
    ItemCache& operator=(const ItemCache&) = delete;

    // Brings the cache up to date after a search for `query` that found `paths`: everything goes
    // when the query, the connection or the owner of the service's name is not the last one's (and
    // the cache starts listening to the service), else what the service announced as changed
    // before it answered the search, and what the search no longer found.
    void update(SecretService* service, const ItemQuery& query, const std::vector<std::string>& paths);
    // The item at the path, made empty when unknown.
    Item& operator[](const std::string& path) { return items_[path]; }
    // Forgets the item at the path: this process changes it.
    void forget(const std::string& path);
    // Forgets everything.
    void clear();

  private:
    struct Listener;

    void listen(GDBusConnection* connection);
    void stopListening();
    void forget(std::map<std::string, Item>::iterator it);

    std::map<std::string, Item> items_;
    std::optional<ItemQuery> query_;
    std::string owner_;
    GDBusConnection* connection_ = nullptr;
    Listener* listener_ = nullptr;  // owned by the connection's filter until it is removed
    guint filter_ = 0;
};

}  // namespace tulvo::keychain::detail
