/*
 * Keeps the tunnels in a vector and their live data in a separate map keyed by ID, so a new list
 * leaves the live data alone until keepLive() trims it. set() and removeUnmanaged() call the
 * callback themselves, and only after a real change; code that edits a tunnel through find() has
 * to call changed() afterwards. The lookups and groups hand out copies, which stay valid when the
 * list is replaced.
 */
#include "TunnelList.hpp"

#include <algorithm>

#include "Text.hpp"
#include "Tulvo/backend/StringCompare.hpp"

namespace tulvo::appcore {

void TunnelList::set(std::vector<backend::Tunnel> tunnels) {
    if (tunnels == tunnels_) return;
    tunnels_ = std::move(tunnels);
    changed_();
}

backend::Tunnel* TunnelList::find(const UUID& id) {
    auto it =
        std::find_if(tunnels_.begin(), tunnels_.end(), [&](const backend::Tunnel& t) { return t.id == id; });
    // The pointer leads into the vector, so it must not be kept across set() or removeUnmanaged(),
    // which move or free the elements.
    return it == tunnels_.end() ? nullptr : &*it;
}

void TunnelList::removeUnmanaged() {
    const auto before = tunnels_.size();
    std::erase_if(tunnels_, [](const backend::Tunnel& t) { return !t.isProfileInstalled; });
    if (tunnels_.size() != before) changed_();
}

std::optional<backend::Tunnel> TunnelList::tunnel(const std::optional<UUID>& id) const {
    if (!id) return std::nullopt;
    for (const backend::Tunnel& t : tunnels_) {
        if (t.id == *id) return t;
    }
    return std::nullopt;
}

std::optional<backend::Tunnel> TunnelList::tunnel(std::string_view named) const {
    if (auto id = UUID::fromUUIDString(named)) {
        // A text that is a UUID but matches no ID goes on to the name search, so a tunnel whose
        // name looks like a UUID can still be found.
        if (auto found = tunnel(*id)) return found;
    }
    for (const backend::Tunnel& t : tunnels_) {
        if (t.name == named) return t;
    }
    // The loose comparison waits until the whole list has failed the exact one. With "Café" before
    // "cafe" in the list, asking for "cafe" gives the second tunnel, not the first.
    for (const backend::Tunnel& t : tunnels_) {
        if (equalIgnoringCaseAndDiacritics(t.name, named)) return t;
    }
    return std::nullopt;
}

std::vector<TunnelGroup> TunnelList::groupedTunnels() const {
    // Keys in the order they first occur, so that keys comparing equal keep that order.
    std::vector<std::string> keys;
    std::map<std::string, std::vector<backend::Tunnel>> members;
    for (const backend::Tunnel& t : tunnels_) {
        // A group of nothing but spaces or tabs trims to the empty key and joins the tunnels
        // without a group; "Work " and "Work" become one group.
        std::string key = t.preferences.group ? trimmingSpacesAndTabs(*t.preferences.group) : std::string();
        auto [it, inserted] = members.try_emplace(key);
        if (inserted) keys.push_back(key);
        it->second.push_back(t);
    }
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        // The empty key sorts before the others. Two empty keys must compare as not less, or the
        // order would not be valid for the sort.
        if (a.empty() || b.empty()) return a.empty() && !b.empty();
        return backend::localizedStandardCompare(a, b) < 0;
    });
    std::vector<TunnelGroup> groups;
    groups.reserve(keys.size());
    for (const std::string& key : keys) {
        groups.push_back(TunnelGroup{key.empty() ? std::nullopt : std::optional<std::string>(key),
                                     std::move(members[key])});
    }
    return groups;
}

backend::DisplayHealth TunnelList::overallHealth() const {
    bool anyActive = false;
    bool anyConnecting = false;
    for (const backend::Tunnel& t : tunnels_) {
        if (!t.isActive()) continue;
        anyActive = true;
        const backend::DisplayHealth health = t.displayHealth();
        // An error is shown as degraded too, and the early return makes it outrank a tunnel that
        // is still connecting, wherever that one stands in the list.
        if (health == backend::DisplayHealth::degraded || health == backend::DisplayHealth::error)
            return backend::DisplayHealth::degraded;
        if (health == backend::DisplayHealth::connecting) anyConnecting = true;
    }
    if (!anyActive) return backend::DisplayHealth::off;
    return anyConnecting ? backend::DisplayHealth::connecting : backend::DisplayHealth::healthy;
}

std::shared_ptr<backend::TunnelLive> TunnelList::live(const UUID& id) {
    // An unknown ID gets an empty pointer here, filled on the next line, so callers never receive
    // null. The ID need not be in the list.
    auto& entry = liveData_[id];
    if (!entry) entry = std::make_shared<backend::TunnelLive>();
    return entry;
}

void TunnelList::resetLive(const UUID& id) {
    // The object is reset in place rather than replaced, so those already holding it see the
    // reset.
    if (auto it = liveData_.find(id); it != liveData_.end()) it->second->reset();
}

void TunnelList::keepLive(const std::set<UUID>& kept) {
    for (auto it = liveData_.begin(); it != liveData_.end();) {
        // erase() gives the next iterator, as the erased one can no longer be advanced. Holders of
        // a dropped object keep it, but a later live() makes a new one.
        it = kept.count(it->first) ? std::next(it) : liveData_.erase(it);
    }
}

}  // namespace tulvo::appcore
