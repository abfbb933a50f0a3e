// The host's current network as on-demand rules see it: the interface of the preferred default
// route that is not a tunnel, its type (sysfs) and, on Wi-Fi, the network name (nl80211); and a
// watch on route netlink that reports every change of links, addresses and routes.
#pragma once

#include "../common/UniqueFd.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <functional>
#include <memory>
#include <string>

namespace tulvo::netd {

enum class InterfaceType { none, other, ethernet, wifi, cellular };

struct NetworkInfo {
    InterfaceType type = InterfaceType::none;  // none: no usable network
    std::string interfaceName;
    std::string ssid;
    bool operator==(const NetworkInfo&) const = default;
};

const char* interfaceTypeName(InterfaceType type);

// Reads the current network of this namespace. Interfaces named in `tunnelNames` (and every
// interface without a link-layer header) are never the physical network.
NetworkInfo currentNetwork();

// The SSID of a Wi-Fi interface, when it is associated.
std::string wifiSSID(int interfaceIndex);

class NetworkWatch : public std::enable_shared_from_this<NetworkWatch> {
  public:
    // Throws std::system_error when route netlink cannot be watched.
    NetworkWatch(asio::any_io_executor executor, std::function<void()> onChange);
    void start();
    void stop();

  private:
    void wait();
    asio::posix::stream_descriptor socket_;
    std::function<void()> onChange_;
};

}  // namespace tulvo::netd
