#pragma once
// The calls of the Secret Service that the item store is made of, through libsecret: the item
// schema, errors as statuses, and searches and property reads by object path, which find many items
// in one call instead of one call per item.

#define SECRET_API_SUBJECT_TO_CHANGE  // the calls by object path
#include <libsecret/secret.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/keychain/Keychain.hpp"

namespace tulvo::keychain::detail {

const SecretSchema* schema();

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    GError** out() {
        g_clear_error(&error);
        return &error;
    }
};

Status statusOf(const GError* error);

// The attributes of a query, as libsecret takes them.
class Attributes {
  public:
    explicit Attributes(const ItemQuery& query);
    ~Attributes();
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return table_; }

  private:
    GHashTable* table_;
};

// A list of object paths as libsecret hands them out.
class PathList {
  public:
    PathList() = default;
    ~PathList() { g_strfreev(paths_); }
    PathList(const PathList&) = delete;
    PathList& operator=(const PathList&) = delete;
    gchar*** out() {
        g_strfreev(paths_);
        paths_ = nullptr;
        return &paths_;
    }
    bool empty() const { return !paths_ || !*paths_; }
    std::vector<std::string> paths() const;

  private:
    gchar** paths_ = nullptr;
};

// A reference to libsecret's shared connection for the length of one call.
class ServiceRef {
  public:
    ServiceRef() = default;
    ~ServiceRef();
    ServiceRef(const ServiceRef&) = delete;
    ServiceRef& operator=(const ServiceRef&) = delete;

    Status connect();
    SecretService* get() const { return service_; }

  private:
    SecretService* service_ = nullptr;
};

// The object paths of the items a query matches: those unlocked (after an unlock, when asked
// for), then those locked.
struct FoundPaths {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};
// errSecItemNotFound when nothing matches.
Status searchPaths(SecretService* service, const ItemQuery& query, bool unlock, FoundPaths& found);

// What the service says of one item besides its secret.
struct ItemProperties {
    std::optional<std::string> account;
    std::string label;
};
enum class PropertyReading { account, accountAndLabel };
// The properties of many items (one entry per path, in order), asked for all at once so that the
// answers come back together instead of one round trip after the other; the status of the first
// call that failed, if any did. The account alone costs the service less than every property.
Status readProperties(SecretService* service, const std::vector<std::string>& paths, PropertyReading reading,
                      std::vector<ItemProperties>& out);

// The secrets of these unlocked items in one call, by path; those the service did not give are
// missing. The caller wipes them.
Status readSecrets(SecretService* service, const std::vector<std::string>& paths,
                   std::vector<std::pair<std::string, std::string>>& out);

}  // namespace tulvo::keychain::detail
