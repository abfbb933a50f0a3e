#pragma once
// The diagnostics report: a plain-text description of one tunnel that a user reads, copies or
// saves, and that the command-line client receives for a diagnostics request. Keys never appear
// in it; host names, search domains and IP addresses are replaced by numbered placeholders unless
// the caller asks to include them. Main thread (it reads the tunnel's live data).

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "TulvoKit/Date.hpp"
#include "TulvoKit/IPCIDR.hpp"

namespace tulvo::appcore {

// What the report reads of the system; members left empty read the real one.
struct ReportEnvironment {
    std::function<Date()> now;                              // the date on the "Generated:" line
    std::function<std::string()> appVersion;                // default: appVersion()
    std::function<std::string()> operatingSystemVersion;    // default: operatingSystemVersion()
    std::function<std::vector<IPCIDR>()> localNetworks;     // default: localNetworks()
    std::function<std::string(const std::string&)> routes;  // default: RouteTable::text
};

// The app's version, a space and its build number in parentheses: "1.0.0 (1)". A missing part
// reads "dev" or "0".
std::string appVersion();
std::string appVersion(const std::optional<std::string>& shortVersion,
                       const std::optional<std::string>& build);

// The system's name and version from os-release (its PRETTY_NAME, else NAME and VERSION), or
// the kernel's when there is no os-release.
std::string operatingSystemVersion();

// The names the report replaces unless it includes addresses: the hosts of the configuration's
// peer endpoints that are not address literals, and its DNS search domains.
std::vector<std::string> endpointHosts(const backend::Tunnel& tunnel);
std::vector<std::string> searchDomains(const backend::Tunnel& tunnel);

// The report's configuration block: the configuration without keys and, when the checks find
// anything against these local networks, a validation block; or the line saying why the
// configuration does not parse.
std::string validationSection(const backend::Tunnel& tunnel, const std::vector<IPCIDR>& localNetworks);

// `includeDetails`: whether the report may show what the user configured and what the tunnel
// exchanged (false on a managed computer and for profile-installed tunnels). `includeAddresses`:
// whether host names, search domains and addresses stay. Never fails.
std::string report(const backend::Tunnel& tunnel, const backend::TunnelLive& live, bool includeDetails,
                   bool includeAddresses, const ReportEnvironment& environment = {});

}  // namespace tulvo::appcore
