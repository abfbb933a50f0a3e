/*
 * Keeps one parse per tunnel id from load to load. parse() calls the maker when the id is new or
 * its name, origin or text digest differs, and marks the entry as asked for. finishLoad() comes
 * after the load's last parse(): it drops unmarked entries and clears the other marks.
 */
#include "ParsedTunnels.hpp"

#include <sodium.h>

namespace tulvo::appcore {

ParsedTunnels::Digest ParsedTunnels::digestOf(const std::string& text) {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size(), nullptr, 0);
    return digest;
}

const ParsedTunnels::Parse& ParsedTunnels::parse(const backend::BackendTunnel& value,
                                                 const std::function<Parse()>& make) {
    const Digest digest = digestOf(value.wgQuick);
    auto [it, added] = entries_.try_emplace(value.id);
    Entry& entry = it->second;
    if (added || entry.name != value.name || entry.isProfileInstalled != value.isProfileInstalled ||
        entry.digest != digest) {
        entry.name = value.name;
        entry.isProfileInstalled = value.isProfileInstalled;
        entry.digest = digest;
        entry.parse = make();
    }
    // Set on a kept parse too, or finishLoad() would drop an unchanged tunnel.
    entry.asked = true;
    return entry.parse;
}

void ParsedTunnels::finishLoad() {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.asked) {
            it->second.asked = false;
            ++it;
        } else {
            it = entries_.erase(it);
        }
    }
}

}  // namespace tulvo::appcore
