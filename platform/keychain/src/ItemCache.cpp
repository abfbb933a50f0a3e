/*
 * Holds accounts and secrets by item path and decides after each search which of them may still be
 * used. A filter on the D-Bus connection notes announced changes on the connection's thread;
 * update() takes those notes under the listener's mutex and drops the entries they name. The
 * entries themselves are touched only by the caller's thread, without a lock. Without a listener
 * nothing is kept from one search to the next.
 */
#include "ItemCache.hpp"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <set>

namespace tulvo::keychain::detail {

namespace {

// The announcements of the service's collections.
constexpr const char* matchRule =
    "type='signal',sender='org.freedesktop.secrets',interface='org.freedesktop.Secret.Collection'";

// sodium_memzero is not optimised away, as a plain memset before freeing could be.
void wipe(std::string& text) {
    if (!text.empty()) sodium_memzero(text.data(), text.size());
}

}  // namespace

// What the connection's filter notes as messages come in: the paths of the items announced as
// created, changed or deleted, or that anything may have changed.
struct ItemCache::Listener {
    std::mutex mutex;
    std::set<std::string> changed;
    bool everything = false;

    // Hands the message back on each path, since returning null would keep it from the
    // connection's other users. The interface and member are checked here because a filter sees
    // all traffic of the connection, not just what the match rule asked for.
    static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL)
            return message;
        if (g_strcmp0(g_dbus_message_get_interface(message), "org.freedesktop.Secret.Collection") != 0)
            return message;
        const char* member = g_dbus_message_get_member(message);
        if (!member || (std::strcmp(member, "ItemCreated") != 0 && std::strcmp(member, "ItemChanged") != 0 &&
                        std::strcmp(member, "ItemDeleted") != 0)) {
            return message;
        }
        auto* listener = static_cast<Listener*>(data);
        GVariant* body = g_dbus_message_get_body(message);
        std::lock_guard lock(listener->mutex);
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(o)"))) {
            const gchar* path = nullptr;
            // The path is borrowed from the message body; the insert copies it.
            g_variant_get(body, "(&o)", &path);
            listener->changed.insert(path);
        } else {
            // A signal without a single object path names no item, so the whole cache has to go.
            listener->everything = true;
        }
        return message;
    }
    static void destroy(gpointer data) { delete static_cast<Listener*>(data); }
};

ItemCache::~ItemCache() {
    clear();
    stopListening();
}

void ItemCache::forget(std::map<std::string, Item>::iterator it) {
    // Wiped before the erase, because the string's destructor frees its memory without clearing
    // it.
    if (it->second.secret) wipe(*it->second.secret);
    items_.erase(it);
}

void ItemCache::forget(const std::string& path) {
    if (auto it = items_.find(path); it != items_.end()) forget(it);
}

void ItemCache::clear() {
    while (!items_.empty()) forget(items_.begin());
}

void ItemCache::listen(GDBusConnection* connection) {
    stopListening();
    // The rule is in place before the bus answers, and so before any later search is answered.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
        g_variant_new("(s)", matchRule), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    // connection_ stays null here, so the next update() sees a different connection and tries
    // again.
    if (!reply) return;  // not told of changes: nothing is kept
    g_variant_unref(reply);
    // The reference keeps the connection alive until the filter has been removed from it.
    connection_ = G_DBUS_CONNECTION(g_object_ref(connection));
    listener_ = new Listener;
    filter_ = g_dbus_connection_add_filter(connection_, &Listener::filter, listener_, &Listener::destroy);
}

void ItemCache::stopListening() {
    if (!connection_) return;
    g_dbus_connection_remove_filter(connection_, filter_);  // the listener goes with the filter
    // Sent without a callback: nobody waits for the answer.
    g_dbus_connection_call(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RemoveMatch", g_variant_new("(s)", matchRule), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    listener_ = nullptr;
    filter_ = 0;
}

void ItemCache::update(SecretService* service, const ItemQuery& query,
                       const std::vector<std::string>& paths) {
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service));
    gchar* owner = g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service));
    const std::string ownerName = owner ? owner : "";
    g_free(owner);
    const bool sameQuery = query_ && query_->service == query.service && query_->account == query.account;
    // A service name without an owner counts as a change each time, so nothing survives while no
    // service is running.
    if (!sameQuery || connection != connection_ || ownerName.empty() || ownerName != owner_) {
        clear();
        if (connection != connection_) listen(connection);
        query_ = query;
        owner_ = ownerName;
    }
    if (!listener_) {
        clear();
        return;
    }
    std::set<std::string> changed;
    bool everything = false;
    {
        std::lock_guard lock(listener_->mutex);
        // Swapping takes the notes and resets them in one step; a signal that comes later is left
        // for the next update.
        changed.swap(listener_->changed);
        std::swap(everything, listener_->everything);
    }
    if (everything) clear();
    const std::set<std::string> found(paths.begin(), paths.end());
    for (auto it = items_.begin(); it != items_.end();) {
        // The iterator moves on first, since erasing invalidates only the erased entry. With a, b
        // and c cached, b changed and a, b and d found, only a stays.
        const auto here = it++;
        if (changed.count(here->first) || !found.count(here->first)) forget(here);
    }
}

}  // namespace tulvo::keychain::detail
