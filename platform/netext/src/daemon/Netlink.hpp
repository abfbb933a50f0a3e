// Route netlink requests (libmnl): links, addresses and routes of this network namespace.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct mnl_socket;

namespace tulvo::netd {

struct IpAddress {
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};

    static std::optional<IpAddress> parse(const std::string& text);
    std::size_t length() const;
    std::string text() const;
    bool isLoopback() const;
    bool isUnspecified() const;
    bool operator==(const IpAddress&) const = default;
};

// Clears the host bits past `prefix`.
IpAddress networkOf(const IpAddress& address, int prefix);

struct Route {
    int family = 0;
    IpAddress destination;
    int prefix = 0;
    int interfaceIndex = 0;
    std::optional<IpAddress> gateway;
    std::uint32_t priority = 0;
    unsigned type = 1;  // RTN_UNICAST; as the kernel reports it for looked-up routes
    bool operator==(const Route&) const = default;
};

struct LinkInfo {
    int index = 0;
    std::string name;
    unsigned flags = 0;  // IFF_*
    unsigned type = 0;   // ARPHRD_*
};

class Rtnl {
  public:
    Rtnl();  // throws std::system_error when no netlink socket can be opened
    ~Rtnl();
    Rtnl(const Rtnl&) = delete;
    Rtnl& operator=(const Rtnl&) = delete;

    // Each returns 0 or a negative errno.
    int setLink(int index, std::optional<unsigned> mtu, std::optional<bool> up);
    int deleteLink(int index);
    int addAddress(int index, const IpAddress& address, int prefix);
    int deleteAddress(int index, const IpAddress& address, int prefix);
    int addRoute(const Route& route);
    int deleteRoute(const Route& route);

    // The kernel's choice of route to `destination` (interface and gateway), if any.
    std::optional<Route> routeTo(const IpAddress& destination);
    // Default routes of the main table.
    std::vector<Route> defaultRoutes();
    std::vector<LinkInfo> links();

  private:
    int transact(void* message);
    template <typename F>
    int dump(void* message, F&& onMessage);

    mnl_socket* socket_ = nullptr;
    unsigned portID_ = 0;
    unsigned sequence_ = 0;
};

}  // namespace tulvo::netd
