// Peer health: tracks, conditions, the tunnel's health and the reasserting flag.
#include <algorithm>
#include <limits>

#include "TulvoTunnel/ProviderLog.hpp"
#include "TulvoTunnel/TunnelSession.hpp"

namespace tulvo {

// Built anew from lastStats on each call, so a new sample must be stored there before this is
// used.
std::map<std::string, EngineStats::Peer> TunnelSession::statsPeersByKey() const {
    std::map<std::string, EngineStats::Peer> byKey;
    for (const auto& peer : lastStats.peers) byKey.emplace(keyBytes(peer.publicKey), peer);  // first one wins
    return byKey;
}

void TunnelSession::processStats(const EngineStats& stats) {
    if (!config) return;
    lastStats = stats;
    const Instant now = environment.now();
    const auto byKey = statsPeersByKey();
    // A sample without peers leaves the tracks as they were, but health is still worked out below.
    if (!byKey.empty()) {
        int position = 0;
        for (const auto& peer : config->peers) {
            // Counted before the skip below, so a peer keeps its number in event texts even when
            // the sample lacks an earlier one.
            ++position;
            const std::string key = keyBytes(peer.publicKey);
            auto found = byKey.find(key);
            if (found == byKey.end()) continue;
            PeerTrack track = tracks.count(key) ? tracks[key] : PeerTrack{};
            std::string label = "peer " + std::to_string(position);
            if (peer.endpoint) label += " (" + peer.endpoint->description() + ")";
            std::optional<std::uint16_t> keepalive;
            // Without an endpoint the keepalive is withheld, so such a peer is in trouble only
            // when a handshake is actually pending.
            if (peer.endpoint) keepalive = peer.persistentKeepalive;
            for (const auto& change : track.update(found->second, keepalive, now, healthGrace)) {
                switch (change.kind) {
                    case PeerTrack::Change::Kind::firstHandshake:
                        events->record(TunnelEvent::Kind::handshake, "Handshake completed with " + label);
                        break;
                    case PeerTrack::Change::Kind::reestablished:
                        events->record(TunnelEvent::Kind::handshake,
                                       "Handshake re-established with " + label + " after " +
                                           std::to_string(change.afterSeconds) + " s");
                        break;
                    case PeerTrack::Change::Kind::endpointChanged:
                        events->record(TunnelEvent::Kind::endpointChanged,
                                       label + " endpoint changed from " + change.from + " to " + change.to);
                        break;
                }
            }
            // The track was updated as a copy; without this write the next sample would compare
            // against old values. It must also precede peerConditions, which reads tracks.
            tracks[key] = track;
        }
    }

    const auto conditions = peerConditions();
    // The value used when contact is lost: a healthy tunnel stays healthy during the grace period,
    // and otherwise it is stale. A tunnel that is already stale does not become healthy again
    // through this value.
    TunnelHealth held = TunnelHealth::stale;
    if (inGracePeriod(conditions) && health == TunnelHealth::healthy) held = TunnelHealth::healthy;
    auto any = [&](PeerCondition c) {
        return std::any_of(conditions.begin(), conditions.end(),
                           [c](const Condition& x) { return x.condition == c; });
    };
    TunnelHealth next = TunnelHealth::healthy;
    // The order sets the priority. One connected peer makes the tunnel healthy even if another is
    // unanswered, but a missing path outweighs any session. Idle peers alone also count as
    // healthy.
    if (!pathSatisfied) {
        next = TunnelHealth::waitingForNetwork;
    } else if (any(PeerCondition::connected)) {
        next = TunnelHealth::healthy;
    } else if (allEndpointsUnresolved()) {
        next = TunnelHealth::waitingForNetwork;
    } else if (transportDown()) {
        next = held;
    } else if (any(PeerCondition::unanswered)) {
        const bool anyAge =
            std::any_of(lastStats.peers.begin(), lastStats.peers.end(),
                        [](const EngineStats::Peer& p) { return p.lastHandshakeAgeSecs.has_value(); });
        // When no peer in the sample has a handshake age, there was no earlier contact to lose, so
        // the state is handshaking rather than stale.
        next = anyAge ? held : TunnelHealth(TunnelHealth::handshaking);
    } else {
        next = TunnelHealth::healthy;
    }
    if (next != health) {
        providerlog::session().info("health %{public}s -> %{public}s", std::string(rawValue(health)),
                                    std::string(rawValue(next)));
        health = next;
    }
    // Called even when health did not change, because the grace period may have run out since the
    // last sample. It reads health, so it must follow the assignment.
    updateReasserting();
}

std::vector<TunnelSession::Condition> TunnelSession::peerConditions() const {
    std::vector<Condition> out;
    if (!config) return out;
    const auto byKey = statsPeersByKey();
    const Instant now = environment.now();
    for (const auto& peer : config->peers) {
        // A handshake is expected only from a peer with both an endpoint and a nonzero keepalive;
        // others start as idle and turn unanswered only if the sample shows a pending handshake.
        const bool expected = peer.endpoint.has_value() && peer.persistentKeepalive.value_or(0) > 0;
        PeerCondition condition = expected ? PeerCondition::unanswered : PeerCondition::idle;
        const std::string key = keyBytes(peer.publicKey);
        if (auto found = byKey.find(key); found != byKey.end()) {
            if (found->second.hasSession) {
                condition = PeerCondition::connected;
            } else if (found->second.handshakePending) {
                condition = PeerCondition::unanswered;
            }
        }
        PeerTrack track;
        if (auto t = tracks.find(key); t != tracks.end()) track = t->second;
        Duration sinceHandshake;
        if (track.lastAge && track.sampledAt) {
            const std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            const std::int64_t ageSeconds = static_cast<std::int64_t>(std::min(*track.lastAge, cap));
            // Saturate instead of overflowing nanoseconds for absurd ages.
            const std::int64_t maxSeconds = std::numeric_limits<Duration::rep>::max() / 1'000'000'000 / 2;
            // An age of 40 s sampled 5 s ago gives 45 s. The halved limit leaves room for adding
            // the time since the sample.
            sinceHandshake =
                (now - *track.sampledAt) + std::chrono::seconds(std::min(ageSeconds, maxSeconds));
        } else {
            sinceHandshake = now - startedInstant;
        }
        Duration quietFor = sinceHandshake;
        // The shorter span wins: a peer last seen idle 3 s ago whose handshake is 600 s old has
        // been quiet for 3 s, so its grace period starts with the new demand and not with the old
        // handshake.
        if (track.idleAt) quietFor = std::min<Duration>(now - *track.idleAt, sinceHandshake);
        out.push_back({peer, condition, quietFor});
    }
    return out;
}

// True until settleUntil passes, whatever the peers do. After that, one unanswered peer quiet for
// less than healthGrace is enough, even if another has been quiet for longer.
bool TunnelSession::inGracePeriod(const std::vector<Condition>& conditions) const {
    if (settleUntil && environment.now() < *settleUntil) return true;
    return std::any_of(conditions.begin(), conditions.end(), [](const Condition& c) {
        return c.condition == PeerCondition::unanswered && c.quietFor < healthGrace;
    });
}

bool TunnelSession::transportDown() const {
    return !lastStats.transportUp && !isAsleep && config && !config->peers.empty();
}

std::vector<Endpoint> TunnelSession::hostNameEndpoints() const {
    std::vector<Endpoint> out;
    if (!config) return out;
    for (const auto& peer : config->peers) {
        if (peer.endpoint && !peer.endpoint->isIPLiteral()) out.push_back(*peer.endpoint);
    }
    return out;
}

// One literal address or one resolved name makes this false, and so does a configuration in which
// no peer has an endpoint. Names are looked up by the endpoint's description text, the key that
// resolved uses.
bool TunnelSession::allEndpointsUnresolved() const {
    if (!config) return false;
    bool anyEndpoint = false;
    for (const auto& peer : config->peers) {
        if (!peer.endpoint) continue;
        anyEndpoint = true;
        if (peer.endpoint->isIPLiteral() || resolved.count(peer.endpoint->description())) return false;
    }
    return anyEndpoint;
}

void TunnelSession::updateReasserting() {
    bool wanted;
    if (phase != Phase::running || isAsleep) {
        wanted = false;
    } else if (!pathSatisfied || health == TunnelHealth::waitingForNetwork) {
        wanted = true;
    } else if (health == TunnelHealth::healthy) {
        wanted = false;
    } else {
        const auto conditions = peerConditions();
        // Leaves the flag as it is, raised or not, until the grace period ends. Network loss was
        // handled above and therefore does not wait for it.
        if (inGracePeriod(conditions)) return;
        if (transportDown()) {
            wanted = true;
        } else {
            wanted = std::any_of(conditions.begin(), conditions.end(),
                                 [](const Condition& c) { return c.condition == PeerCondition::unanswered; });
        }
    }
    if (wanted == reasserting) return;
    reasserting = wanted;
    providerlog::session().info("reasserting = %{bool,public}d", wanted);
    // Before the start is reported the new value is only stored; doReportStarted passes on a
    // raised flag later.
    if (startReported && hooks) {
        if (auto provider = hooks->provider.lock()) provider->setReasserting(wanted);
    }
}

}  // namespace tulvo
