#include <libsecret/secret.h>

#include <mutex>

#include "platform/keychain/Keychain.hpp"

namespace tulvo::keychain {

namespace {

SecretSchema makeSchema(const char* name) {
    SecretSchema value{};
    value.name = name;
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
}

const SecretSchema* schema() {
    static const SecretSchema value = makeSchema(itemSchemaName);
    return &value;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

Status statusOf(const GError* error) {
    if (!error) return errSecInternalComponent;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED)
        return errSecInteractionNotAllowed;
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_NO_SUCH_OBJECT)
        return errSecItemNotFound;
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR) {
        if (error->domain == G_DBUS_ERROR &&
            (error->code == G_DBUS_ERROR_ACCESS_DENIED || error->code == G_DBUS_ERROR_AUTH_FAILED)) {
            return errSecInteractionNotAllowed;
        }
        return errSecNotAvailable;
    }
    return errSecInternalComponent;
}

class Attributes {
  public:
    explicit Attributes(const ItemQuery& query) {
        table_ = g_hash_table_new(g_str_hash, g_str_equal);
        g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
        if (query.account) {
            g_hash_table_insert(table_, const_cast<char*>("account"),
                                const_cast<char*>(query.account->c_str()));
        }
    }
    ~Attributes() { g_hash_table_unref(table_); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

class ItemList {
  public:
    ~ItemList() { g_list_free_full(items_, g_object_unref); }
    GList** out() { return &items_; }
    GList* get() const { return items_; }
    GList* items_ = nullptr;
};

// A reference to libsecret's shared connection for the length of one call.
class ServiceRef {
  public:
    ServiceRef() = default;
    ~ServiceRef() {
        if (service_) g_object_unref(service_);
    }
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;

    Status connect() {
        ErrorHolder error;
        service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
        if (!service_) return error.error ? statusOf(error.error) : errSecNotAvailable;
        return errSecSuccess;
    }
    SecretService* get() const { return service_; }

  private:
    SecretService* service_ = nullptr;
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
        auto* item = SECRET_ITEM(found.get()->data);
        if (secret_item_get_locked(item)) return errSecInteractionNotAllowed;
        SecretValue* value = secret_item_get_secret(item);
        if (!value) return errSecInteractionNotAllowed;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        data.assign(bytes, length);
        secret_value_unref(value);
        return errSecSuccess;
    }

    Status copyItems(const ItemQuery& query, std::vector<FoundItem>& items) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ItemList found;
        if (Status s = search(service, query, SECRET_SEARCH_NONE, found); s != errSecSuccess) return s;
        items.clear();
        for (GList* node = found.get(); node; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            FoundItem entry;
            if (GHashTable* attributes = secret_item_get_attributes(item)) {
                if (auto* account = static_cast<const char*>(g_hash_table_lookup(attributes, "account"))) {
                    entry.account = account;
                }
                g_hash_table_unref(attributes);
            }
            if (gchar* label = secret_item_get_label(item)) {
                entry.label = label;
                g_free(label);
            }
            items.push_back(std::move(entry));
        }
        return errSecSuccess;
    }

    Status update(const ItemQuery& query, const ItemAttributes& attributes) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ItemList found;
        if (Status s = search(service, query, SECRET_SEARCH_UNLOCK, found); s != errSecSuccess) return s;
        for (GList* node = found.get(); node; node = node->next) {
            auto* item = SECRET_ITEM(node->data);
            if (secret_item_get_locked(item)) return errSecInteractionNotAllowed;
            SecretValue* value = secret_value_new(attributes.data.data(),
                                                  static_cast<gssize>(attributes.data.size()), "text/plain");
            ErrorHolder error;
            const bool stored = secret_item_set_secret_sync(item, value, nullptr, error.out());
            secret_value_unref(value);
            if (!stored) return statusOf(error.error);
            if (!secret_item_set_label_sync(item, attributes.label.c_str(), nullptr, error.out())) {
                return statusOf(error.error);
            }
        }
        return errSecSuccess;
    }

    Status add(const ItemQuery& query, const ItemAttributes& attributes) override {
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ErrorHolder error;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out());
        if (!collection) return error.error ? statusOf(error.error) : errSecNoSuchKeychain;
        Status status = errSecSuccess;
        if (secret_collection_get_locked(collection)) {
            GList one{collection, nullptr, nullptr};
            secret_service_unlock_sync(service, &one, nullptr, nullptr, error.out());
            if (secret_collection_get_locked(collection)) status = errSecInteractionNotAllowed;
        }
        if (status == errSecSuccess) {
            Attributes table(query);
            SecretValue* value = secret_value_new(attributes.data.data(),
                                                  static_cast<gssize>(attributes.data.size()), "text/plain");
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
        ServiceRef ref;
        if (Status s = ref.connect(); s != errSecSuccess) return s;
        SecretService* service = ref.get();
        ItemList found;
        if (Status s = search(service, query, SECRET_SEARCH_UNLOCK, found); s != errSecSuccess) return s;
        for (GList* node = found.get(); node; node = node->next) {
            ErrorHolder error;
            if (!secret_item_delete_sync(SECRET_ITEM(node->data), nullptr, error.out()))
                return statusOf(error.error);
        }
        return errSecSuccess;
    }

  private:
    static Status search(SecretService* service, const ItemQuery& query, SecretSearchFlags flags,
                         ItemList& found) {
        Attributes table(query);
        ErrorHolder error;
        *found.out() = secret_service_search_sync(service, schema(), table.get(),
                                                  static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_ALL),
                                                  nullptr, error.out());
        if (error.error) return statusOf(error.error);
        return found.get() ? errSecSuccess : errSecItemNotFound;
    }
};

std::mutex storeMutex;
std::shared_ptr<ItemStore> currentStore;

}  // namespace

std::shared_ptr<ItemStore> makeSecretServiceStore() {
    return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<ItemStore> itemStore() {
    std::lock_guard lock(storeMutex);
    if (!currentStore) currentStore = makeSecretServiceStore();
    return currentStore;
}

void setItemStore(std::shared_ptr<ItemStore> store) {
    std::lock_guard lock(storeMutex);
    currentStore = std::move(store);
}

void disconnectSecretService() {
    secret_service_disconnect();
}

}  // namespace tulvo::keychain
