// What tulvo-netd is told at start (main.cpp reads it from the command line).
#pragma once

#include "Dns.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#include <chrono>
#include <cstddef>
#include <string>

namespace tulvo::netd {

// Holds the daemon's settings with their defaults, so a field left unset already has a usable
// value or an empty string. RequestServer and OnDemand keep a reference to it rather than a copy,
// so the object must outlive them.
struct Options {
    std::string socketPath = "/run/tulvo/netd.sock";
    std::string stateDirectory = "/var/lib/tulvo-netd";
    std::string profilesDirectory = std::string("/etc/") + TulvoIdentifiers::appBundleID + "/profiles";
    std::string providerPath;
    std::string group = "netdev";
    std::string extensionID = TulvoIdentifiers::extensionBundleID;
    std::string providerShortVersion;
    std::string providerVersion;
    bool requireApproval = false;
    bool watchSleep = true;
    bool watchNetwork = true;
    Dns::Mode dnsMode = Dns::Mode::automatic;
    std::string resolvconfPath;
    // Bounds both the time a connection may take to complete a request line and the time a refused
    // connection may linger before it is closed.
    std::chrono::milliseconds requestTimeout{10'000};
    std::chrono::milliseconds messageTimeout{30'000};
    std::chrono::milliseconds stopTimeout{20'000};
    std::chrono::milliseconds sleepTimeout{10'000};
    std::chrono::milliseconds networkDebounce{1'000};
    std::size_t maxRequest = 256 * 1024;
    std::size_t maxConnectionsPerUser = 16;
    // Root's connections are not counted here; the same number also caps the refused connections
    // that wait for their peers.
    std::size_t maxConnections = 128;
    std::size_t maxRequestsInFlight = 32;
    std::size_t maxConfigurationsPerUser = 256;
    std::size_t maxStoragePerUser = 4 << 20;  // bytes of one user's stored configurations in all
};

}  // namespace tulvo::netd
