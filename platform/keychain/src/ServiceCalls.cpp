/*
 * Wraps libsecret and D-Bus calls so that the store deals in strings, vectors and statuses. A
 * query becomes a table of attributes, a search turns it into object paths, and those paths are
 * then used to read properties or secrets in bulk. Properties are read by a batch that keeps a
 * limited number of asynchronous calls open on a main context of its own and returns when the last
 * has been answered. GLib errors from these steps pass through one function that maps them to
 * keychain statuses.
 */
#include "ServiceCalls.hpp"

#include <memory>

namespace tulvo::keychain::detail {

namespace {

SecretSchema makeSchema(const char* name) {
    // Zeroing the whole struct matters: libsecret reads attributes up to the first one without a
    // name, here the third. The name pointer is kept as given, so the string must outlive the
    // schema.
    SecretSchema value{};
    value.name = name;
    value.flags = SECRET_SCHEMA_NONE;
    value.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    value.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return value;
}

// paths as the calls by path take them: a list that ends with a null.
std::vector<const gchar*> nullTerminated(const std::vector<std::string>& paths) {
    // The result borrows the characters of paths, which must stay alive and unchanged while it is
    // used. Two paths give three entries.
    std::vector<const gchar*> out;
    out.reserve(paths.size() + 1);
    for (const std::string& path : paths) out.push_back(path.c_str());
    out.push_back(nullptr);
    return out;
}

constexpr const char* itemInterface = "org.freedesktop.Secret.Item";
// The bus refuses a connection more unanswered calls than a limit (128 unless configured).
constexpr std::size_t callsInFlight = 64;

// Reads the properties of many items with overlapping calls. It runs on the calling thread: run()
// sends the first calls, and each successful answer sends the next while paths remain. It borrows
// the service's connection and name, the paths and the output, so these must outlive run().
class PropertyBatch {
  public:
    PropertyBatch(SecretService* service, const std::vector<std::string>& paths, PropertyReading reading,
                  std::vector<ItemProperties>& out)
        : connection_(g_dbus_proxy_get_connection(G_DBUS_PROXY(service))),
          name_(g_dbus_proxy_get_name(G_DBUS_PROXY(service))),
          paths_(paths),
          reading_(reading),
          out_(out) {}

    Status run() {
        // Sized once up front, so that answers can be written by index in whatever order they
        // arrive.
        out_.assign(paths_.size(), ItemProperties{});
        GMainContext* context = g_main_context_new();
        // GIO delivers an answer to the context that was the thread's default when the call was
        // made. It is therefore pushed before the first ask(), and the application's own events
        // are not run in the loop below.
        g_main_context_push_thread_default(context);
        while (next_ < paths_.size() && waiting_ < callsInFlight) ask();
        while (waiting_ > 0) g_main_context_iteration(context, TRUE);
        // By now no call is waiting, so no late answer can reach this batch after it is gone.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
        const Status status = error_ ? statusOf(error_) : errSecSuccess;
        g_clear_error(&error_);
        return status;
    }

  private:
    // Allocated for one call and freed by answered(), which needs the index to know whose answer
    // it got.
    struct Call {
        PropertyBatch* batch;
        std::size_t index;
    };

    void ask() {
        const std::size_t index = next_++;
        ++waiting_;
        // GetAll answers with a dictionary of properties and Get with a single variant. The
        // expected type is passed along, so GIO turns an answer of another shape into an error.
        const bool all = reading_ == PropertyReading::accountAndLabel;
        g_dbus_connection_call(
            connection_, name_, paths_[index].c_str(), "org.freedesktop.DBus.Properties",
            all ? "GetAll" : "Get",
            all ? g_variant_new("(s)", itemInterface) : g_variant_new("(ss)", itemInterface, "Attributes"),
            all ? G_VARIANT_TYPE("(a{sv})") : G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &PropertyBatch::answered, new Call{this, index});
    }

    static void answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Call> call(static_cast<Call*>(data));
        PropertyBatch& batch = *call->batch;
        --batch.waiting_;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            // The first error is kept for run() to report; later ones are freed.
            if (batch.error_) {
                g_error_free(error);
            } else {
                batch.error_ = error;
                batch.next_ = batch.paths_.size();  // the rest is not asked for
            }
            return;
        }
        // The next call goes out before this answer is unpacked, so the service has work
        // meanwhile. With 100 paths, 64 calls start at once and the first 36 answers send the
        // rest.
        if (batch.next_ < batch.paths_.size()) batch.ask();
        batch.take(reply, batch.out_[call->index]);
        g_variant_unref(reply);
    }

