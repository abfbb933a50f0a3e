#pragma once
// The parsed form of one wg-quick configuration: the interface, the peers and the tunnel's name.
//
// Plain values: they enforce only what their field types do (32-byte keys, valid prefixes); every other
// rule is reported by the configuration checks. Brace initialisation takes the fields in order.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TulvoKit/Endpoint.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/WGKey.hpp"

namespace tulvo {

struct ConfigIssue;
struct ImportCheck;
struct NetworkPlan;
struct TunnelNameProblem;
struct WgQuickImport;

struct InterfaceConfig {
    WGKey privateKey;
    std::vector<IPCIDR> addresses;
    std::optional<std::uint16_t> listenPort = std::nullopt;
    std::optional<std::uint16_t> mtu = std::nullopt;
    std::vector<std::string> dnsServers;
    std::vector<std::string> dnsSearchDomains;

    friend bool operator==(const InterfaceConfig&, const InterfaceConfig&) = default;
};

struct PeerConfig {
    WGKey publicKey;
    std::optional<WGKey> presharedKey = std::nullopt;
    std::optional<Endpoint> endpoint = std::nullopt;
    std::vector<IPCIDR> allowedIPs;  // in the order given, bits beyond each prefix unchanged
    std::optional<std::uint16_t> persistentKeepalive = std::nullopt;

    friend bool operator==(const PeerConfig&, const PeerConfig&) = default;
};

struct TunnelConfig {
    std::string name;
    InterfaceConfig interface;
    std::vector<PeerConfig> peers;  // in file order

    // wg-quick text, name rules and checks (ConfigChecks.hpp has the types they use).
    // Reads wg-quick text; throws WgQuickError for the first problem.
    static WgQuickImport parse(std::string_view wgQuick, std::string name);
    // The same read, keeping only the configuration.
    static TunnelConfig fromWgQuick(std::string_view wgQuick, std::string name);
    std::string wgQuickText() const;
    std::string redactedWgQuickText() const;
    static constexpr std::int64_t maximumNameLength = 64;
    static std::optional<TunnelNameProblem> nameProblem(std::string_view name);
    static bool isValidName(std::string_view name);
    static std::string sanitizedName(std::string_view text);
    std::vector<ConfigIssue> validate(const std::vector<IPCIDR>& localNetworks) const;
    static ImportCheck importCheck(std::string_view wgQuick, std::string name,
                                   const std::vector<IPCIDR>& localNetworks);
    struct Overlap;
    // `excluding`: positions (from 0) of peers whose AllowedIPs take no part.
    std::vector<Overlap> allowedIPsOverlaps(const std::set<std::int64_t>& excluding) const;
    std::vector<IPCIDR> allRoutes() const;
    bool isFullTunnel() const;
    NetworkPlan networkPlan() const;

    friend bool operator==(const TunnelConfig&, const TunnelConfig&) = default;
};

// Keys never appear in stream output (a configuration prints as its name and counts only).
std::ostream& operator<<(std::ostream& out, const InterfaceConfig& value);
std::ostream& operator<<(std::ostream& out, const PeerConfig& value);
std::ostream& operator<<(std::ostream& out, const TunnelConfig& value);

namespace json {
// camelCase keys named as the fields; optional fields are left out when absent and read as absent when
// missing or null; lists are always written and required.
template <>
struct Coding<InterfaceConfig> {
    static Value encode(const InterfaceConfig& value);
    static InterfaceConfig decode(const Decoder& d);
};
template <>
struct Coding<PeerConfig> {
    static Value encode(const PeerConfig& value);
    static PeerConfig decode(const Decoder& d);
};
template <>
struct Coding<TunnelConfig> {
    static Value encode(const TunnelConfig& value);
    static TunnelConfig decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

template <>
struct std::hash<tulvo::InterfaceConfig> {
    std::size_t operator()(const tulvo::InterfaceConfig& value) const noexcept;
};
template <>
struct std::hash<tulvo::PeerConfig> {
    std::size_t operator()(const tulvo::PeerConfig& value) const noexcept;
};
template <>
struct std::hash<tulvo::TunnelConfig> {
    std::size_t operator()(const tulvo::TunnelConfig& value) const noexcept;
};
