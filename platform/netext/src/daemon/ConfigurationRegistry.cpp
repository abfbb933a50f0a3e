#include "ConfigurationRegistry.hpp"

#include "Log.hpp"
#include "NetdError.hpp"
#include "TulvoKit/ProviderMessages.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/UUID.hpp"
#include "TulvoKit/WireCodec.hpp"

#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace tulvo::netd {

using netext::Bytes;
using netext::Configuration;
using netext::Error;
using netext::NetdErrorCode;
using netext::Status;
using Entry = ConfigurationRegistry::Entry;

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
    const auto* text = std::get_if<std::string>(&it->second);
    return text ? tunnelKey(*text) : std::nullopt;
}

ConfigurationRegistry::ConfigurationRegistry(Store& store, const Options& options, Hooks hooks)
    : store_(store), options_(options), hooks_(std::move(hooks)) {}

void ConfigurationRegistry::load() {
    for (auto& stored : store_.load()) {
        Entry e;
        e.configuration = std::move(stored.configuration);
        e.owner = stored.owner;
        entries_.emplace(e.configuration.identifier, std::move(e));
    }
    refreshProfiles();
}

void ConfigurationRegistry::refreshProfiles() {
    auto profiles = readProfiles(options_.profilesDirectory, options_.extensionID);
    bool changed = false;
    std::vector<std::string> gone;
    for (auto& entry : entries_) {
        const std::string& identifier = entry.first;
        if (!entry.second.owner && !entry.second.removed &&
            std::none_of(profiles.begin(), profiles.end(),
                         [&](const Configuration& p) { return p.identifier == identifier; }))
            gone.push_back(identifier);
    }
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
            e.status = Status::invalid;
            Entry& added = entries_.emplace(e.configuration.identifier, std::move(e)).first->second;
            setStatus(added, Status::disconnected);
            changed = true;
        } else if (!it->second.owner && !(it->second.configuration == p)) {
            it->second.configuration = std::move(p);
            changed = true;
        }
    }
    if (changed) notifyConfigurationsChanged(std::nullopt);
}

Entry* ConfigurationRegistry::find(const std::string& identifier) {
    auto it = entries_.find(identifier);
    return it == entries_.end() ? nullptr : &it->second;
}

Entry* ConfigurationRegistry::visible(uid_t uid, const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end() || it->second.removed) return nullptr;
    if (it->second.owner && *it->second.owner != uid) return nullptr;
    return &it->second;
}

bool ConfigurationRegistry::mayControl(uid_t uid, const Entry& entry) const {
    return uid == 0 || !entry.owner || *entry.owner == uid;
}

bool ConfigurationRegistry::tunnelIDHeldByOthers(const std::string& key, uid_t uid,
                                                 const std::string& except) const {
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
        const Entry& e = kv.second;
        return kv.first != except && (!e.owner || *e.owner != uid) && tunnelKey(e.configuration) == key;
    });
}

bool ConfigurationRegistry::mayStore(uid_t uid, const Bytes& message) const {
    auto request = WireCodec::tryDecode<ProviderRequest>(
        std::string_view(reinterpret_cast<const char*>(message.data()), message.size()));
    if (!request) return true;  // not a request the provider reads as a store; it answers it itself
    ProviderRequest::Store* store = std::get_if<ProviderRequest::Store>(&request.value().value);
    if (!store) return true;
    if (store->wgQuick) sodium_memzero(store->wgQuick->data(), store->wgQuick->size());
    auto key = tunnelKey(store->tunnelID);
    if (!key || tunnelIDHeldByOthers(*key, uid, std::string())) return false;
    return std::any_of(entries_.begin(), entries_.end(), [&](const auto& kv) {
        const Entry& e = kv.second;
        return !e.removed && e.owner && *e.owner == uid && tunnelKey(e.configuration) == key;
    });
}

wire::Json ConfigurationRegistry::describe(const Entry& e) const {
    Configuration c = e.configuration;
    c.isProfileInstalled = !e.owner;
    return wire::toJson(c);
}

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
    } else {
        std::size_t owned =
            static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const auto& kv) {
                return kv.second.owner && *kv.second.owner == uid;
            }));
        if (owned >= options_.maxConfigurationsPerUser)
            return netdError(NetdErrorCode::limitReached, "Too many configurations.");
        do {
            incoming.identifier = newIdentifier();
        } while (entries_.count(incoming.identifier) != 0);
    }
    try {
        store_.save(StoredConfiguration{uid, incoming});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
        return netdError(NetdErrorCode::internalError, "The configuration could not be written.");
    }
    Saved saved;
    saved.created = existing == nullptr;
    saved.wasEnabled = existing && existing->configuration.isEnabled;
    Entry& entry = existing ? *existing : entries_[incoming.identifier];
    if (!existing) {
        entry.owner = uid;
        entry.status = Status::invalid;  // becomes disconnected below, which subscribers hear of
    }
    entry.configuration = incoming;

    // One enabled configuration per user: enabling this one disables the user's others.
    if (incoming.isEnabled) {
        for (auto& [identifier, other] : entries_) {
            if (&other == &entry || other.removed || !other.owner || *other.owner != uid ||
                !other.configuration.isEnabled)
                continue;
            other.configuration.isEnabled = false;
            persist(other);
        }
    }
    if (saved.created) setStatus(entry, Status::disconnected);
    saved.entry = &entry;
    return saved;
}

std::optional<Error> ConfigurationRegistry::removeStored(uid_t uid, const std::string& identifier) {
    Entry* e = visible(uid, identifier);
    if (!e) return netdError(NetdErrorCode::configurationNotFound, "No such configuration.");
    if (!e->owner)
        return netdError(NetdErrorCode::permissionDenied,
                         "Configurations installed by a profile cannot be changed.");
    try {
        store_.remove(identifier);
    } catch (const std::system_error& err) {
        log::error("store", std::string("configuration not removed: ") + err.what());
        return netdError(NetdErrorCode::internalError, "The configuration could not be removed.");
    }
    return std::nullopt;
}

void ConfigurationRegistry::forget(const std::string& identifier) {
    auto it = entries_.find(identifier);
    if (it == entries_.end()) return;
    setStatus(it->second, Status::invalid);
    entries_.erase(it);
}

void ConfigurationRegistry::setStatus(Entry& entry, Status status) {
    if (entry.status == status) return;
    entry.status = status;
    hooks_.statusChanged(entry);
}

void ConfigurationRegistry::notifyConfigurationsChanged(std::optional<uid_t> owner) {
    hooks_.configurationsChanged(owner);
}

void ConfigurationRegistry::persist(const Entry& entry) {
    if (!entry.owner) return;
    try {
        store_.save(StoredConfiguration{*entry.owner, entry.configuration});
    } catch (const std::system_error& e) {
        log::error("store", std::string("configuration not written: ") + e.what());
    }
}

}  // namespace tulvo::netd
