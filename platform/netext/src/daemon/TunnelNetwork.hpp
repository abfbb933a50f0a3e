// The tunnel device and the network settings on it: a TUN device named utunN, its addresses,
// MTU, routes and DNS, and a host route that keeps the tunnel's remote address on the physical
// network. Everything added is remembered so that it can be removed again.
#pragma once

#include "../common/UniqueFd.hpp"
#include "Netlink.hpp"
#include "platform/netext/Types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tulvo::netd {

class Dns;

struct TunDevice {
    netext::UniqueFd fd;
    std::string name;
    int index = 0;
};

// Opens a TUN device (with the 4-byte packet information header) under the lowest free name
// utunN. Returns none with `error` set on failure.
std::optional<TunDevice> createTunDevice(std::string* error);

// Settings converted and checked before anything is changed.
struct PlannedSettings {
    struct Address {
        IpAddress address;
        int prefix = 0;
    };
    std::vector<Address> addresses;
    std::vector<Route> routes;  // on the tunnel device; a default route already split in halves
    std::optional<IpAddress> remote;
    std::optional<unsigned> mtu;
    std::optional<netext::DNSSettings> dns;
};

// Checks and converts settings; returns the reason when they cannot be applied.
std::optional<PlannedSettings> planSettings(const netext::TunnelNetworkSettings& settings, int deviceIndex,
                                            std::string* error);

class TunnelNetwork {
  public:
    TunnelNetwork(Rtnl& rtnl, Dns& dns, int deviceIndex, std::string deviceName);

    // Replaces whatever was applied before. On failure everything is rolled back and the reason
    // is returned.
    std::optional<std::string> apply(const netext::TunnelNetworkSettings& settings);
    // Removes what apply() added; the device stays.
    void clear();

    // Host routes added outside the tunnel device (they outlive the device if we die).
    std::vector<Route> outsideRoutes() const;
    bool dnsApplied() const { return dnsApplied_; }

  private:
    Rtnl& rtnl_;
    Dns& dns_;
    int index_;
    std::string name_;
    std::vector<PlannedSettings::Address> addresses_;
    std::vector<Route> routes_;
    std::optional<Route> hostRoute_;
    bool dnsApplied_ = false;
};

}  // namespace tulvo::netd
