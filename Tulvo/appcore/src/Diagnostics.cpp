/*
 * Builds the text report on one tunnel, with sections for its configuration, runtime, events and
 * routes. The report's environment can supply the clock, versions, networks and routes; where it
 * does not, the system is asked. One flag decides whether details appear and another whether
 * addresses stay readable. All sections go into one stream, and the redaction at the end works on
 * the finished text.
 */
#include "Tulvo/appcore/Diagnostics.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "Tulvo/appcore/system/AddressRedaction.hpp"
#include "Tulvo/appcore/system/LocalNetworks.hpp"
#include "Tulvo/appcore/system/RouteTable.hpp"
#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#ifndef TULVO_APP_VERSION
// An empty text counts as missing in nonEmpty, so a build without these defines reports "dev (0)".
#define TULVO_APP_VERSION ""
#endif
#ifndef TULVO_APP_BUILD
#define TULVO_APP_BUILD ""
#endif

namespace tulvo::appcore {

namespace {

std::optional<std::string> nonEmpty(const char* value) {
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

// The value of one os-release line, its quotes and escapes removed.
std::string osReleaseValue(std::string value) {
    // Quotes are removed only as a matching pair, and the size test keeps a single quote character
    // from being taken for both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Skips the backslash and keeps the character after it, so a\"b becomes a"b. A backslash
        // at the very end has nothing to escape and is kept.
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

const char* yesNo(bool value) {
    return value ? "yes" : "no";
}

}  // namespace

// In peer order.
std::vector<std::string> endpointHosts(const backend::Tunnel& tunnel) {
    std::vector<std::string> hosts;
    if (!tunnel.config) return hosts;
    for (const auto& peer : tunnel.config->peers) {
        // Endpoints given as IP literals are left out: the list is for host names, which redaction
        // has to be told about.
        if (peer.endpoint && !peer.endpoint->isIPLiteral()) hosts.push_back(peer.endpoint->host);
    }
    return hosts;
}

std::vector<std::string> searchDomains(const backend::Tunnel& tunnel) {
    if (!tunnel.config) return {};
    return tunnel.config->interface.dnsSearchDomains;
}

// "1.2" and "34" give "1.2 (34)"; each part has its own default when missing.
std::string appVersion(const std::optional<std::string>& shortVersion,
                       const std::optional<std::string>& build) {
    return shortVersion.value_or("dev") + " (" + build.value_or("0") + ")";
}

std::string appVersion() {
    return appVersion(nonEmpty(TULVO_APP_VERSION), nonEmpty(TULVO_APP_BUILD));
}

// Tries the two os-release files in order, then the kernel's name and release. A file that opens
// but yields no name does not end the search.
std::string operatingSystemVersion() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        // Declared inside the loop, so values from one file are never combined with those of the
        // next.
        std::string line, pretty, name, version;
        while (std::getline(file, line)) {
            // Splits at the first equals sign, so a value may contain more of them. Lines without
            // one, such as blank lines, are skipped.
            const auto equals = line.find('=');
            if (equals == std::string::npos) continue;
            const std::string key = line.substr(0, equals);
            const std::string value = osReleaseValue(line.substr(equals + 1));
            if (key == "PRETTY_NAME") pretty = value;
            if (key == "NAME") name = value;
            if (key == "VERSION") version = value;
        }
        if (!pretty.empty()) return pretty;
        // A name "Foo" with version "12" gives "Foo 12", and without a version just "Foo".
        if (!name.empty()) return version.empty() ? name : name + " " + version;
    }
    struct utsname system {};
    if (::uname(&system) == 0) return std::string(system.sysname) + " " + system.release;
    return "unknown";
}

// A tunnel without a parsed configuration gets one line with the parse error. Otherwise the
// redacted configuration comes first, and the validation heading appears only if there are issues
// to list.
std::string validationSection(const backend::Tunnel& tunnel, const std::vector<IPCIDR>& localNetworks) {
    if (!tunnel.config) return "(does not parse: " + tunnel.parseError.value_or("unknown error") + ")\n";
    std::string out = tunnel.config->redactedWgQuickText();
    // Ensures the text ends in a newline, so that what follows starts on its own line.
    if (out.empty() || out.back() != '\n') out += '\n';
    const std::vector<ConfigIssue> issues = tunnel.config->validate(localNetworks);
    if (!issues.empty()) {
        out += "\n== Validation ==\n";
        for (const ConfigIssue& issue : issues) {
            out += issue.severity == ConfigIssue::Severity::error ? "[error] " : "[warning] ";
            out += issue.message + "\n";
        }
    }
    return out;
}

// Without details the configuration, peers, event messages and routes are left out altogether, not
// merely redacted.
std::string report(const backend::Tunnel& tunnel, const backend::TunnelLive& live, bool includeDetails,
                   bool includeAddresses, const ReportEnvironment& environment) {
    const Date now = environment.now ? environment.now() : std::chrono::system_clock::now();
    const std::optional<TunnelRuntimeStatus>& runtime = live.runtime();
    // Collected once for both address redactions below, which need the tunnel's own names.
    const std::vector<std::string> hosts = endpointHosts(tunnel);
    const std::vector<std::string> domains = searchDomains(tunnel);

    std::ostringstream out;
    out << TulvoProduct::name << " diagnostics\n";
    out << "Generated: " << iso8601String(now) << "\n";
    out << "App: " << (environment.appVersion ? environment.appVersion() : appVersion()) << "\n";
    out << "Engine: " << (runtime ? runtime->engineVersion : std::string("not running")) << "\n";
    out << onThisPlatform("macOS: ")
        << (environment.operatingSystemVersion ? environment.operatingSystemVersion()
                                               : operatingSystemVersion())
        << "\n\n";

    out << "== Tunnel ==\n";
    out << "Name: " << tunnel.name << "\n";
    // A disconnected tunnel's status is its last error, which may name hosts and addresses; a
    // report without details has no other place for them.
    std::string status = tunnel.statusText();
    // Needed here because the pass over the whole text at the end runs only for reports with
    // details.
    if (!includeDetails && !includeAddresses) status = system::redactAddresses(status, hosts, domains);
    out << "State: " << tunnel.state.rawValue() << " (" << status << ")\n";
    if (includeDetails) {
        out << "On demand: " << yesNo(tunnel.preferences.onDemand)
            << ", trusted networks: " << tunnel.preferences.trustedSSIDs.size()
            << ", Ethernet: " << yesNo(tunnel.preferences.onDemandEthernet) << "\n";
        if (tunnel.lastError) out << "Last error: " << *tunnel.lastError << "\n";
        out << "\n== Configuration (redacted) ==\n";
        out << validationSection(
            tunnel, environment.localNetworks ? environment.localNetworks() : system::localNetworks());
    }

    out << "\n== Runtime ==\n";
    // Both parts are needed: a disconnected tunnel may still hold an old status, and a connected
    // one may not have its first yet. The branches below use runtime unchecked on the strength of
    // this.
    const bool running = tunnel.isConnected() && runtime;
    if (!running) {
        out << "(not running)\n";
    } else {
        out << "Health: " << runtime->health.rawValue() << "\n";
        out << "Interface: " << runtime->interfaceName.value_or("-") << "\n";
        out << "Started: " << iso8601String(runtime->startedAt) << "\n";
        if (includeDetails) {
            if (runtime->stats.listenPort) out << "Listen port: " << *runtime->stats.listenPort << "\n";
            for (const auto& [configured, resolved] : runtime->resolvedEndpoints)
                out << "Resolved: " << configured << " -> " << resolved << "\n";
            // Peers are told apart by their position, counted from 1.
            int number = 0;
            for (const auto& peer : runtime->stats.peers) {
                out << "Peer " << ++number << ": endpoint " << peer.endpoint.value_or("-") << ", handshake ";
                if (peer.lastHandshakeAgeSecs) {
                    out << *peer.lastHandshakeAgeSecs << "s ago";
                } else {
                    out << "never";
                }
                out << ", rx " << peer.rxBytes << " B, tx " << peer.txBytes << " B\n";
            }
        }
    }

    out << "\n== Events ==\n";
    if (live.events().empty()) out << "(none)\n";
    // Without details an event shows its date and kind only, since the message may name hosts.
    for (const TunnelEvent& event : live.events()) {
        out << iso8601String(event.date) << " [" << event.kind.rawValue() << "]";
        if (includeDetails) out << " " << event.message;
        out << "\n";
    }

    // running is tested before runtime is used, because runtime may be empty.
    if (includeDetails && running && runtime->interfaceName) {
        out << "\n== Routes via " << *runtime->interfaceName << " ==\n";
        out << (environment.routes ? environment.routes(*runtime->interfaceName)
                                   : system::RouteTable::text(*runtime->interfaceName));
    }

    // Runs over every report, whatever the flags, so new sections must be written to the stream
    // before this point.
    std::string text = Redactor::redact(out.str());
    // A report without details does not get this pass, so any line added to it that could hold an
    // address has to be redacted on its own, as the status is.
    if (includeDetails && !includeAddresses) text = system::redactAddresses(text, hosts, domains);
    return text;
}

}  // namespace tulvo::appcore
