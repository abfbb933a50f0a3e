/*
 * Builds a backend::Tunnel in memory from a TunnelSpec, whose defaults describe a disconnected
 * tunnel that parses. makeTunnel chooses the configuration text, fills either config or parseError
 * to match, then copies the rest of the spec across.
 */
#pragma once
// Tunnels for the dashboard's tests, built as the store would hold them.

#include <string>

#include "Tulvo/backend/Tunnel.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo::app::testing {

// A configuration that reads without problems: one peer with an endpoint.
inline std::string cleanConfText(
    const std::string& privateKey = "JTE5CxOuZ7E4lRPqlxG/fsNh9/WDHEuqNYkZItthq0e=") {
    // The key goes in verbatim and unchecked, so a caller can pass one that does not parse.
    return "[Interface]\n"
           "PrivateKey = " +
           privateKey +
           "\n"
           "Address = 10.8.0.2/32\n"
           "\n"
           "[Peer]\n"
           "PublicKey = b3qFkJumsbzH0t3o8/4JFB8qNUBLVmFsd4KNmKOuucQ=\n"
           "Endpoint = 192.0.2.7:51820\n"
           "AllowedIPs = 10.8.0.0/24\n";
}

struct TunnelSpec {
    std::string name = "Home";
    TunnelSummary::State state = TunnelSummary::State::disconnected;
    bool profile = false;
    bool parses = true;
    std::optional<TunnelHealth> health = std::nullopt;
    std::optional<std::string> lastError = std::nullopt;
    std::optional<std::string> group = std::nullopt;
};

inline backend::Tunnel makeTunnel(const TunnelSpec& spec) {
    backend::Tunnel t;
    t.name = spec.name;
    t.wgQuick = spec.parses ? cleanConfText() : "[Interface]\nPrivateKey = nonsense\n";
    if (spec.parses) {
        // Reads the text and name assigned above, so both must be set first.
        t.config = TunnelConfig::fromWgQuick(t.wgQuick, t.name);
    } else {
        t.parseError = "Line 2: The private key is not valid.";
    }
    t.state = spec.state;
    t.isProfileInstalled = spec.profile;
    t.runtimeHealth = spec.health;
    t.lastError = spec.lastError;
    t.preferences.group = spec.group;
    return t;
}

}  // namespace tulvo::app::testing