    static void take(GVariant* reply, ItemProperties& item) {
        GVariant* value = g_variant_get_child_value(reply, 0);
        GVariant* attributes = nullptr;
        // A variant is the answer to Get and holds the attributes directly; otherwise it is
        // GetAll's dictionary, which has the label too.
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
            attributes = g_variant_get_variant(value);
        } else {
            const gchar* label = nullptr;
            if (g_variant_lookup(value, "Label", "&s", &label)) item.label = label;
            attributes = g_variant_lookup_value(value, "Attributes", nullptr);
        }
        const gchar* account = nullptr;
        // The type is checked first because the lookup needs a dictionary. An item with no account
        // attribute keeps an empty optional. The string found belongs to the variant, so it is
        // copied before the release below.
        if (attributes && g_variant_is_of_type(attributes, G_VARIANT_TYPE("a{ss}")) &&
            g_variant_lookup(attributes, "account", "&s", &account)) {
            item.account = account;
        }
        if (attributes) g_variant_unref(attributes);
        g_variant_unref(value);
    }

    GDBusConnection* connection_;
    const gchar* name_;
    const std::vector<std::string>& paths_;
    PropertyReading reading_;
    std::vector<ItemProperties>& out_;
    std::size_t next_ = 0;
    std::size_t waiting_ = 0;
    GError* error_ = nullptr;
};

}  // namespace

const SecretSchema* schema() {
    static const SecretSchema value = makeSchema(itemSchemaName);
    return &value;
}

// A missing error counts as an internal failure, so a failed call is not reported as success. A
// bus timeout, for example, gives errSecNotAvailable, while a denied call is treated like a locked
// item.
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

Attributes::Attributes(const ItemQuery& query) {
    // No free functions are given: the table points into the query's strings, so the query must
    // outlive it. Without an account in the query, items of any account match.
    table_ = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
    if (query.account) {
        g_hash_table_insert(table_, const_cast<char*>("account"), const_cast<char*>(query.account->c_str()));
    }
}

Attributes::~Attributes() {
    g_hash_table_unref(table_);
}

std::vector<std::string> PathList::paths() const {
    std::vector<std::string> out;
    for (gchar** p = paths_; p && *p; ++p) out.emplace_back(*p);
    return out;
}

ServiceRef::~ServiceRef() {
    if (service_) g_object_unref(service_);
}

Status ServiceRef::connect() {
    ErrorHolder error;
    // The session is opened here because secrets are passed over it. The reference is released by
    // the destructor, so connect() is meant to be called once per object.
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (!service_) return error.error ? statusOf(error.error) : errSecNotAvailable;
    return errSecSuccess;
}

Status searchPaths(SecretService* service, const ItemQuery& query, bool unlock, FoundPaths& found) {
    Attributes table(query);
    ErrorHolder error;
    PathList unlocked;
    PathList locked;
    if (!secret_service_search_for_dbus_paths_sync(service, schema(), table.get(), nullptr, unlocked.out(),
                                                   locked.out(), error.out())) {
        return statusOf(error.error);
    }
    if (unlocked.empty() && locked.empty()) return errSecItemNotFound;
    if (unlock && !locked.empty()) {
        // Unlocked as the other calls' searches unlock them (a search for the items themselves);
        // what stays locked is found without its secret.
        GList* items = secret_service_search_sync(
            service, schema(), table.get(),
            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, error.out());
        // Only the unlocking was wanted, so the items are dropped. A failed unlock is not
        // reported: the second search clears that error and lists what is still locked.
        g_list_free_full(items, g_object_unref);
        if (!secret_service_search_for_dbus_paths_sync(service, schema(), table.get(), nullptr,
                                                       unlocked.out(), locked.out(), error.out())) {
            return statusOf(error.error);
        }
    }
    found.unlocked = unlocked.paths();
    found.locked = locked.paths();
    return errSecSuccess;
}

Status readProperties(SecretService* service, const std::vector<std::string>& paths, PropertyReading reading,
                      std::vector<ItemProperties>& out) {
    return PropertyBatch(service, paths, reading, out).run();
}

Status readSecrets(SecretService* service, const std::vector<std::string>& paths,
                   std::vector<std::pair<std::string, std::string>>& out) {
    out.clear();
    if (paths.empty()) return errSecSuccess;
    const std::vector<const gchar*> asked = nullTerminated(paths);
    ErrorHolder error;
    GHashTable* secrets = secret_service_get_secrets_for_dbus_paths_sync(
        service, const_cast<const gchar**>(asked.data()), nullptr, error.out());
    if (!secrets) return statusOf(error.error);
    out.reserve(paths.size());
    for (const std::string& path : paths) {
        auto* value = static_cast<SecretValue*>(g_hash_table_lookup(secrets, path.c_str()));
        // A path without a secret is skipped, so the output can be shorter than paths and must be
        // matched by path, not by index.
        if (!value) continue;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        out.emplace_back(path, std::string(bytes, length));
    }
    g_hash_table_unref(secrets);  // libsecret wipes its own copies
    return errSecSuccess;
}

}  // namespace tulvo::keychain::detail
