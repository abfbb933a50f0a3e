/*
 * Keeps every known VPN configuration in one in-memory map, mirrors the users' own to the store,
 * and merges in those read from the profiles folder. A change by a user is first checked
 * (ownership, tunnel ID, storage bound), then written to the store, and only then applied to the
 * map, so a failed write leaves the old entry standing. Beside the map runs a list of releases:
 * tunnel IDs and configurations whose provider copies are still to be dropped, written before the
 * change that causes them. Ownership and storage checks read both, plus the sizes of the
 * provider's copies. load() has to run before the other calls mean anything, and callers hear of
 * changes through the hooks.
 */
#include "ConfigurationRegistry.hpp"

#include "Log.hpp"
#include "NetdError.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WgQuickSyntax.hpp"
#include "TulvoKit/WireCodec.hpp"

#include <sodium.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

namespace tulvo::netd {

using netext::Bytes;
using netext::Configuration;
using netext::Error;
using netext::NetdErrorCode;
using netext::Status;
using Entry = ConfigurationRegistry::Entry;

// Parsing and printing again gives each UUID a single spelling, so keys can be compared as plain
// strings wherever they came from.
std::optional<std::string> tunnelKey(const std::string& text) {
    auto id = UUID::fromUUIDString(text);
    if (!id) return std::nullopt;
    return id->uuidString();
}

std::optional<std::string> tunnelKey(const Configuration& c) {
    if (!c.protocolConfiguration) return std::nullopt;
    const auto& pc = c.protocolConfiguration->providerConfiguration;
    auto it = pc.find(TulvoIdentifiers::providerConfigTunnelIDKey);
    if (it == pc.end()) return std::nullopt;
    // The provider configuration holds values of several types; a tunnel ID that is not a string
    // counts as none.
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? tunnelKey(*text) : std::nullopt;
}

namespace {

// The stored form's size, counted against the owner's storage.
std::size_t storedSize(const Configuration& c) {
    // Measures the compact JSON text, so names, addresses and the configuration text all count,
    // along with the JSON punctuation and escapes.
    return wire::dump(wire::toJson(c)).size();
}

}  // namespace

// Rebuilds the text line by line. A newline goes before each line but the first, so the result
// gains no line break at its end.
std::string withoutSecretKeys(std::string_view text) {
    // The base64 text of 32 zero bytes.
    static const std::string zeroKey = std::string(43, 'A') + "=";
    std::string out;
    bool first = true;
    for (const auto& line : WgQuickSyntax::lines(text)) {
        if (!first) out += '\n';
        first = false;
        // Lines that are not settings yield no key; an empty optional equals neither name below,
        // so they are copied as written.
        const auto key =
            line.kind.kind == WgQuickSyntax::Line::Kind::Case::setting ? line.key() : std::nullopt;
        if (key == "privatekey" || key == "presharedkey") {
            // The line is built anew from its name alone, so nothing else that stood on it, the
            // old value included, is carried over.
            out += line.kind.name + " = " + zeroKey;
        } else {
            out += line.text;
        }
    }
    return out;
}

// The store and the options are held by reference and must outlive the registry. All three hooks
// must be set, since they are called without a check and an empty std::function throws.
ConfigurationRegistry::ConfigurationRegistry(Store& store, const Options& options, Hooks hooks)
    : store_(store), options_(options), hooks_(std::move(hooks)) {}

void ConfigurationRegistry::load() {
    for (auto& stored : store_.load()) {
        Entry e;
        e.configuration = std::move(stored.configuration);
        e.owner = stored.owner;
        e.stoppedByAdministrator = stored.stoppedByAdministrator;
        e.size = storedSize(e.configuration);
        // The pair builds its key before its value, so the identifier is copied out before the
        // entry holding it is moved.
        entries_.emplace(e.configuration.identifier, std::move(e));
    }
    releases_ = store_.releases();
    // Profiles come last because they are compared with the entries already there: a profile whose
    // identifier belongs to a stored user configuration is passed over.
    refreshProfiles();
}

void ConfigurationRegistry::refreshProfiles() {
    auto profiles = readProfiles(options_.profilesDirectory, options_.extensionID);
    bool changed = false;
    std::vector<std::string> gone;
    for (auto& entry : entries_) {
        const std::string& identifier = entry.first;
        // Entries already marked removed are left out, so a profile whose tunnel is still stopping
        // is not reported gone again at each refresh.
        if (!entry.second.owner && !entry.second.removed &&
            std::none_of(profiles.begin(), profiles.end(),
                         [&](const Configuration& p) { return p.identifier == identifier; }))
            gone.push_back(identifier);
    }
    // The identifiers were collected first because the hook may call forget(), which erases from
    // the map and would break a loop running over it.
    for (const auto& identifier : gone) {
        changed = true;
        hooks_.profileGone(identifier);
    }
    for (auto& p : profiles) {
        auto it = entries_.find(p.identifier);
        if (it == entries_.end()) {
            // Subscribers learn of the new entry's status before any answer that lists it.
            Entry e;
            e.configuration = std::move(p);
            // Starting from invalid makes the next setStatus() a real change. With the default,
            // disconnected, it would return early and no subscriber would hear of the entry.
            e.status = Status::invalid;
            Entry& added = entries_.emplace(e.configuration.identifier, std::move(e)).first->second;
            setStatus(added, Status::disconnected);
            changed = true;
        } else if (!it->second.owner && !(it->second.configuration == p)) {
            // Only the configuration is replaced; the status and last error of a running tunnel
            // stay with the entry.
            it->second.configuration = std::move(p);
            changed = true;
        }
    }
    // One notice covers the whole refresh, sent to every user because profiles are listed to
    // everyone.
    if (changed) notifyConfigurationsChanged(std::nullopt);
}

// Unlike visible(), this also returns removed entries and those of any user, so the caller must
// check access itself. Map nodes do not move: the pointer holds until this entry is erased, even
// when others are added.
Entry* ConfigurationRegistry::find(const std::string& identifier) {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : &it->second;
}

bool ConfigurationRegistry::seenBy(const Entry& entry, uid_t uid) {
    return !entry.owner || *entry.owner == uid || uid == 0;
}

// An unknown identifier, a removed entry and another user's entry all give null, so the caller's
// answer does not tell them apart.
Entry* ConfigurationRegistry::visible(uid_t uid, const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end() || it->second.removed || !seenBy(it->second, uid)) return nullptr;
    return &it->second;
}

