#pragma once
// The tunnel engine's input document, built by the provider from a tunnel configuration.

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/TunnelConfig.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo {

struct EngineConfig {
    // Brace initialisation takes the fields in order.
    struct Peer {
        WGKey publicKey;
        std::optional<WGKey> presharedKey = std::nullopt;
        // An address literal and a port: 192.0.2.1:51820, [2001:db8::1]:51820, [fe80::1%4]:51820.
        std::optional<std::string> endpoint = std::nullopt;
        std::vector<IPCIDR> allowedIPs;  // network addresses
        std::optional<std::uint16_t> persistentKeepalive = std::nullopt;

        friend bool operator==(const Peer&, const Peer&) = default;
    };

    WGKey privateKey;
    std::optional<std::uint16_t> listenPort;
    std::uint16_t mtu;
    std::optional<std::uint32_t> bindInterfaceIndex;
    std::vector<Peer> peers;  // in the configuration's order

    EngineConfig(WGKey key, std::optional<std::uint16_t> port, std::uint16_t linkMTU,
                 std::optional<std::uint32_t> interfaceIndex, std::vector<Peer> enginePeers);

    // Builds the document the engine runs: `resolved` maps a peer endpoint's description to the endpoint
    // text to use (a host name without an entry leaves the peer without endpoint); every allowed IP
    // becomes its network address, and a prefix listed by several peers stays only with the last of them
    // (and only at its first place within a peer). `linkMTU` wins over the interface's own MTU. Never fails.
    EngineConfig(const TunnelConfig& tunnel, const std::map<std::string, std::string>& resolved,
                 std::uint16_t linkMTU, std::optional<std::uint32_t> interfaceIndex);

    friend bool operator==(const EngineConfig&, const EngineConfig&) = default;
};

// Stream output shows no keys.
std::ostream& operator<<(std::ostream& out, const EngineConfig& value);

namespace json {
// snake_case keys: private_key, listen_port, mtu, bind_interface_index, peers; per peer public_key,
// preshared_key, endpoint, allowed_ips, persistent_keepalive. Absent optional fields are left out and read
// as absent when missing or null.
template <>
struct Coding<EngineConfig::Peer> {
    static Value encode(const EngineConfig::Peer& value);
    static EngineConfig::Peer decode(const Decoder& d);
};
template <>
struct Coding<EngineConfig> {
    static Value encode(const EngineConfig& value);
    static EngineConfig decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo
