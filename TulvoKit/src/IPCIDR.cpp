/*
 * Parses, prints, compares and hashes IPv4 and IPv6 address blocks. Text goes through one of two
 * address parsers and then through make, which checks the lengths before it builds a value. Both
 * families share a sixteen-byte array, in which an IPv4 address takes the first four bytes and
 * leaves the rest zero. Host bits are kept as given until networkAddress clears them.
 */
#include "TulvoKit/IPCIDR.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "TulvoKit/Hash.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo {

namespace {

// Plain range checks don't depend on the locale and also work for negative char values, which
// std::isdigit doesn't allow.
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four decimal pieces of 1 to 3 digits, each at most 255, without leading zeros.
std::optional<std::array<std::uint8_t, 16>> parseIPv4(std::string_view text) {
    // Bytes after the fourth stay zero, and equality relies on that because it compares all
    // sixteen.
    std::array<std::uint8_t, 16> bytes{};
    std::size_t piece = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = text.find('.', start);
        const auto part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty piece covers "1..2.3" and a dot at either end; a fifth piece is refused here
        // before it is stored.
        if (piece == 4 || part.empty() || part.size() > 3) return std::nullopt;
        if (!std::all_of(part.begin(), part.end(), isDigit)) return std::nullopt;
        if (part.size() > 1 && part[0] == '0') return std::nullopt;
        int value = 0;
        for (char c : part) value = value * 10 + (c - '0');
        if (value > 255) return std::nullopt;
        bytes[piece++] = static_cast<std::uint8_t>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // Too few pieces, as in "10.1", end up here.
    if (piece != 4) return std::nullopt;
    return bytes;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    if (text.find(':') == std::string_view::npos) return std::nullopt;
    // The character check also refuses a NUL inside the text, at which inet_pton would stop
    // reading and so accept just the front part.
    if (!std::all_of(text.begin(), text.end(),
                     [](char c) { return isHexDigit(c) || c == ':' || c == '.'; })) {
        return std::nullopt;
    }
    std::array<std::uint8_t, 16> bytes{};
    // A string_view need not end in a NUL, but inet_pton needs one.
    const std::string terminated(text);
    if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

}  // namespace

// Refuses an address whose size doesn't fit the family, and a prefix outside 0 to 32 or 0 to 128.
// Host bits are not checked or cleared.
std::optional<IPCIDR> IPCIDR::make(Family family, std::span<const std::uint8_t> addressBytes,
                                   int prefixLength) {
    const std::size_t count = family == Family::v4 ? 4 : 16;
    if (addressBytes.size() != count) return std::nullopt;
    if (prefixLength < 0 || prefixLength > static_cast<int>(count * 8)) return std::nullopt;
    std::array<std::uint8_t, 16> bytes{};
    std::copy(addressBytes.begin(), addressBytes.end(), bytes.begin());
    return IPCIDR(family, bytes, prefixLength);
}

std::optional<IPCIDR> IPCIDR::parse(std::string_view text) {
    const auto slash = text.find('/');
    const auto address = text.substr(0, slash);
    if (address.empty()) return std::nullopt;

    // The order of the two parsers can't change the result: IPv6 text must contain a colon, which
    // the IPv4 parser refuses.
    Family family = Family::v4;
    auto bytes = parseIPv4(address);
    if (!bytes) {
        bytes = parseIPv6(address);
        family = Family::v6;
    }
    if (!bytes) return std::nullopt;

    const int maximum = family == Family::v4 ? 32 : 128;
    int prefixLength = maximum;
    if (slash != std::string_view::npos) {
        const auto prefix = text.substr(slash + 1);
        // Nine digits at most keep the value below one billion, which fits even a 32-bit long.
        if (prefix.empty() || prefix.size() > 9 || !std::all_of(prefix.begin(), prefix.end(), isDigit)) {
            return std::nullopt;
        }
        long value = 0;
        for (char c : prefix) value = value * 10 + (c - '0');
        if (value > maximum) return std::nullopt;
        prefixLength = static_cast<int>(value);
    }
    const std::size_t count = family == Family::v4 ? 4 : 16;
    return make(family, std::span<const std::uint8_t>(bytes->data(), count), prefixLength);
}

std::string IPCIDR::description() const {
    return addressString() + "/" + std::to_string(prefixLength_);
}

std::string IPCIDR::addressString() const {
    if (family_ == Family::v4) {
        return std::to_string(bytes_[0]) + "." + std::to_string(bytes_[1]) + "." + std::to_string(bytes_[2]) +
               "." + std::to_string(bytes_[3]);
    }
    // Each group joins two bytes, high byte first: 0x20 and 0x01 give 0x2001.
    std::array<unsigned, 8> groups{};
    for (std::size_t i = 0; i < 8; ++i) groups[i] = (unsigned{bytes_[2 * i]} << 8) | bytes_[2 * i + 1];

    // The longest run of zero groups, the first among equals, compressed when at least two long.
    std::size_t bestStart = 0, bestLength = 0;
    for (std::size_t i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // For the groups 2001:db8:0:0:1:0:0:1 both zero runs are two long; the strict comparison
        // keeps the first, giving 2001:db8::1:0:0:1.
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2) bestLength = 0;

    std::string text;
    for (std::size_t i = 0; i < 8;) {
        if (bestLength > 0 && i == bestStart) {
            text += "::";
            i += bestLength;
            continue;
        }
        // After "::" the separator is already there, so no further colon is added.
        if (!text.empty() && text.back() != ':') text.push_back(':');
        char buffer[4];
        int n = 0;
        unsigned g = groups[i];
        // Digits come out lowest first and are then copied in reverse, which drops leading zeros.
        // The body runs at least once so that a lone zero group prints "0", and a 16-bit group
        // never needs more than four characters.
        do {
            buffer[n++] = hexDigit(g);
            g >>= 4;
        } while (g != 0);
        while (n > 0) text.push_back(buffer[--n]);
        ++i;
    }
    return text;
}

std::string IPCIDR::subnetMaskString() const {
    if (family_ != Family::v4) return {};
    std::string text;
    for (std::size_t i = 0; i < 4; ++i) {
        if (i > 0) text.push_back('.');
        text += std::to_string(netmaskByte(prefixLength_, i));
    }
    return text;
}

IPCIDR IPCIDR::networkAddress() const {
    auto bytes = bytes_;
    for (std::size_t i = 0; i < addressBytes().size(); ++i) bytes[i] &= netmaskByte(prefixLength_, i);
    return IPCIDR(family_, bytes, prefixLength_);
}

bool IPCIDR::isDefaultRoute() const noexcept {
    if (prefixLength_ != 0) return false;
    const auto bytes = addressBytes();
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

bool IPCIDR::contains(const IPCIDR& other) const noexcept {
    if (family_ != other.family_ || other.prefixLength_ < prefixLength_) return false;
    for (std::size_t i = 0; i < addressBytes().size(); ++i) {
        if (((bytes_[i] ^ other.bytes_[i]) & netmaskByte(prefixLength_, i)) != 0) return false;
    }
    return true;
}

// Two blocks are either nested or disjoint, so testing containment both ways is enough.
bool IPCIDR::overlaps(const IPCIDR& other) const noexcept {
    return contains(other) || other.contains(*this);
}

bool operator==(const IPCIDR& a, const IPCIDR& b) noexcept {
    return a.family_ == b.family_ && a.prefixLength_ == b.prefixLength_ && a.bytes_ == b.bytes_;
}

namespace json {

Value Coding<IPCIDR::Family>::encode(IPCIDR::Family value) {
    return encodeRawValue(value);
}

IPCIDR::Family Coding<IPCIDR::Family>::decode(const Decoder& d) {
    return decodeRawValue<IPCIDR::Family>(d, "Family");
}

Value Coding<IPCIDR>::encode(const IPCIDR& value) {
    return value.description();
}

IPCIDR Coding<IPCIDR>::decode(const Decoder& d) {
    const auto text = d.string();
    auto value = IPCIDR::parse(text);
    // dataCorrupted throws, so the dereference below is reached only with a value.
    if (!value) d.dataCorrupted("invalid CIDR " + text);
    return *value;
}

}  // namespace json
}  // namespace tulvo

// Uses the family, address and prefix that operator== compares, so equal values hash alike. A
// field added to one must be considered for the other.
std::size_t std::hash<tulvo::IPCIDR>::operator()(const tulvo::IPCIDR& value) const noexcept {
    std::size_t seed = 0;
    tulvo::detail::hashAppend(seed, value.family());
    for (auto byte : value.addressBytes()) tulvo::detail::hashCombine(seed, byte);
    tulvo::detail::hashAppend(seed, value.prefixLength());
    return seed;
}
