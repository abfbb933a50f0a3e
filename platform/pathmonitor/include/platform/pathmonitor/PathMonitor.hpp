// The network path: whether this machine has a usable physical network, over which
// interfaces, through which gateways. Read from the kernel's routing netlink interface.
//
// A path is satisfied when a default route (IPv4 or IPv6, main or default table) leads
// through an interface that is up, has its link running, and is neither loopback nor a
// tunnel (TUN, WireGuard, IP-in-IP, GRE, SIT devices). The available interfaces are those
// interfaces, the preferred one (lowest route metric) first; the gateways are the default
// routers of those routes in the same order.
//
// Interface types: a device with "wireless" or "phy80211" in its sysfs folder is Wi-Fi, one
// whose uevent says DEVTYPE=wwan is cellular, an ARPHRD_ETHER device is wired Ethernet,
// ARPHRD_LOOPBACK is loopback, anything else is other.
#pragma once

#include <asio/any_io_executor.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::platform {

enum class PathStatus { satisfied, unsatisfied };

// "satisfied" or "unsatisfied".
std::string_view toString(PathStatus status) noexcept;

enum class InterfaceType { wifi, cellular, wiredEthernet, loopback, other };

// "wifi", "cellular", "wiredEthernet", "loopback", "other".
std::string_view toString(InterfaceType type) noexcept;

// The type of the interface `name` by the rules above, from its sysfs folder under `sysfsNetRoot`,
// its link-layer type `arphrd` (ARPHRD_*) and its link flags `flags` (IFF_*).
InterfaceType classifyInterface(const std::string& name, unsigned arphrd, unsigned flags,
                                const std::string& sysfsNetRoot = "/sys/class/net");

struct NetworkInterface {
    std::string name;
    unsigned index = 0;
    InterfaceType type = InterfaceType::other;
    bool operator==(const NetworkInterface&) const = default;
};

struct Gateway {
    int family = 0;             // AF_INET or AF_INET6
    std::string address;        // numeric text
    std::string interfaceName;  // the interface the route leads through
    // The address; a link-local IPv6 address carries its interface: "fe80::1%eth0".
    std::string text() const;
    bool operator==(const Gateway&) const = default;
};

struct NetworkPath {
    PathStatus status = PathStatus::unsatisfied;
    std::vector<NetworkInterface> availableInterfaces;  // preferred first
    std::vector<Gateway> gateways;                      // preferred first, no repeats
    bool operator==(const NetworkPath&) const = default;
};

struct PathMonitorOptions {
    // Where interface folders are looked up for the Wi-Fi and cellular checks.
    std::string sysfsNetRoot = "/sys/class/net";
};

// Reads the path of the calling thread's network namespace once.
// Throws std::system_error when the netlink socket cannot be used.
NetworkPath currentNetworkPath(const PathMonitorOptions& options = {});

// Watches links, addresses and routes and reports the path on the caller's executor: the
// current path soon after start(), then every path that differs from the one reported before.
// Handlers run one at a time (on a strand of the executor).
class PathMonitor {
  public:
    using UpdateHandler = std::function<void(const NetworkPath&)>;

    explicit PathMonitor(PathMonitorOptions options = {});
    ~PathMonitor();  // cancels
    PathMonitor(const PathMonitor&) = delete;
    PathMonitor& operator=(const PathMonitor&) = delete;

    // Opens the netlink sockets, in the network namespace of the calling thread, and starts
    // reporting. Throws std::system_error when the sockets cannot be opened, std::logic_error
    // when the monitor was started before.
    void start(const asio::any_io_executor& executor, UpdateHandler handler);

    // Stops reporting. Callable from any thread, also from inside the handler. Once it returns,
    // no handler call begins; a call running on another thread is waited for.
    void cancel();

    // The path reported last, if any.
    std::optional<NetworkPath> currentPath() const;

  private:
    struct State;
    PathMonitorOptions options_;
    std::shared_ptr<State> state_;
};

}  // namespace tulvo::platform
