/*
 * Follows one peer across successive samples and returns the changes worth reporting. A session
 * clears the trouble time, while a missing session that is pending or expected starts it once and
 * keeps the first moment.
 */
#include "TulvoTunnel/PeerHealth.hpp"

namespace tulvo {

std::vector<PeerTrack::Change> PeerTrack::update(const EngineStats::Peer& peer,
                                                 std::optional<std::uint16_t> keepalive, Instant now,
                                                 Duration grace) {
    std::vector<Change> changes;
    if (peer.hasSession) {
        if (hasBeenConnected) {
            if (troubleSince && now - *troubleSince > grace) {
                // With a grace of 20 s, trouble since 100 and a session at 130 reports 30 s; a
                // session at 115 reports nothing.
                changes.push_back(Change::reestablished(
                    std::chrono::duration_cast<std::chrono::seconds>(now - *troubleSince).count()));
            }
        } else {
            changes.push_back(Change::firstHandshake());
        }
        hasBeenConnected = true;
        troubleSince.reset();
        owing = false;
    } else if (peer.handshakePending || (keepalive && *keepalive > 0)) {
        if (!troubleSince) troubleSince = now;
        owing = true;
    } else {
        troubleSince.reset();
        // While a handshake is owed, idleAt stays put until a session returns.
        if (!owing) idleAt = now;
    }
    lastAge = peer.lastHandshakeAgeSecs;
    sampledAt = now;
    if (peer.endpoint) {
        if (lastEndpoint && *lastEndpoint != *peer.endpoint) {
            changes.push_back(Change::endpointChanged(*lastEndpoint, *peer.endpoint));
        }
        lastEndpoint = peer.endpoint;
    }
    return changes;
}

}  // namespace tulvo