// True for a profile's entry whoever asks, but this is not leave to change it: save() and
// removeStored() still refuse those. The removed mark is not looked at.
bool ConfigurationRegistry::mayControl(uid_t uid, const Entry& entry) const {
    return uid == 0 || !entry.owner || *entry.owner == uid;
}

// Removed entries count here on purpose: while a tunnel is stopping, its ID stays taken. A release
// blocks others but not its own owner, who may name the ID again; a release without an owner
// blocks nobody.
bool ConfigurationRegistry::tunnelIDHeldByOthers(const std::string& key, uid_t uid,
                                                 const std::string& except) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& kv) {
                           const Entry& e = kv.second;
                           return kv.first != except && (!e.owner || *e.owner != uid) &&
                                  tunnelKey(e.configuration) == key;
                       }) ||
           std::any_of(releases_.begin(), releases_.end(), [&](const PendingRelease& r) {
               return r.owner && *r.owner != uid && r.tunnelID == key;
           });
}

ConfigurationRegistry::StoreCheck ConfigurationRegistry::checkStore(uid_t uid, const Bytes& message) const {
    StoreCheck check;
    auto request = WireCodec::tryDecode<ProviderRequest>(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!request) return check;  // not a request the provider reads as a store; it answers it itself
    ProviderRequest::Store* store = std::get_if<ProviderRequest::Store>(&request.value().value);
    if (!store) return check;
    const std::size_t bytes = store->wgQuick ? store->wgQuick->size() : 0;
    // Only the length is needed from here on, so the decoded text is wiped before any of the
    // returns below. The message itself is left as it came.
    if (store->wgQuick) sodium_memzero(store->wgQuick->data(), store->wgQuick->size());
    check.key = tunnelKey(store->tunnelID);
    check.bytes = bytes;
    // Root is not held to its own tunnel IDs, nor to the storage of the user whose ID it names.
    if (uid == 0) return check;
    const std::string invalid = "The tunnel identifier is not valid.";
    // The missing key is tested first because the next test dereferences it. It also means the
    // comparison of two optionals below cannot match a configuration without a tunnel ID. All
    // three cases share one text, so the caller does not learn whether someone else holds the ID.
    if (!check.key || tunnelIDHeldByOthers(*check.key, uid, std::string()) ||
        std::none_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
            const Entry& e = kv.second;
            return !e.removed && e.owner && *e.owner == uid && tunnelKey(e.configuration) == check.key;
        })) {
        check.refusal = invalid;
        // A refused ID is cleared so that it is not taken for a store request that goes through.
        check.key.reset();
        return check;
    }
    // A refusal for lack of storage leaves the key and size filled in, so callers should look at
    // the refusal first.
    if (auto error = copyRefusal(uid, *check.key, bytes)) check.refusal = error->localizedDescription;
    return check;
}

