// Values shared by the two client sides of the network-extension service (tulvo-netd): the app
// side (Client.hpp) and the provider side (PacketTunnelProvider.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tulvo::netext {

// One value of a string-keyed dictionary (start options, provider configuration).
using Value = std::variant<bool, std::int64_t, double, std::string>;
using Dictionary = std::map<std::string, Value>;
using Bytes = std::vector<std::uint8_t>;

// An error as the service reports it: a domain, a code in that domain and a text for the user.
struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::string localizedDescription;
    bool operator==(const Error&) const = default;
};

// The domain of the errors that tulvo-netd and the client libraries raise themselves (errors of
// the provider keep the provider's own domain).
inline constexpr const char* netdErrorDomain = "tulvo-netd";

// Codes 1, 2 and 5 are those the app reads as the VPN configuration being invalid, turned off, or
// refused by the system when it is written; keep them where they are.
enum class NetdErrorCode : std::int64_t {
    configurationInvalid = 1,   // the configuration cannot be saved or started as it is
    configurationDisabled = 2,  // the configuration is not enabled
    invalidRequest = 3,         // the request could not be read
    configurationNotFound = 4,  // no such configuration for this caller
    permissionDenied = 5,       // the caller may not do this (such as store that configuration)
    busy = 6,                   // another tunnel is active, or the tunnel is stopping
    notConnected = 7,           // the tunnel is neither connected nor reasserting
    providerUnavailable = 8,    // the provider executable is missing or unsafe, or did not start
    providerFailed = 9,         // the provider ended unexpectedly
    settingsFailed = 10,        // tunnel network settings could not be applied
    timedOut = 11,              // no answer in time
    connectionFailed = 12,      // tulvo-netd cannot be reached, or the connection was lost
    internalError = 13,         // the service failed on its side (for instance a file write)
    limitReached = 14,          // too many configurations, connections or requests
    // The client's own, from the socket's answer when it cannot connect:
    notPermitted = 15,  // the socket refused this user: not (yet, in this session) in its group
    notRunning = 16,    // no tulvo-netd listens: no socket there, or the connection was refused
};

// Status of a configuration's connection; the numbers are part of the protocol.
enum class Status : int {
    invalid = 0,
    disconnected = 1,
    connecting = 2,
    connected = 3,
    reasserting = 4,
    disconnecting = 5,
};

// Why a tunnel is stopped (raw values; a provider also accepts values beyond this list).
enum class StopReason : std::int32_t {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superseded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

enum class OnDemandRuleAction { connect, disconnect, ignore };

// Interface types a rule matches; the numbers are part of the protocol.
enum class InterfaceTypeMatch : int { any = 0, ethernet = 1, wifi = 2, cellular = 3 };

struct OnDemandRule {
    OnDemandRuleAction action = OnDemandRuleAction::connect;
    InterfaceTypeMatch interfaceTypeMatch = InterfaceTypeMatch::any;
    std::vector<std::string> ssidMatch;  // empty: any network
    bool operator==(const OnDemandRule&) const = default;
};

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    Dictionary providerConfiguration;
    bool operator==(const TunnelProviderProtocol&) const = default;
};

// One VPN configuration as the app sees it.
struct Configuration {
    std::string identifier;  // given by tulvo-netd at the first save; empty for a new configuration
    std::string localizedDescription;
    bool isEnabled = false;
    bool isOnDemandEnabled = false;
    std::optional<std::vector<OnDemandRule>> onDemandRules;
    std::optional<TunnelProviderProtocol> protocolConfiguration;
    bool isProfileInstalled = false;  // set by tulvo-netd; such configurations cannot be saved or removed
    bool operator==(const Configuration&) const = default;
};

// Tunnel network settings that a provider asks for.
struct IPv4Route {
    std::string destinationAddress;
    std::string destinationSubnetMask;
    static IPv4Route defaultRoute() { return {"0.0.0.0", "0.0.0.0"}; }
    bool operator==(const IPv4Route&) const = default;
};

struct IPv4Settings {
    std::vector<std::string> addresses;
    std::vector<std::string> subnetMasks;  // one per address, same order
    std::vector<IPv4Route> includedRoutes;
    bool operator==(const IPv4Settings&) const = default;
};

struct IPv6Route {
    std::string destinationAddress;
    int destinationNetworkPrefixLength = 128;
    static IPv6Route defaultRoute() { return {"::", 0}; }
    bool operator==(const IPv6Route&) const = default;
};

struct IPv6Settings {
    std::vector<std::string> addresses;
    std::vector<int> networkPrefixLengths;  // one per address, same order
    std::vector<IPv6Route> includedRoutes;
    bool operator==(const IPv6Settings&) const = default;
};

struct DNSSettings {
    std::vector<std::string> servers;
    std::optional<std::vector<std::string>> searchDomains;
    // Domains whose queries go to these servers; one empty string, or an empty list, means all.
    std::optional<std::vector<std::string>> matchDomains;
    bool operator==(const DNSSettings&) const = default;
};

struct TunnelNetworkSettings {
    std::string tunnelRemoteAddress;
    std::optional<IPv4Settings> ipv4Settings;
    std::optional<IPv6Settings> ipv6Settings;
    std::optional<DNSSettings> dnsSettings;
    std::optional<std::uint16_t> mtu;
    bool operator==(const TunnelNetworkSettings&) const = default;
};

// What tulvo-netd reports of the installed provider extension.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleShortVersion;
    std::string bundleVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false;
    bool isUninstalling = false;
    bool operator==(const ExtensionProperties&) const = default;
};

// Domain and codes of a failed extension activation.
inline constexpr const char* activationErrorDomain = "tulvo-netd.activation";
namespace ActivationErrorCode {
inline constexpr std::int64_t unknown = 1;
inline constexpr std::int64_t extensionNotFound = 4;
inline constexpr std::int64_t codeSignatureInvalid = 8;  // the provider executable is not installed safely
inline constexpr std::int64_t requestCanceled = 11;
}  // namespace ActivationErrorCode

enum class ActivationResult { completed = 0, willCompleteAfterReboot = 1 };
enum class ReplacementAction { cancel = 0, replace = 1 };

}  // namespace tulvo::netext
