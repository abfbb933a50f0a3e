/*
 * Builds the engine's settings from a tunnel configuration and converts them to and from JSON with
 * snake_case keys. The deriving constructor picks an endpoint text for each peer, reduces allowed
 * IPs to network addresses and gives each network to one peer. The other constructor takes
 * finished values and serves the JSON decoder.
 */
#include "TulvoKit/EngineConfig.hpp"

#include <algorithm>
#include <unordered_set>

#include "TulvoKit/Json.hpp"

namespace tulvo {

EngineConfig::EngineConfig(WGKey key, std::optional<std::uint16_t> port, std::uint16_t linkMTU,
                           std::optional<std::uint32_t> interfaceIndex, std::vector<Peer> enginePeers)
    : privateKey(std::move(key)),
      listenPort(port),
      mtu(linkMTU),
      bindInterfaceIndex(interfaceIndex),
      peers(std::move(enginePeers)) {}

EngineConfig::EngineConfig(const TunnelConfig& tunnel, const std::map<std::string, std::string>& resolved,
                           std::uint16_t linkMTU, std::optional<std::uint32_t> interfaceIndex)
    : privateKey(tunnel.interface.privateKey),
      listenPort(tunnel.interface.listenPort),
      mtu(linkMTU),
      bindInterfaceIndex(interfaceIndex) {
    // From the last peer to the first, so that a prefix stays with the last peer that lists it.
    std::unordered_set<IPCIDR> claimed;
    peers.reserve(tunnel.peers.size());
    for (auto peer = tunnel.peers.rbegin(); peer != tunnel.peers.rend(); ++peer) {
        std::optional<std::string> endpoint;
        if (peer->endpoint) {
            // The map must be keyed by the exact text of description(), with brackets around an
            // IPv6 host.
            const auto entry = resolved.find(peer->endpoint->description());
            // A resolved entry wins, even for a literal. Without one, a literal is formatted
            // directly, while a host name yields nothing and leaves the peer without an endpoint.
            endpoint = entry != resolved.end() ? std::optional<std::string>(entry->second)
                                               : peer->endpoint->literalEngineText();
        }
        std::vector<IPCIDR> allowedIPs;
        for (const auto& prefix : peer->allowedIPs) {
            const auto network = prefix.networkAddress();
            if (claimed.insert(network).second) allowedIPs.push_back(network);
        }
        // A peer that lost all its prefixes is still added, with an empty list.
        peers.push_back(Peer{peer->publicKey, peer->presharedKey, std::move(endpoint), std::move(allowedIPs),
                             peer->persistentKeepalive});
    }
    // Restores the tunnel's order after the backward walk; otherwise A, B would come out as B, A.
    std::reverse(peers.begin(), peers.end());
}

// Prints endpoints and counts but leaves out the private, public and preshared keys.
std::ostream& operator<<(std::ostream& out, const EngineConfig& value) {
    out << "EngineConfig(mtu " << value.mtu << ", " << value.peers.size() << " peers";
    for (const auto& peer : value.peers) {
        out << "; " << peer.endpoint.value_or("no endpoint") << " with " << peer.allowedIPs.size()
            << " allowed IPs";
    }
    return out << ")";
}

namespace json {

Value Coding<EngineConfig::Peer>::encode(const EngineConfig::Peer& value) {
    Value object = Value::object();
    // These key names are repeated in the decoder below, and both sides must change together.
    object["public_key"] = encodeValue(value.publicKey);
    encodeIfPresent(object, "preshared_key", value.presharedKey);
    encodeIfPresent(object, "endpoint", value.endpoint);
    object["allowed_ips"] = encodeValue(value.allowedIPs);
    encodeIfPresent(object, "persistent_keepalive", value.persistentKeepalive);
    return object;
}

EngineConfig::Peer Coding<EngineConfig::Peer>::decode(const Decoder& d) {
    const auto object = d.object();
    auto publicKey = object.decode<WGKey>("public_key");
    auto presharedKey = object.decodeIfPresent<WGKey>("preshared_key");
    auto endpoint = object.decodeIfPresent<std::string>("endpoint");
    auto allowedIPs = object.decode<std::vector<IPCIDR>>("allowed_ips");
    const auto keepalive = object.decodeIfPresent<std::uint16_t>("persistent_keepalive");
    return EngineConfig::Peer{std::move(publicKey), std::move(presharedKey), std::move(endpoint),
                              std::move(allowedIPs), keepalive};
}

Value Coding<EngineConfig>::encode(const EngineConfig& value) {
    Value object = Value::object();
    object["private_key"] = encodeValue(value.privateKey);
    encodeIfPresent(object, "listen_port", value.listenPort);
    object["mtu"] = value.mtu;
    encodeIfPresent(object, "bind_interface_index", value.bindInterfaceIndex);
    object["peers"] = encodeValue(value.peers);
    return object;
}

EngineConfig Coding<EngineConfig>::decode(const Decoder& d) {
    const auto object = d.object();
    auto privateKey = object.decode<WGKey>("private_key");
    const auto listenPort = object.decodeIfPresent<std::uint16_t>("listen_port");
    const auto mtu = object.decode<std::uint16_t>("mtu");
    const auto bindInterfaceIndex = object.decodeIfPresent<std::uint32_t>("bind_interface_index");
    auto peers = object.decode<std::vector<EngineConfig::Peer>>("peers");
    // Uses the constructor that stores peers as given, so prefixes are not claimed again on
    // decoding.
    return EngineConfig(std::move(privateKey), listenPort, mtu, bindInterfaceIndex, std::move(peers));
}

}  // namespace json
}  // namespace tulvo