std::optional<Error> ConfigurationRegistry::copyRefusal(uid_t uid, const std::string& key,
                                                        std::size_t bytes) const {
    // The copy being replaced is left out of the total and its new size added. With a bound of
    // 1000, 900 used elsewhere and an old copy of 300, a text of 200 makes 1100 yet passes because
    // it shrinks the copy; one of 301 is refused. Zero bytes, a deletion, always passes.
    const std::size_t before = copies_.sizeOf(key);
    const std::size_t total = storageOf(uid, std::string(), key) + bytes;
    if (total <= options_.maxStoragePerUser || bytes <= before) return std::nullopt;
    return storageRefusal(total);
}

Error ConfigurationRegistry::storageRefusal(std::size_t total) const {
    return netdError(NetdErrorCode::limitReached,
                     "The configurations of this user and the copies of their texts that the tunnel provider "
                     "keeps would take " +
                         std::to_string(total) + " bytes, more than the " +
                         std::to_string(options_.maxStoragePerUser) +
                         " bytes that tulvo-netd keeps for one user. Remove a configuration or make this one "
                         "smaller.");
}

// The set drops duplicates, as several configurations and a release may name the same ID.
// Profiles' and removed entries are included.
std::vector<std::string> ConfigurationRegistry::namedTunnelIDs() const {
    std::set<std::string> keys;
    for (const auto& [identifier, e] : entries_)
        if (auto key = tunnelKey(e.configuration)) keys.insert(*key);
    for (const auto& release : releases_)
        if (release.tunnelID) keys.insert(*release.tunnelID);
    return {keys.begin(), keys.end()};
}

// Removed entries do not count, unlike in tunnelIDHeldByOthers(). When two configurations share an
// ID and the first is already marked removed, removing the second finds no other holder and so
// lets the copy go.
bool ConfigurationRegistry::namedByOwner(const std::string& key, uid_t uid, const std::string& except) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
        const Entry& e = kv.second;
        return kv.first != except && !e.removed && e.owner && *e.owner == uid &&
               tunnelKey(e.configuration) == key;
    });
}

wire::Json ConfigurationRegistry::describe(const Entry& e, uid_t uid) const {
    // Works on a copy, so blanking the keys below never touches the entry.
    Configuration c = e.configuration;
    c.isProfileInstalled = !e.owner;
    // A text's keys are its owner's: a profile's (the administrator's) reach other users without
    // them, a user's reach root without them (the provider, as root, reads the whole text from here).
    const bool ownText = e.owner ? *e.owner == uid : uid == 0;
    if (!ownText && c.protocolConfiguration) {
        auto& pc = c.protocolConfiguration->providerConfiguration;
        auto it = pc.find(TulvoIdentifiers::wgQuickConfigKey);
        if (it != pc.end()) {
            if (auto* text = std::get_if<std::string>(&it->second)) {
                std::string shown = withoutSecretKeys(*text);
                // Wiped before the assignment, which may free the old buffer with the keys still
                // in it.
                sodium_memzero(text->data(), text->size());
                *text = std::move(shown);
            }
        }
    }
    return wire::toJson(c);
}

