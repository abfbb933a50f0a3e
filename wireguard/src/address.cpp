/*
 * Converts socket addresses and IP networks between text, raw bytes and the system's sockaddr
 * structures. The family field in storage_ tells which of the in4 and in6 views is valid, and the
 * accessors, the comparison and the text output branch on it. Port and flow info stay in network
 * byte order inside and are swapped at the interface. Both parsers take numbers through
 * parseNumber and addresses through inet_pton, and report bad text as nullopt.
 */
#include "wireguard/address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tulvo::wireguard {

SocketAddress::SocketAddress() {
    // Fields that a factory does not set, such as sin_zero, must be zero when the structure
    // reaches the system.
    std::memset(&storage_, 0, sizeof storage_);
    storage_.family = AF_UNSPEC;
}

SocketAddress SocketAddress::v4(std::array<std::uint8_t, 4> address, std::uint16_t port) {
    SocketAddress a;
    a.storage_.in4.sin_family = AF_INET;
    a.storage_.in4.sin_port = htons(port);
    std::memcpy(&a.storage_.in4.sin_addr, address.data(), 4);
    return a;
}

SocketAddress SocketAddress::v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                                std::uint32_t flowInfo, std::uint32_t scopeId) {
    SocketAddress a;
    a.storage_.in6.sin6_family = AF_INET6;
    a.storage_.in6.sin6_port = htons(port);
    a.storage_.in6.sin6_flowinfo = htonl(flowInfo);
    // The scope id is a local interface number and is kept in host order, so scopeId() reads it
    // back without a swap, unlike the flow info.
    a.storage_.in6.sin6_scope_id = scopeId;
    std::memcpy(&a.storage_.in6.sin6_addr, address.data(), 16);
    return a;
}

std::optional<SocketAddress> SocketAddress::fromSockaddr(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    SocketAddress a;
    // The length must cover the family's whole structure before it is copied; a longer one, such
    // as that of a sockaddr_storage, is accepted and the rest ignored.
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        std::memcpy(&a.storage_.in4, address, sizeof(sockaddr_in));
        std::memset(a.storage_.in4.sin_zero, 0, sizeof a.storage_.in4.sin_zero);
        return a;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        std::memcpy(&a.storage_.in6, address, sizeof(sockaddr_in6));
        return a;
    }
    return std::nullopt;
}

namespace {

std::optional<std::uint32_t> parseNumber(std::string_view s, std::uint32_t max) {
    // Ten characters are enough for 4294967295, the largest 32-bit value; leading zeros count
    // towards them.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // Parsing must consume the whole text, so "80x" is refused, as is a value that overflows 32
    // bits or exceeds max.
    if (ec != std::errc() || p != s.data() + s.size() || v > max) return std::nullopt;
    return v;
}

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    // Splits at the last colon, since an IPv6 host has its own: "[fe80::1%2]:51820" gives port
    // 51820 and host "[fe80::1%2]". Without brackets the host goes to the IPv4 parser, which
    // refuses it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto port = parseNumber(text.substr(colon + 1), 65535);
    if (!port) return std::nullopt;
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        std::uint32_t scope = 0;
        // inet_pton takes no scope suffix, so it is cut off here. Only a numeric scope is
        // accepted; an interface name after the percent sign fails the parse.
        if (auto pct = host.find('%'); pct != std::string_view::npos) {
            auto s = parseNumber(host.substr(pct + 1), 0xFFFFFFFFu);
            if (!s) return std::nullopt;
            scope = *s;
            host = host.substr(0, pct);
        }
        // inet_pton needs a terminated string, which a string_view does not promise.
        std::string h(host);
        std::array<std::uint8_t, 16> bytes{};
        if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
        return v6(bytes, static_cast<std::uint16_t>(*port), 0, scope);
    }
    std::string h(host);
    std::array<std::uint8_t, 4> bytes{};
    if (inet_pton(AF_INET, h.c_str(), bytes.data()) != 1) return std::nullopt;
    return v4(bytes, static_cast<std::uint16_t>(*port));
}

std::uint16_t SocketAddress::port() const {
    if (isV4()) return ntohs(storage_.in4.sin_port);
    if (isV6()) return ntohs(storage_.in6.sin6_port);
    return 0;
}

