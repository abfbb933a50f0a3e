// The VPN configurations tulvo-netd knows: each user's own (kept in the store) and those installed
// by profiles (read from the profiles folder, listed to everyone, changed by nobody), with each
// one's status and last error. Pure logic on the store: what changes is told through the hooks,
// which send the events and stop tunnels.
#pragma once

#include "../common/Wire.hpp"

#include "Options.hpp"
#include "Store.hpp"
#include "StoredCopies.hpp"
#include "platform/netext/Types.hpp"

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tulvo::netd {

// The key of the provider's stored copy that a configuration names: its "TunnelID" read as a
// UUID (either case, as the provider reads it); none when it names no valid one.
std::optional<std::string> tunnelKey(const std::string& text);
std::optional<std::string> tunnelKey(const netext::Configuration& c);

// A configuration text as users other than root get to see a profile's: the values of its
// PrivateKey and PresharedKey settings are replaced by the key of 32 zero bytes, which the
// configuration reader accepts as it accepts any key, so the text still reads as the same
// configuration; every other line stays as written (line breaks become LF).
std::string withoutSecretKeys(std::string_view text);

class ConfigurationRegistry {
  public:
    struct Entry {
        netext::Configuration configuration;
        std::optional<uid_t> owner;  // none: installed by a profile
        netext::Status status = netext::Status::disconnected;
        std::optional<netext::Error> lastError;
        bool removed = false;  // its tunnel is stopping; it goes when stopped
        std::size_t size = 0;  // bytes of its stored form, counted against its owner's storage
        // Root stopped its tunnel: not started on demand until its owner starts it (stored).
        bool stoppedByAdministrator = false;
    };
    struct Hooks {
        std::function<void(const Entry&)> statusChanged;
        // The list of configurations changed for `owner` (none: for every user).
        std::function<void(std::optional<uid_t> owner)> configurationsChanged;
        // A profile's configuration is gone from the profiles folder: it is to be forgotten
        // (forget()) or, while its tunnel runs, marked removed and the tunnel stopped.
        std::function<void(const std::string& identifier)> profileGone;
    };
    // What save() did.
    struct Saved {
        Entry* entry = nullptr;
        bool created = false;
        bool wasEnabled = false;
    };

    ConfigurationRegistry(Store& store, const Options& options, Hooks hooks);

    // The stored configurations, then the profiles.
    void load();
    // Reads the profiles folder again: new profiles are added, changed ones replaced, and gone
    // ones handed to the profileGone hook.
    void refreshProfiles();

    std::map<std::string, Entry>& entries() { return entries_; }
    const std::map<std::string, Entry>& entries() const { return entries_; }
    Entry* find(const std::string& identifier);
    // Whether `uid` sees the entry: its own, a profile's, and for root (the administrator) every
    // user's. What root may do with another user's is only to stop it and turn it off.
    static bool seenBy(const Entry& entry, uid_t uid);
    // The entry if `uid` sees it and it is not removed.
    Entry* visible(uid_t uid, const std::string& identifier);
    bool mayControl(uid_t uid, const Entry& entry) const;
    // Whether a configuration other than `except` that `uid` does not own (another user's or a
    // profile's) names the tunnel ID `key`, or another user's removed configuration still does
    // (until the provider has dropped its stored copy).
    bool tunnelIDHeldByOthers(const std::string& key, uid_t uid, const std::string& except) const;
    // What a provider message from `uid` is, as far as the provider's stored copies go.
    struct StoreCheck {
        std::optional<std::string> refusal;  // the provider's failure text to answer with instead
        std::optional<std::string> key;      // a store request under this tunnel ID goes through
        std::size_t bytes = 0;               // of its text (0: its copy is deleted)
    };
    // Anything but a store request passes; a store request from a user other than root passes only
    // for a tunnel ID of the caller's own configurations and no one else's, and only while the
    // caller's storage takes its text.
    StoreCheck checkStore(uid_t uid, const netext::Bytes& message) const;
    // Why the provider may not keep a text of `bytes` under `key` for `uid` (their storage would
    // pass the bound, and the text is larger than the copy it replaces); none when it may.
    std::optional<netext::Error> copyRefusal(uid_t uid, const std::string& key, std::size_t bytes) const;
    // The tunnel IDs whose stored copies are someone's: named by a configuration, or let go and
    // not yet dropped by the provider.
    std::vector<std::string> namedTunnelIDs() const;
    // The provider's stored copies as they count against their owners' storage.
    StoredCopies& copies() { return copies_; }
    // The configuration as the app of `uid` sees it: a text under "WgQuickConfig" keeps its keys
    // only for the text's owner (root for a profile's).
    wire::Json describe(const Entry& entry, uid_t uid) const;

    // Saves `incoming` for `uid` (a new one when it has no identifier): written to the store, and
    // enabling it disables the user's others. A new entry's status becomes disconnected (which
    // subscribers hear of) before the caller answers.
    std::variant<netext::Error, Saved> save(uid_t uid, netext::Configuration incoming);
    // Deletes the stored copy of a configuration of `uid`'s own, after recording its release; the
    // entry itself stays for the caller to forget (or to mark removed while its tunnel stops).
    std::optional<netext::Error> removeStored(uid_t uid, const std::string& identifier);
    // Root stopped the tunnel of another user's configuration, or lets it go again for its owner.
    void setStoppedByAdministrator(Entry& entry, bool stopped);

    // Records that what the provider keeps for this configuration is to be dropped (once per
    // configuration); false when the record could not be written.
    bool addRelease(const Entry& entry);
    const std::vector<PendingRelease>& pendingReleases() const { return releases_; }
    // The provider has dropped what the release names.
    void released(const PendingRelease& release);
    // Drops the entry, its status becoming invalid.
    void forget(const std::string& identifier);

    void setStatus(Entry& entry, netext::Status status);
    void notifyConfigurationsChanged(std::optional<uid_t> owner);
    // Writes a user's configuration again (profiles are not stored).
    void persist(Entry& entry);

  private:
    Store& store_;
    const Options& options_;
    void saveReleases();
    // The storage of `uid`: their configurations other than `exceptConfiguration`, and the
    // provider's copies of their tunnel IDs other than `exceptCopy`.
    std::size_t storageOf(uid_t uid, const std::string& exceptConfiguration,
                          const std::string& exceptCopy) const;
    netext::Error storageRefusal(std::size_t total) const;
    // Root's save of another user's configuration: it may turn it (and its on-demand) off, and
    // change nothing else.
    std::variant<netext::Error, Saved> disable(Entry& existing, const netext::Configuration& incoming);
    // Whether a configuration of `uid` other than `except` names the tunnel ID `key`.
    bool namedByOwner(const std::string& key, uid_t uid, const std::string& except) const;

    Hooks hooks_;
    std::map<std::string, Entry> entries_;
    std::vector<PendingRelease> releases_;
    StoredCopies copies_;
};

}  // namespace tulvo::netd