// All refusals come before the first write. The caller still has to announce the changed list
// through notifyConfigurationsChanged(), as saving a user's configuration does not do so.
std::variant<Error, ConfigurationRegistry::Saved> ConfigurationRegistry::save(uid_t uid,
                                                                              Configuration incoming) {
    if (incoming.isProfileInstalled)
        return netdError(NetdErrorCode::permissionDenied,
                         "Configurations installed by a profile cannot be changed.");
    if (!incoming.protocolConfiguration || incoming.protocolConfiguration->providerBundleIdentifier.empty())
        return netdError(NetdErrorCode::configurationInvalid,
                         "The configuration has no tunnel provider protocol.");
    // The provider keeps one stored copy per tunnel ID for every user: a tunnel ID already named by
    // another user's configuration or a profile's is not taken over.
    if (auto key = tunnelKey(incoming)) {
        // A profile added since the last read must count in the check below. This also has to come
        // before the entry is looked up, since a refresh can lead to entries being erased.
        refreshProfiles();
        if (tunnelIDHeldByOthers(*key, uid, incoming.identifier))
            return netdError(NetdErrorCode::permissionDenied,
                             "The configuration's tunnel ID belongs to another configuration.");
    }
    Entry* existing = nullptr;
    if (!incoming.identifier.empty()) {
        existing = visible(uid, incoming.identifier);
        if (!existing) return netdError(NetdErrorCode::configurationNotFound, "No such configuration.");
        if (!existing->owner)
            return netdError(NetdErrorCode::permissionDenied,
                             "Configurations installed by a profile cannot be changed.");
        // Only root gets here, because visible() hides other users' entries from everyone else.
        if (*existing->owner != uid) return disable(*existing, incoming);
    } else {
        // Removed entries count too, so a configuration whose tunnel is still stopping keeps its
        // place under the limit.
        std::size_t owned =
            static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
                return kv.second.owner && *kv.second.owner == uid;
            }));
        if (owned >= options_.maxConfigurationsPerUser)
            return netdError(NetdErrorCode::limitReached, "Too many configurations.");
        // Identifiers are the map's keys across all users, so a new one must be unused by anybody.
        do {
            incoming.identifier = newIdentifier();
        } while (entries_.count(incoming.identifier) != 0);
    }
    // What one user may store in all (the provider's copies of their texts included); a
    // configuration that does not grow is always taken.
    const std::size_t size = storedSize(incoming);
    const std::size_t total = storageOf(uid, incoming.identifier, std::string()) + size;
    // With a bound of 1000 and 950 used elsewhere, shrinking a configuration from 200 to 150
    // passes although the total is 1100. A new one is compared with 0 and so is held to the bound.
    if (total > options_.maxStoragePerUser && size > (existing ? existing->size : 0))
        return storageRefusal(total);
    // A tunnel ID that the configuration names no more is let go as at a remove: the provider drops
    // its copy, and the ID stays the user's until it has (unless another of theirs still names it).
    const std::optional<std::string> before = existing ? tunnelKey(existing->configuration) : std::nullopt;
    const bool letGo =
        before && before != tunnelKey(incoming) && !namedByOwner(*before, uid, incoming.identifier);
    if (letGo) {
        // Recorded before the configuration is written. In the other order, a failure in between
        // would leave a copy that no configuration names and no record says to drop.
        releases_.push_back(PendingRelease{std::nullopt, before, uid});
        try {
            store_.saveReleases(releases_);
        } catch (const std::system_error& e) {
            releases_.pop_back();
            log::error("store", std::string("the tunnel ID let go could not be recorded: ") + e.what());
            return netdError(NetdErrorCode::internalError, "The configuration could not be written.");
        }
    }
    try {
        // The administrator's stop is carried over, so an owner's edit alone does not lift it.
        store_.save(StoredConfiguration{uid, incoming, existing && existing->stoppedByAdministrator});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
        if (letGo) {
            // Nothing was added since the push above, so the last record is still the one to take
            // back.
            releases_.pop_back();
            saveReleases();
        }
        return netdError(NetdErrorCode::internalError, "The configuration could not be written.");
    }
    Saved saved;
    saved.created = existing == nullptr;
    // Read now, because the configuration is overwritten a few lines below.
    saved.wasEnabled = existing && existing->configuration.isEnabled;
    // The map gains the new entry only after the store has accepted it.
    Entry& entry = existing ? *existing : entries_[incoming.identifier];
    if (!existing) {
        entry.owner = uid;
        entry.status = Status::invalid;  // becomes disconnected below, which subscribers hear of
    }
    entry.configuration = incoming;
    entry.size = size;
    // The user names this tunnel ID again: what the provider keeps under it is theirs once more
    // (a record of nothing but that copy goes).
    if (auto key = tunnelKey(incoming)) {
        bool rebound = false;
        for (auto& release : releases_) {
            // Matches older releases of this ID. The one pushed above names the previous ID, which
            // differs from the new one, so it stays.
            if (release.owner == uid && release.tunnelID == key) {
                release.tunnelID.reset();
                rebound = true;
            }
        }
        // Records that also name a configuration remain, since that part of the release is still
        // to be done.
        std::erase_if(releases_, [](const PendingRelease& r) { return !r.identifier && !r.tunnelID; });
        if (rebound) saveReleases();
    }

    // One enabled configuration per user: enabling this one disables the user's others.
    if (incoming.isEnabled) {
        for (auto& [identifier, other] : entries_) {
            // Profiles and other users' entries are left alone, as are removed ones, whose stored
            // form persist() would otherwise write back.
            if (&other == &entry || other.removed || !other.owner || *other.owner != uid ||
                !other.configuration.isEnabled)
                continue;
            other.configuration.isEnabled = false;
            persist(other);
        }
    }
    // Comes last, so the hook sees the final configuration and the others already disabled.
    if (saved.created) setStatus(entry, Status::disconnected);
    saved.entry = &entry;
    return saved;
}

