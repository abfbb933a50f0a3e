/*
 * Parses, checks and prints network endpoints written as host:port or, for IPv6, [address]:port.
 * Endpoint::parse trims the text, splits it, and accepts the host as an address literal or a host
 * name. An IPv6 zone such as "%en0" stays inside the host string, and the accessors split it off
 * when asked. literalEngineText turns the zone into an interface index, so its result depends on
 * the interfaces of the running machine.
 */
#include "TulvoKit/Endpoint.hpp"

#include <net/if.h>

#include <algorithm>

#include "TulvoKit/Hash.hpp"
#include "TulvoKit/IPCIDR.hpp"
#include "TulvoKit/Json.hpp"

namespace tulvo {

namespace {

bool isAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isAsciiLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Number of Unicode scalars in UTF-8 text (continuation bytes are not counted).
std::size_t scalarCount(std::string_view text) {
    // Continuation bytes have the top bits 10. In a two-byte character C3 A9, C3 is counted and A9
    // is not, which gives 1.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool isValidLabel(std::string_view label) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::all_of(label.begin(), label.end(),
                       [](char c) { return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '_'; });
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
    const auto value = parseDecimalInt(text);
    if (!value || *value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

bool isUnspecifiedAddress(std::string_view host) {
    // The zone is cut off first, so "::%en0" is recognised like "::". Without a percent sign, find
    // returns npos and substr keeps the whole host.
    const auto address = host.substr(0, host.find('%'));
    const auto prefix = IPCIDR::parse(address);
    if (!prefix) return false;
    const auto bytes = prefix->addressBytes();
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

bool isValidHostName(std::string_view text) {
    // Drops one trailing dot, as in a fully qualified name. "example.com." passes, but
    // "example.com.." still ends in an empty label and fails.
    if (!text.empty() && text.back() == '.') text.remove_suffix(1);
    const auto length = scalarCount(text);
    if (length < 1 || length > 253) return false;
    std::size_t start = 0;
    while (true) {
        // Checks the text between dots, one label per round; the last label runs to the end of the
        // text. "a..b" fails on its empty middle label.
        const auto dot = text.find('.', start);
        if (!isValidLabel(
                text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Endpoint::parse uses this to choose its rules: text of digits and dots alone must be an address
// and cannot pass as a host name.
bool containsNonDigitOrDot(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return !isAsciiDigit(c) && c != '.'; });
}

std::optional<int> parseDecimalInt(std::string_view text) {
    // Nine digits reach at most 999999999, which fits in a 32-bit int, so the loop below cannot
    // overflow. Signs and spaces are refused, leading zeros are not.
    if (text.empty() || text.size() > 9 || !std::all_of(text.begin(), text.end(), isAsciiDigit))
        return std::nullopt;
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

bool isValidZoneIdentifier(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return isAsciiLetter(c) || isAsciiDigit(c) || c == '-' || c == '.' || c == '_';
    });
}

bool isIPAddressLiteral(std::string_view text) {
    return text.find('/') == std::string_view::npos && IPCIDR::parse(text).has_value();
}

bool isIPv6Literal(std::string_view text) {
    const auto percent = text.find('%');
    if (percent != std::string_view::npos) {
        if (!isValidZoneIdentifier(text.substr(percent + 1))) return false;
        text = text.substr(0, percent);
    }
    return text.find(':') != std::string_view::npos && isIPAddressLiteral(text);
}

std::optional<Endpoint> Endpoint::parse(std::string_view input) {
    const auto text = trimSpacesAndTabs(input);
    std::string_view host;
    std::string_view portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = text.substr(1, close - 1);
        const auto rest = text.substr(close + 1);
        if (rest.empty() || rest.front() != ':') return std::nullopt;
        portText = rest.substr(1);
        // Brackets are reserved for IPv6, so "[example.com]:80" is refused.
        if (!isIPv6Literal(host)) return std::nullopt;
    } else {
        // Splitting at the last colon lets IPv6 appear without brackets: "fe80::1:51820" becomes
        // host fe80::1 and port 51820.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos && !isIPv6Literal(host)) return std::nullopt;
        if (host.empty()) return std::nullopt;
        if (containsNonDigitOrDot(host)) {
            // IPv6 literals were settled above; anything else with a letter must be a host name.
            if (host.find(':') == std::string_view::npos && !isValidHostName(host)) return std::nullopt;
        } else if (!isIPAddressLiteral(host)) {
            return std::nullopt;
        }
    }
    const auto port = parsePort(portText);
    if (!port) return std::nullopt;
    if (isUnspecifiedAddress(host)) return std::nullopt;
    return Endpoint(std::string(host), *port);
}

// EngineConfig looks up resolved endpoints by this text, so a change of format must also reach
// whoever fills that map.
std::string Endpoint::description() const {
    const auto portText = std::to_string(port);
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + portText;
    return host + ":" + portText;
}

bool Endpoint::isIPLiteral() const {
    return isIPAddressLiteral(host) || isIPv6Literal(host);
}

std::optional<std::string> Endpoint::zone() const {
    const auto percent = host.find('%');
    // The percent sign counts as a zone mark only if the whole host is a valid IPv6 literal.
    if (percent == std::string::npos || !isIPv6Literal(host)) return std::nullopt;
    return host.substr(percent + 1);
}

std::string Endpoint::hostWithoutZone() const {
    const auto percent = host.find('%');
    if (percent == std::string::npos || !isIPv6Literal(host)) return host;
    return host.substr(0, percent);
}

// Returns nothing for a host name, which needs resolving first. With a numeric zone, host
// "fe80::1%3" and port 51820 give "[fe80::1%3]:51820".
std::optional<std::string> Endpoint::literalEngineText() const {
    const bool ipv6 = isIPv6Literal(host);
    if (!ipv6 && !isIPAddressLiteral(host)) return std::nullopt;
    if (ipv6) {
        if (const auto zoneText = zone()) {
            std::uint64_t index = 0;
            const auto number = parseDecimalInt(*zoneText);
            // A positive number is taken as the index itself; other zones are looked up as
            // interface names.
            if (number && *number >= 1) {
                index = static_cast<std::uint64_t>(*number);
            } else {
                index = if_nametoindex(zoneText->c_str());
            }
            // if_nametoindex returns 0 when no interface has that name, so no text is produced for
            // an unknown zone.
            if (index == 0) return std::nullopt;
            return "[" + hostWithoutZone() + "%" + std::to_string(index) + "]:" + std::to_string(port);
        }
    }
    return description();
}

namespace json {

Value Coding<Endpoint>::encode(const Endpoint& value) {
    Value object = Value::object();
    object["host"] = value.host;
    object["port"] = value.port;
    return object;
}

Endpoint Coding<Endpoint>::decode(const Decoder& d) {
    const auto object = d.object();
    return Endpoint(object.decode<std::string>("host"), object.decode<std::uint16_t>("port"));
}

}  // namespace json
}  // namespace tulvo

std::size_t std::hash<tulvo::Endpoint>::operator()(const tulvo::Endpoint& value) const noexcept {
    // A field that equality ignores must not be mixed in, or equal endpoints would get different
    // hashes.
    std::size_t seed = 0;
    tulvo::detail::hashAppend(seed, value.host);
    tulvo::detail::hashAppend(seed, value.port);
    return seed;
}
