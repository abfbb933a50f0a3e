// The engine's configuration, read and checked from its JSON document.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/secure.hpp"
#include "wireguard/address.hpp"

namespace tulvo::engine {

// The standard socket-address text: "a.b.c.d:p", "[v6]:p" or "[v6%scope]:p" (the flow label is never
// written).
std::string socket_address_text(const wireguard::SocketAddress& a);
// Standard compressed IPv6 text; an IPv4-mapped address is written "::ffff:" and the dotted IPv4 address.
std::string ipv6_text(const std::array<uint8_t, 16>& a);

// Network order: IPv4 before IPv6, then the address as a big-endian number, then the shorter prefix.
bool network_order(const wireguard::IpNetwork& a, const wireguard::IpNetwork& b);

struct PeerSettings {
    Key32 public_key{};
    std::optional<SecretKey> preshared_key;
    std::optional<wireguard::SocketAddress> endpoint;
    // Every address bit beyond the prefix cleared, in network order, no repeats.
    std::vector<wireguard::IpNetwork> allowed_ips;
    std::optional<uint16_t> persistent_keepalive;
};

struct EngineSettings {
    SecretKey private_key;
    uint16_t listen_port = 0;
    uint16_t mtu = 1420;
    uint32_t bind_interface_index = 0;
    std::vector<PeerSettings> peers;
};

// Public keys as Curve25519 u-coordinates: bit 255 ignored, the rest taken modulo 2^255 - 19.
Key32 canonical_public_key(const Key32& key);
bool same_public_key(const Key32& a, const Key32& b);

struct ConfigReadResult {
    std::optional<EngineSettings> settings;
    std::string error;  // set when settings is empty
};

// Reads and checks the configuration document; the first fault ends the reading with its one text.
ConfigReadResult parse_config_json(std::string_view text);

// Standard padded base64 of 32 bytes (44 characters).
std::string base64_key(const Key32& key);

}  // namespace tulvo::engine