std::uint32_t SocketAddress::flowInfo() const {
    return isV6() ? ntohl(storage_.in6.sin6_flowinfo) : 0;
}

std::uint32_t SocketAddress::scopeId() const {
    return isV6() ? storage_.in6.sin6_scope_id : 0;
}

// The span points into this object, in network byte order, and must not outlive it.
std::span<const std::uint8_t> SocketAddress::addressBytes() const {
    if (isV4()) return {reinterpret_cast<const std::uint8_t*>(&storage_.in4.sin_addr), 4};
    if (isV6()) return {reinterpret_cast<const std::uint8_t*>(&storage_.in6.sin6_addr), 16};
    return {};
}

socklen_t SocketAddress::sockaddrLength() const {
    if (isV4()) return sizeof(sockaddr_in);
    if (isV6()) return sizeof(sockaddr_in6);
    return 0;
}

std::string SocketAddress::toString() const {
    // INET6_ADDRSTRLEN also covers the shorter IPv4 form.
    char buf[INET6_ADDRSTRLEN] = {};
    if (isV4()) {
        inet_ntop(AF_INET, &storage_.in4.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(port());
    }
    if (isV6()) {
        inet_ntop(AF_INET6, &storage_.in6.sin6_addr, buf, sizeof buf);
        std::string s = "[" + std::string(buf);
        // A zero scope is left out, and parse() reads a missing one as zero. Flow info is not
        // written, so it does not survive a round trip through text.
        if (scopeId() != 0) s += "%" + std::to_string(scopeId());
        return s + "]:" + std::to_string(port());
    }
    return {};
}

// Compares field by field, so padding has no influence. Two addresses without a family are equal.
bool operator==(const SocketAddress& a, const SocketAddress& b) {
    if (a.storage_.family != b.storage_.family) return false;
    if (a.isV4()) {
        return a.storage_.in4.sin_port == b.storage_.in4.sin_port &&
               a.storage_.in4.sin_addr.s_addr == b.storage_.in4.sin_addr.s_addr;
    }
    if (a.isV6()) {
        return a.storage_.in6.sin6_port == b.storage_.in6.sin6_port &&
               a.storage_.in6.sin6_flowinfo == b.storage_.in6.sin6_flowinfo &&
               a.storage_.in6.sin6_scope_id == b.storage_.in6.sin6_scope_id &&
               std::memcmp(&a.storage_.in6.sin6_addr, &b.storage_.in6.sin6_addr, 16) == 0;
    }
    return true;
}

// The prefix length is stored unchecked; parse() is what enforces 32 or 128.
IpNetwork IpNetwork::v4(std::array<std::uint8_t, 4> address, std::uint8_t prefixLength) {
    IpNetwork n;
    n.family = Family::v4;
    std::memcpy(n.address.data(), address.data(), 4);
    n.prefixLength = prefixLength;
    return n;
}

IpNetwork IpNetwork::v6(std::array<std::uint8_t, 16> address, std::uint8_t prefixLength) {
    IpNetwork n;
    n.family = Family::v6;
    n.address = address;
    n.prefixLength = prefixLength;
    return n;
}

std::optional<IpNetwork> IpNetwork::parse(std::string_view text) {
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(0, slash));
    IpNetwork n;
    // A colon can only occur in an IPv6 address, so it decides the family and with it the largest
    // prefix.
    if (host.find(':') != std::string::npos) {
        n.family = Family::v6;
        if (inet_pton(AF_INET6, host.c_str(), n.address.data()) != 1) return std::nullopt;
    } else {
        n.family = Family::v4;
        if (inet_pton(AF_INET, host.c_str(), n.address.data()) != 1) return std::nullopt;
    }
    auto prefix = parseNumber(text.substr(slash + 1), n.family == Family::v4 ? 32 : 128);
    if (!prefix) return std::nullopt;
    n.prefixLength = static_cast<std::uint8_t>(*prefix);
    return n;
}

std::string IpNetwork::toString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family == Family::v4 ? AF_INET : AF_INET6, address.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(prefixLength);
}

}  // namespace tulvo::wireguard
