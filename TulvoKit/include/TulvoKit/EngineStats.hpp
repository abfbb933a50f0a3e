#pragma once
// The tunnel engine's statistics document, as the provider reads it and the app receives it.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo {

// Brace initialisation takes the fields in order.
struct EngineStats {
    struct Peer {
        WGKey publicKey;
        std::optional<std::string> endpoint = std::nullopt;  // as the engine writes it
        std::optional<std::uint64_t> lastHandshakeAgeSecs =
            std::nullopt;  // absent until a handshake completed
        bool hasSession = false;
        bool handshakePending = false;
        std::uint64_t rxBytes = 0;
        std::uint64_t txBytes = 0;

        friend bool operator==(const Peer&, const Peer&) = default;
    };

    std::optional<std::uint16_t> listenPort = std::nullopt;
    bool transportUp = false;
    bool tunClosed = false;
    std::vector<Peer> peers;  // in the engine's order

    friend bool operator==(const EngineStats&, const EngineStats&) = default;
};

std::ostream& operator<<(std::ostream& out, const EngineStats::Peer& value);
std::ostream& operator<<(std::ostream& out, const EngineStats& value);

namespace json {
// snake_case keys: listen_port, transport_up, tun_closed, peers; per peer public_key, endpoint,
// last_handshake_age_secs, has_session, handshake_pending, rx_bytes, tx_bytes. Optional fields are left
// out when absent and read as absent when missing or null; unknown keys are ignored.
template <>
struct Coding<EngineStats::Peer> {
    static Value encode(const EngineStats::Peer& value);
    static EngineStats::Peer decode(const Decoder& d);
};
template <>
struct Coding<EngineStats> {
    static Value encode(const EngineStats& value);
    static EngineStats decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo
