/*
 * Prints engine statistics as short stream text and converts them to and from JSON. The engine's
 * coding passes its peer list on as a vector, and the peer coding handles one entry of it. Encoder
 * and decoder agree only through their key strings, so a key has to change on both sides at once.
 */
#include "TulvoKit/EngineStats.hpp"

#include "TulvoKit/Json.hpp"

namespace tulvo {

// The public key is left out of the text, and the endpoint appears only when there is one.
std::ostream& operator<<(std::ostream& out, const EngineStats::Peer& value) {
    out << "EngineStats.Peer(";
    if (value.endpoint) out << *value.endpoint << ", ";
    return out << "rx " << value.rxBytes << ", tx " << value.txBytes << ")";
}

// Peers are given as a count only, so no endpoint gets into this line.
std::ostream& operator<<(std::ostream& out, const EngineStats& value) {
    return out << "EngineStats(transportUp " << value.transportUp << ", tunClosed " << value.tunClosed << ", "
               << value.peers.size() << " peers)";
}

namespace json {

Value Coding<EngineStats::Peer>::encode(const EngineStats::Peer& value) {
    Value object = Value::object();
    object["public_key"] = encodeValue(value.publicKey);
    // The two optional fields are read back with decodeIfPresent, while the other keys are
    // required by the decoder.
    encodeIfPresent(object, "endpoint", value.endpoint);
    encodeIfPresent(object, "last_handshake_age_secs", value.lastHandshakeAgeSecs);
    object["has_session"] = value.hasSession;
    object["handshake_pending"] = value.handshakePending;
    object["rx_bytes"] = value.rxBytes;
    object["tx_bytes"] = value.txBytes;
    return object;
}

EngineStats::Peer Coding<EngineStats::Peer>::decode(const Decoder& d) {
    const auto object = d.object();
    auto publicKey = object.decode<WGKey>("public_key");
    auto endpoint = object.decodeIfPresent<std::string>("endpoint");
    auto age = object.decodeIfPresent<std::uint64_t>("last_handshake_age_secs");
    const auto hasSession = object.decode<bool>("has_session");
    const auto handshakePending = object.decode<bool>("handshake_pending");
    const auto rxBytes = object.decode<std::uint64_t>("rx_bytes");
    const auto txBytes = object.decode<std::uint64_t>("tx_bytes");
    // The values are matched to fields by position. The two flags and the two counters sit side by
    // side with equal types, so swapping a pair would still compile.
    return EngineStats::Peer{
        std::move(publicKey), std::move(endpoint), age, hasSession, handshakePending, rxBytes, txBytes};
}

Value Coding<EngineStats>::encode(const EngineStats& value) {
    Value object = Value::object();
    encodeIfPresent(object, "listen_port", value.listenPort);
    object["transport_up"] = value.transportUp;
    object["tun_closed"] = value.tunClosed;
    object["peers"] = encodeValue(value.peers);
    return object;
}

EngineStats Coding<EngineStats>::decode(const Decoder& d) {
    const auto object = d.object();
    const auto listenPort = object.decodeIfPresent<std::uint16_t>("listen_port");
    const auto transportUp = object.decode<bool>("transport_up");
    const auto tunClosed = object.decode<bool>("tun_closed");
    auto peers = object.decode<std::vector<EngineStats::Peer>>("peers");
    // transportUp and tunClosed are adjacent bools, so their order must follow the struct.
    return EngineStats{listenPort, transportUp, tunClosed, std::move(peers)};
}

}  // namespace json
}  // namespace tulvo
