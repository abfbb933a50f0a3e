/*
 * Answers keychain queries from the desktop's Secret Service and reports the results as keychain
 * status codes. An operation takes its own reference to the service, finds items by the query's
 * attributes, and then reads, changes or deletes them. Reading many items with their data goes by
 * object path through a cache that lives as long as the store, and update and remove make that
 * cache forget an item before they touch it. The functions after the class keep one store for the
 * process behind a mutex, made on first use and replaceable.
 */
#include <sodium.h>

#include <mutex>

#include "ItemCache.hpp"
#include "ServiceCalls.hpp"
#include "platform/keychain/Keychain.hpp"

namespace tulvo::keychain {

namespace {

using detail::Attributes;
using detail::ErrorHolder;
using detail::schema;
using detail::ServiceRef;
using detail::statusOf;

// Owns the list and a reference to each item in it, so early returns need no cleanup. out() does
// not free an earlier list, so one object takes one search result.
class ItemList {
  public:
    ~ItemList() { g_list_free_full(items_, g_object_unref); }
    GList** out() { return &items_; }
    GList* get() const { return items_; }
    GList* items_ = nullptr;
};

class SecretServiceStore final : public ItemStore {
  public:
    Status copyData(const ItemQuery& query, std::string& data) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ItemList found;
        if (Status s = search(
                service, query,
                static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), found);
            s != errSecSuccess) {
            return s;
        }
        // A successful search has at least one item, so the head can be read without a null check.
        // With several matches the first one the service listed is used.
        auto* item = SECRET_ITEM(found.get()->data);
        // The search asks for an unlock, but the user can dismiss the prompt and the item then
        // comes back still locked.
        if (secret_item_get_locked(item)) return errSecInteractionNotAllowed;
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return errSecInteractionNotAllowed;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // The length comes from the value, so secrets with zero bytes inside survive. The copy has
        // to be made before the value is released.
        data.assign(bytes, length);
        secret_value_unref(value);
        return errSecSuccess;
    }

    Status copyItems(const ItemQuery& query, std::vector<FoundItem>& items) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        detail::FoundPaths found;
        if (Status s = detail::searchPaths(ref.get(), query, false, found); s != errSecSuccess) return s;
        std::vector<std::string> paths = std::move(found.unlocked);
        paths.insert(paths.end(), found.locked.begin(), found.locked.end());
        std::vector<detail::ItemProperties> properties;
        if (Status s = detail::readProperties(ref.get(), paths, detail::PropertyReading::accountAndLabel,
                                              properties);
            s != errSecSuccess) {
            return s;
        }
        // The caller's list is replaced only here, after the reads have succeeded; a failure above
        // leaves it as it was.
        items.clear();
        items.reserve(properties.size());
        for (auto& item : properties) items.push_back({std::move(item.account), std::move(item.label)});
        return errSecSuccess;
    }

    Status copyItemsWithData(const ItemQuery& query, std::vector<FoundSecret>& items) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        detail::FoundPaths found;
        if (Status s = detail::searchPaths(service, query, true, found); s != errSecSuccess) {
            if (s == errSecItemNotFound) cache_.clear();
            return s;
        }
        // Copied, not moved, because the unlocked paths are needed again below. Unlocked ones come
        // first, and the final loop relies on that order.
        std::vector<std::string> paths = found.unlocked;
        paths.insert(paths.end(), found.locked.begin(), found.locked.end());
        cache_.update(service, query, paths);

        // The accounts of the items not known yet, and the secrets of the unlocked ones not read yet.
        std::vector<std::string> unknown;
        for (const std::string& path : paths) {
            if (!cache_[path].account) unknown.push_back(path);
        }
        std::vector<detail::ItemProperties> properties;
        if (Status s = detail::readProperties(service, unknown, detail::PropertyReading::account, properties);
            s != errSecSuccess) {
            return s;
        }
        // readProperties gives one entry per path in the order asked, so index i means the same
        // item in both lists. An item without an account stays empty here and is asked about again
        // next time.
        for (std::size_t i = 0; i < unknown.size(); ++i) cache_[unknown[i]].account = properties[i].account;
        std::vector<std::string> unread;
        for (const std::string& path : found.unlocked) {
            if (!cache_[path].secret) unread.push_back(path);
        }
        std::vector<std::pair<std::string, std::string>> secrets;
        if (Status s = detail::readSecrets(service, unread, secrets); s != errSecSuccess) return s;
        // Secrets come back paired with their path because the service may leave some out; those
        // stay unset in the cache and in the result.
        for (auto& [path, secret] : secrets) cache_[path].secret = std::move(secret);

        // Old secrets in the caller's list are overwritten before it is refilled, and only once
        // nothing more can return an error status.
        wipeSecrets(items);
        items.reserve(paths.size());
        for (std::size_t i = 0; i < paths.size(); ++i) {
            const detail::ItemCache::Item& item = cache_[paths[i]];
            FoundSecret& entry = items.emplace_back();
            entry.account = item.account;
            // With two unlocked paths and one locked, indexes 0 and 1 get data and index 2 gets an
            // account alone, even if the cache holds a secret for it.
            if (i < found.unlocked.size()) entry.data = item.secret;
        }
        return errSecSuccess;
    }

    Status update(const ItemQuery& query, const ItemAttributes& attributes) override {
        return eachFound(query, [&](SecretItem* item) {
            if (secret_item_get_locked(item)) return errSecInteractionNotAllowed;
            SecretValue* value = secret_value_new(attributes.data.data(),
                                                  static_cast<gssize>(attributes.data.size()), "text/plain");
            ErrorHolder error;
            const bool stored = secret_item_set_secret_sync(item, value, nullptr, error.out());
            secret_value_unref(value);
            if (!stored) return statusOf(error.error);
            // The secret is stored before the label, in two separate calls, so a failure here
            // leaves the new secret under the old label.
            if (!secret_item_set_label_sync(item, attributes.label.c_str(), nullptr, error.out())) {
                return statusOf(error.error);
            }
            return errSecSuccess;
        });
    }

    Status add(const ItemQuery& query, const ItemAttributes& attributes) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ErrorHolder error;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
        // libsecret gives null without an error when no collection has the default alias, which is
        // told apart here from a failed call.
        if (!collection) return error.error ? statusOf(error.error) : errSecNoSuchKeychain;
        Status status = errSecSuccess;
        if (secret_collection_get_locked(collection)) {
            GList one{collection, nullptr, nullptr};
            secret_service_unlock_sync(service, &one, nullptr, nullptr, error.out());
            // The lock state is read again instead of trusting the unlock call's result, since a
            // dismissed prompt need not be an error.
            if (secret_collection_get_locked(collection)) status = errSecInteractionNotAllowed;
        }
        if (status == errSecSuccess) {
            Attributes table(query);
            SecretValue* value = secret_value_new(attributes.data.data(),
                                                  static_cast<gssize>(attributes.data.size()), "text/plain");
            // Without the replace flag the service does not overwrite an item that has the same
            // attributes.
            SecretItem* item =
                secret_item_create_sync(collection, schema(), table.get(), attributes.label.c_str(), value,
                                        SECRET_ITEM_CREATE_NONE, nullptr, error.out());
            secret_value_unref(value);
            if (item) {
                g_object_unref(item);
            } else {
                status = statusOf(error.error);
            }
        }
        g_object_unref(collection);
        return status;
    }

    Status remove(const ItemQuery& query) override {
        return eachFound(query, [](SecretItem* item) {
            ErrorHolder error;
            if (!secret_item_delete_sync(item, nullptr, error.out())) return statusOf(error.error);
            return errSecSuccess;
        });
    }

  private:
    // Finds the items of the query (unlocking them) and hands each to `act`, once the cache has forgotten
    // it; the first status of `act` other than success ends it.
    template <class Act>
    Status eachFound(const ItemQuery& query, Act act) {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        ItemList found;
        if (Status s = search(ref.get(), query, SECRET_SEARCH_UNLOCK, found); s != errSecSuccess) return s;
        for (GList* node = found.get(); node; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            // Forgetting comes before the change because a change can fail halfway, and a cached
            // secret could then differ from the stored one.
            cache_.forget(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
            if (Status s = act(item); s != errSecSuccess) return s;
        }
        return errSecSuccess;
    }

    static Status search(SecretService* service, const ItemQuery& query, SecretSearchFlags flags,
                         ItemList& found) {
        Attributes table(query);
        ErrorHolder error;
        *found.out() = secret_service_search_sync(service, schema(), table.get(),
                                                  static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                                                  nullptr, error.out());
        // A null list means either a failure or no match, so the error has to be looked at first.
        if (error.error) return statusOf(error.error);
        return found.get() ? errSecSuccess : errSecItemNotFound;
    }

    detail::ItemCache cache_;
};

std::mutex storeMutex;
std::shared_ptr<ItemStore> currentStore;

}  // namespace

void wipeSecrets(std::vector<FoundSecret>& items) {
    for (FoundSecret& item : items) {
        if (item.data && !item.data->empty()) sodium_memzero(item.data->data(), item.data->size());
    }
    items.clear();
}

std::shared_ptr<ItemStore> makeSecretServiceStore() {
    return std::make_shared<SecretServiceStore>();
}

// Returns a shared pointer, so a caller can finish its work on a store that setItemStore replaces
// meanwhile. The lock covers the pointer, not the calls made on the store.
std::shared_ptr<ItemStore> itemStore() {
    std::lock_guard lock(storeMutex);
    if (!currentStore) currentStore = makeSecretServiceStore();
    return currentStore;
}

// Passing null drops the current store, and the next itemStore() makes a new Secret Service one.
void setItemStore(std::shared_ptr<ItemStore> store) {
    std::lock_guard lock(storeMutex);
    currentStore = std::move(store);
}

// Makes libsecret drop its shared service object; the next ServiceRef::connect() then gets a new
// one.
void disconnectSecretService() {
    secret_service_disconnect();
}

}  // namespace tulvo::keychain