std::variant<Error, ConfigurationRegistry::Saved> ConfigurationRegistry::disable(
    Entry& existing, const Configuration& incoming) {
    const Error refusal =
        netdError(NetdErrorCode::permissionDenied,
                  "Root may stop another user's configuration and turn it off, not change it.");
    if ((incoming.isEnabled && !existing.configuration.isEnabled) ||
        (incoming.isOnDemandEnabled && !existing.configuration.isOnDemandEnabled))
        return refusal;
    // Everything else as root was shown it.
    auto asShown = [](wire::Json j) {
        j["isEnabled"] = false;
        j["isOnDemandEnabled"] = false;
        return j;
    };
    if (asShown(wire::toJson(incoming)) != asShown(describe(existing, 0))) return refusal;
    // Starts from the stored configuration, not the incoming one, whose blanked keys would
    // overwrite the owner's real ones.
    Configuration updated = existing.configuration;
    updated.isEnabled = incoming.isEnabled;
    updated.isOnDemandEnabled = incoming.isOnDemandEnabled;
    try {
        store_.save(StoredConfiguration{*existing.owner, updated, existing.stoppedByAdministrator});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
        return netdError(NetdErrorCode::internalError, "The configuration could not be written.");
    }
    Saved saved;
    saved.wasEnabled = existing.configuration.isEnabled;
    existing.configuration = std::move(updated);
    existing.size = storedSize(existing.configuration);
    saved.entry = &existing;
    return saved;
}

// For a profile's entry persist() writes nothing, so the mark lasts only as long as the entry in
// memory.
void ConfigurationRegistry::setStoppedByAdministrator(Entry& entry, bool stopped) {
    if (entry.stoppedByAdministrator == stopped) return;
    entry.stoppedByAdministrator = stopped;
    persist(entry);
}

std::optional<Error> ConfigurationRegistry::removeStored(uid_t uid, const std::string& identifier) {
    Entry* e = visible(uid, identifier);
    if (!e) return netdError(NetdErrorCode::configurationNotFound, "No such configuration.");
    if (!e->owner)
        return netdError(NetdErrorCode::permissionDenied,
                         "Configurations installed by a profile cannot be changed.");
    if (*e->owner != uid)
        return netdError(NetdErrorCode::permissionDenied,
                         "Only its owner may remove this configuration; root may stop it and turn it off.");
    // The record must exist before the stored configuration goes, since afterwards nothing else
    // would tell what the provider has to drop. A repeated call finds the record and carries on.
    if (!addRelease(*e))
        return netdError(NetdErrorCode::internalError, "The configuration could not be removed.");
    try {
        store_.remove(identifier);
    } catch (const std::system_error& err) {
        log::error("store", std::string("configuration not removed: ") + err.what());
        return netdError(NetdErrorCode::internalError, "The configuration could not be removed.");
    }
    return std::nullopt;
}

