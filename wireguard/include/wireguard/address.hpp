// Socket addresses of peers and the IP networks of cryptokey routing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tulvo::wireguard {

// An IPv4 or IPv6 UDP socket address (IPv6 with flow information and scope identifier).
class SocketAddress {
  public:
    SocketAddress();  // no address (family AF_UNSPEC)
    static SocketAddress v4(std::array<std::uint8_t, 4> address, std::uint16_t port);
    static SocketAddress v6(std::array<std::uint8_t, 16> address, std::uint16_t port,
                            std::uint32_t flowInfo = 0, std::uint32_t scopeId = 0);
    // From a sockaddr_in or sockaddr_in6; nullopt for any other family or a short length.
    static std::optional<SocketAddress> fromSockaddr(const sockaddr* address, socklen_t length);
    // "192.0.2.1:51820", "[2001:db8::1]:51820", "[fe80::1%4]:51820" (the scope as a number).
    static std::optional<SocketAddress> parse(std::string_view text);

    bool isV4() const { return storage_.family == AF_INET; }
    bool isV6() const { return storage_.family == AF_INET6; }
    bool isValid() const { return isV4() || isV6(); }
    std::uint16_t port() const;
    std::uint32_t flowInfo() const;
    std::uint32_t scopeId() const;
    // 4 or 16 address bytes in network order (empty when invalid).
    std::span<const std::uint8_t> addressBytes() const;

    const sockaddr* sockaddrData() const { return reinterpret_cast<const sockaddr*>(&storage_); }
    socklen_t sockaddrLength() const;

    // The text form of parse(); "" when invalid.
    std::string toString() const;

    // Same family, address, port and, for IPv6, flow information and scope identifier.
    friend bool operator==(const SocketAddress& a, const SocketAddress& b);

  private:
    union Storage {
        sa_family_t family;
        sockaddr_in in4;
        sockaddr_in6 in6;
    } storage_;
};

// An IPv4 or IPv6 network: address and prefix length. Bits past the prefix are kept as given.
struct IpNetwork {
    enum class Family : std::uint8_t { v4, v6 };

    Family family = Family::v4;
    std::array<std::uint8_t, 16> address{};  // 4 bytes used for IPv4
    std::uint8_t prefixLength = 0;

    static IpNetwork v4(std::array<std::uint8_t, 4> address, std::uint8_t prefixLength);
    static IpNetwork v6(std::array<std::uint8_t, 16> address, std::uint8_t prefixLength);
    // "10.0.0.0/24", "2001:db8::/32"; nullopt when malformed or the prefix is too long.
    static std::optional<IpNetwork> parse(std::string_view text);
    std::string toString() const;

    friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

}  // namespace tulvo::wireguard
