// The wg-quick writer: one fixed layout with the canonical key spellings, plain or with every key
// replaced.
#include <string>
#include <vector>

#include "TulvoKit/Redactor.hpp"
#include "TulvoKit/TunnelConfig.hpp"

namespace tulvo {
namespace {

// Describes each value and puts a comma and a space between them. An empty list gives an empty
// string, which write avoids by testing for emptiness first.
template <class T, class Describe>
std::string joined(const std::vector<T>& values, Describe describe) {
    std::string out;
    for (const auto& value : values) {
        if (!out.empty()) out += ", ";
        out += describe(value);
    }
    return out;
}

// Builds the text in out through lambdas that append to it, so the order of the calls below is the
// order of the lines. Optional settings without a value and empty lists leave no line, while
// PrivateKey and each peer's PublicKey are written in both modes.
std::string write(const TunnelConfig& config, bool redacted) {
    const std::string hidden(Redactor::placeholder);
    // Private, public and preshared keys all pass through here, so redaction hides them alike;
    // addresses, DNS entries and endpoints are still written out.
    auto key = [&](const WGKey& k) { return redacted ? hidden : k.base64(); };
    auto prefix = [](const IPCIDR& p) { return p.description(); };
    std::string out;
    auto line = [&out](std::string_view text) {
        out += text;
        out += '\n';
    };
    auto setting = [&out](std::string_view name, const std::string& value) {
        out += name;
        out += " = ";
        out += value;
        out += '\n';
    };
    const InterfaceConfig& i = config.interface;
    line("[Interface]");
    setting("PrivateKey", key(i.privateKey));
    if (!i.addresses.empty()) setting("Address", joined(i.addresses, prefix));
    if (i.listenPort) setting("ListenPort", std::to_string(*i.listenPort));
    if (i.mtu) setting("MTU", std::to_string(*i.mtu));
    if (!i.dnsServers.empty() || !i.dnsSearchDomains.empty()) {
        std::vector<std::string> dns = i.dnsServers;
        dns.insert(dns.end(), i.dnsSearchDomains.begin(), i.dnsSearchDomains.end());
        setting("DNS", joined(dns, [](const std::string& s) { return s; }));
    }
    for (const PeerConfig& p : config.peers) {
        line("");
        line("[Peer]");
        setting("PublicKey", key(p.publicKey));
        if (p.presharedKey) setting("PresharedKey", key(*p.presharedKey));
        if (!p.allowedIPs.empty()) setting("AllowedIPs", joined(p.allowedIPs, prefix));
        if (p.endpoint) setting("Endpoint", p.endpoint->description());
        if (p.persistentKeepalive) setting("PersistentKeepalive", std::to_string(*p.persistentKeepalive));
    }
    return out;
}

}  // namespace

std::string TunnelConfig::wgQuickText() const {
    return write(*this, false);
}

std::string TunnelConfig::redactedWgQuickText() const {
    return write(*this, true);
}

}  // namespace tulvo