bool ConfigurationRegistry::addRelease(const Entry& entry) {
    const std::string& identifier = entry.configuration.identifier;
    // Records of a tunnel ID let go by save() carry no identifier and so never match here.
    if (std::any_of(releases_.begin(), releases_.end(),
                    [&](const PendingRelease& r) { return r.identifier == identifier; }))
        return true;
    PendingRelease release;
    release.identifier = identifier;
    release.owner = entry.owner;
    // A profile's text is never stored; a copy that another configuration of the owner names stays.
    if (auto key = tunnelKey(entry.configuration);
        key && entry.owner && !namedByOwner(*key, *entry.owner, identifier))
        release.tunnelID = key;
    releases_.push_back(std::move(release));
    try {
        store_.saveReleases(releases_);
    } catch (const std::system_error& e) {
        log::error("store", std::string("the removal of a configuration could not be recorded: ") + e.what());
        // Memory is put back in step with the store, so a later attempt is not taken for already
        // recorded.
        releases_.pop_back();
        return false;
    }
    return true;
}

void ConfigurationRegistry::released(const PendingRelease& release) {
    const auto before = releases_.size();
    // Compares whole records. If save() has meanwhile taken the tunnel ID back, the record differs
    // from the one the caller holds and stays in the list.
    std::erase(releases_, release);
    if (releases_.size() != before) saveReleases();
}

// For callers that have already changed the list and cannot refuse any more: a failure is only
// logged, and the next successful write, which takes the whole list, makes up for it.
void ConfigurationRegistry::saveReleases() {
    try {
        store_.saveReleases(releases_);
    } catch (const std::system_error& e) {
        log::error("store", std::string("the records of removed configurations not written: ") + e.what());
    }
}

// Copies are counted by distinct tunnel ID. Configurations of 300 and 200 bytes that share an ID
// with a copy of 150 make 650, not 800. Removed entries count until forgotten, and released copies
// until the provider has dropped them.
std::size_t ConfigurationRegistry::storageOf(uid_t uid, const std::string& exceptConfiguration,
                                             const std::string& exceptCopy) const {
    std::size_t total = 0;
    std::set<std::string> owned;  // the tunnel IDs that are the user's
    for (const auto& [identifier, e] : entries_) {
        if (!e.owner || *e.owner != uid) continue;
        if (identifier != exceptConfiguration) total += e.size;
        // Done for the excepted configuration as well: leaving out its own size does not leave out
        // the copy under its ID.
        if (auto key = tunnelKey(e.configuration)) owned.insert(*key);
    }
    for (const auto& release : releases_)
        if (release.owner == uid && release.tunnelID) owned.insert(*release.tunnelID);
    for (const auto& [key, bytes] : copies_.sizes())
        if (key != exceptCopy && owned.count(key) != 0) total += bytes;
    return total;
}

void ConfigurationRegistry::forget(const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    // Must come before the erase, as the hook is handed the entry itself.
    setStatus(it->second, Status::invalid);
    entries_.erase(it);
}

void ConfigurationRegistry::setStatus(Entry& entry, Status status) {
    if (entry.status == status) return;
    // Set before the hook runs, so that the hook reads the new status from the entry.
    entry.status = status;
    hooks_.statusChanged(entry);
}

void ConfigurationRegistry::notifyConfigurationsChanged(std::optional<uid_t> owner) {
    hooks_.configurationsChanged(owner);
}

void ConfigurationRegistry::persist(Entry& entry) {
    if (!entry.owner) return;
    // Updated even if the write below fails, because the storage count follows the configuration
    // in memory. Callers get no result; a failure is only logged.
    entry.size = storedSize(entry.configuration);
    try {
        store_.save(StoredConfiguration{*entry.owner, entry.configuration, entry.stoppedByAdministrator});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
    }
}

}  // namespace tulvo::netd
