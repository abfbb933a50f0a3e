/*
 * Remembers one peer's health between statistics samples, so that changes can be told from a
 * steady state. Each update takes a fresh sample, the peer's keepalive if it has one, the current
 * time and a grace period, and returns a list, since one sample may bring several changes or none.
 * The track must therefore live on from sample to sample.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "TulvoTunnel/Kit.hpp"
#include "TulvoTunnel/Time.hpp"

namespace tulvo {

enum class PeerCondition { connected, idle, unanswered };

// The health history of one peer, kept for the whole session.
struct PeerTrack {
    // Fields that a kind does not use stay zero or empty, so comparing all members is enough:
    // reestablished(20) equals another reestablished(20) but not reestablished(21).
    struct Change {
        enum class Kind { reestablished, endpointChanged, firstHandshake };
        Kind kind;
        std::int64_t afterSeconds = 0;  // reestablished
        std::string from;               // endpointChanged
        std::string to;

        static Change reestablished(std::int64_t seconds) { return {Kind::reestablished, seconds, {}, {}}; }
        static Change endpointChanged(std::string from, std::string to) {
            return {Kind::endpointChanged, 0, std::move(from), std::move(to)};
        }
        static Change firstHandshake() { return {Kind::firstHandshake, 0, {}, {}}; }
        friend bool operator==(const Change&, const Change&) = default;
    };

    bool hasBeenConnected = false;
    std::optional<Instant> troubleSince;
    std::optional<std::string> lastEndpoint;
    std::optional<std::uint64_t> lastAge;
    std::optional<Instant> sampledAt;
    std::optional<Instant> idleAt;
    bool owing = false;

    std::vector<Change> update(const EngineStats::Peer& peer, std::optional<std::uint16_t> keepalive,
                               Instant now, Duration grace);
};

// Grace for re-established sessions and for fresh trouble.
inline constexpr Duration healthGrace = std::chrono::seconds(15);
// A peer unanswered this long is stalled.
inline constexpr Duration stalledThreshold = std::chrono::seconds(TunnelHealth::handshakeFreshnessSeconds);

}  // namespace tulvo
