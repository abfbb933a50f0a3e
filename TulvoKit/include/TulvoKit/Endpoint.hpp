#pragma once
// Peer endpoints, and the text tests that the endpoint parser shares with the wg-quick reader.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

// A UDP endpoint: a DNS host name, an IPv4 literal or an IPv6 literal with an optional "%zone", stored
// without brackets and exactly as parsed, and a port.
struct Endpoint {
    std::string host;
    std::uint16_t port = 0;

    Endpoint() = default;
    // Stores both values without any test; only parse() validates.
    Endpoint(std::string hostText, std::uint16_t portNumber) : host(std::move(hostText)), port(portNumber) {}

    // Reads "host:port", "[ipv6]:port" or "ipv6:port" (spaces and tabs around it are trimmed). Nothing for a
    // missing or bad port, a bad host name, a bad IPv6 literal or zone, or the unspecified address.
    static std::optional<Endpoint> parse(std::string_view text);

    // "[host]:port" when the host contains ":", else "host:port". Also the key under which resolved
    // addresses are looked up.
    std::string description() const;
    // Whether the host is an IPv4 or IPv6 literal (an IPv6 literal may carry a zone).
    bool isIPLiteral() const;
    // The text after the first "%" of an IPv6 literal host; nothing otherwise.
    std::optional<std::string> zone() const;
    // The text before the first "%" of an IPv6 literal host; otherwise the host unchanged.
    std::string hostWithoutZone() const;

    // The text the engine sends to when no resolved address is known: nothing for a host name; for an
    // IPv6 literal with a zone, "[address%index]:port" with the zone as an interface index (a decimal zone
    // 1...4294967295 as it is, any other through the system's interface table; nothing when there is no
    // such interface); else description().
    std::optional<std::string> literalEngineText() const;

    friend bool operator==(const Endpoint&, const Endpoint&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Endpoint& value) {
        return out << value.description();
    }
};

// ---- Text tests (on Unicode scalars; every accepted character is ASCII) ----

// One trailing "." removed, then 1 to 253 characters of labels of 1 to 63 ASCII letters, digits, "-" and
// "_", no label beginning or ending with "-".
bool isValidHostName(std::string_view text);
// Some character is neither an ASCII digit nor "."; false for the empty text.
bool containsNonDigitOrDot(std::string_view text);
// The value of 1 to 9 ASCII digits (leading zeros allowed, no sign); nothing for anything else.
std::optional<int> parseDecimalInt(std::string_view text);
// 1 to 32 ASCII letters, digits, "-", "." or "_".
bool isValidZoneIdentifier(std::string_view text);
// No "/" and a valid address prefix text: a full dotted quad or an IPv6 address without zone.
bool isIPAddressLiteral(std::string_view text);
// An IPv6 address (containing ":") optionally followed by "%" and a valid zone identifier.
bool isIPv6Literal(std::string_view text);

namespace json {
// {"host": string, "port": 0...65535}, both required; the host is taken as it is.
template <>
struct Coding<Endpoint> {
    static Value encode(const Endpoint& value);
    static Endpoint decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

template <>
struct std::hash<tulvo::Endpoint> {
    std::size_t operator()(const tulvo::Endpoint& value) const noexcept;
};
