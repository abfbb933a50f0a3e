/*
 * Creates the TUN interface and puts a tunnel's addresses, routes and DNS servers on it.
 * planSettings turns the settings' text into checked values without touching the system, and apply
 * carries out that plan step by step through Rtnl and Dns. apply records what it added itself in
 * addresses_, routes_, hostRoute_ and dnsApplied_; clear undoes those records, both before new
 * settings and after a failed step.
 */
#include "TunnelNetwork.hpp"

#include "Dns.hpp"
#include "Log.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace tulvo::netd {

std::optional<TunDevice> createTunDevice(std::string* error) {
    for (int n = 0; n < 256; ++n) {
        std::string name = "utun" + std::to_string(n);
        // TUNSETIFF with the name of an existing persistent TUN device can attach to it instead of
        // failing, so names in use are skipped first.
        if (if_nametoindex(name.c_str()) != 0) continue;
        netext::UniqueFd fd(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
        if (!fd) {
            if (error) *error = std::string("the TUN device cannot be opened: ") + std::strerror(errno);
            return std::nullopt;
        }
        ifreq req{};
        req.ifr_flags = IFF_TUN;  // with the packet information header
        std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
        if (ioctl(fd.get(), TUNSETIFF, &req) != 0) {
            if (errno == EBUSY || errno == EEXIST || errno == EINVAL) continue;  // taken meanwhile
            if (error)
                *error = std::string("the tunnel interface cannot be created: ") + std::strerror(errno);
            return std::nullopt;
        }
        TunDevice dev;
        dev.name = req.ifr_name;
        dev.index = static_cast<int>(if_nametoindex(dev.name.c_str()));
        // The interface exists only while this descriptor is open, so the caller must keep it for
        // the life of the tunnel.
        dev.fd = std::move(fd);
        if (dev.index == 0) {
            if (error) *error = "the tunnel interface vanished after it was created";
            return std::nullopt;
        }
        return dev;
    }
    if (error) *error = "no free tunnel interface name";
    return std::nullopt;
}

namespace {

std::optional<int> prefixFromMask(const std::string& mask) {
    auto m = IpAddress::parse(mask);
    if (!m || m->family != AF_INET) return std::nullopt;
    std::uint32_t bits = (std::uint32_t(m->bytes[0]) << 24) | (std::uint32_t(m->bytes[1]) << 16) |
                         (std::uint32_t(m->bytes[2]) << 8) | std::uint32_t(m->bytes[3]);
    int prefix = 0;
    while (prefix < 32 && (bits & (0x80000000u >> prefix))) ++prefix;
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    std::uint32_t expected = prefix == 0 ? 0 : (0xffffffffu << (32 - prefix));
    if (bits != expected) return std::nullopt;
    return prefix;
}

void addRoute(std::vector<Route>& routes, int family, const IpAddress& destination, int prefix, int index) {
    int full = family == AF_INET ? 32 : 128;
    if (prefix == 0) {
        // Two halves instead of a default route: they win over the physical default route without
        // replacing it.
        IpAddress low;
        low.family = family;
        IpAddress high = low;
        high.bytes[0] = 0x80;
        routes.push_back(Route{family, low, 1, index, std::nullopt, 0});
        routes.push_back(Route{family, high, 1, index, std::nullopt, 0});
        return;
    }
    routes.push_back(
        Route{family, networkOf(destination, prefix), std::min(prefix, full), index, std::nullopt, 0});
}

}  // namespace

// Stops at the first invalid value and returns nothing, with the reason in error if given, so the
// caller never gets half a plan.
std::optional<PlannedSettings> planSettings(const netext::TunnelNetworkSettings& s, int deviceIndex,
                                            std::string* error) {
    PlannedSettings plan;
    auto fail = [&](const char* why) -> std::optional<PlannedSettings> {
        if (error) *error = why;
        return std::nullopt;
    };
    if (s.ipv4Settings) {
        const auto& v4 = *s.ipv4Settings;
        if (v4.addresses.size() != v4.subnetMasks.size())
            return fail("every IPv4 address needs one subnet mask");
        for (std::size_t i = 0; i < v4.addresses.size(); ++i) {
            auto a = IpAddress::parse(v4.addresses[i]);
            if (!a || a->family != AF_INET) return fail("an IPv4 address is not valid");
            auto prefix = prefixFromMask(v4.subnetMasks[i]);
            if (!prefix) return fail("an IPv4 subnet mask is not valid");
            plan.addresses.push_back({*a, *prefix});
        }
        for (const auto& r : v4.includedRoutes) {
            auto d = IpAddress::parse(r.destinationAddress);
            if (!d || d->family != AF_INET) return fail("an IPv4 route destination is not valid");
            auto prefix = prefixFromMask(r.destinationSubnetMask);
            if (!prefix) return fail("an IPv4 route subnet mask is not valid");
            addRoute(plan.routes, AF_INET, *d, *prefix, deviceIndex);
        }
    }
    if (s.ipv6Settings) {
        const auto& v6 = *s.ipv6Settings;
        if (v6.addresses.size() != v6.networkPrefixLengths.size())
            return fail("every IPv6 address needs one network prefix length");
        for (std::size_t i = 0; i < v6.addresses.size(); ++i) {
            auto a = IpAddress::parse(v6.addresses[i]);
            if (!a || a->family != AF_INET6) return fail("an IPv6 address is not valid");
            int prefix = v6.networkPrefixLengths[i];
            if (prefix < 0 || prefix > 128) return fail("an IPv6 network prefix length is not valid");
            plan.addresses.push_back({*a, prefix});
        }
        for (const auto& r : v6.includedRoutes) {
            auto d = IpAddress::parse(r.destinationAddress);
            if (!d || d->family != AF_INET6) return fail("an IPv6 route destination is not valid");
            if (r.destinationNetworkPrefixLength < 0 || r.destinationNetworkPrefixLength > 128)
                return fail("an IPv6 route prefix length is not valid");
            addRoute(plan.routes, AF_INET6, *d, r.destinationNetworkPrefixLength, deviceIndex);
        }
    }
    if (s.mtu) {
        if (*s.mtu < 68) return fail("the MTU is too small");
        plan.mtu = *s.mtu;
    }
    if (s.dnsSettings) {
        for (const auto& server : s.dnsSettings->servers)
            if (!IpAddress::parse(server)) return fail("a DNS server address is not valid");
        plan.dns = s.dnsSettings;
    }
    // A remote address that does not parse, such as a host name, is no error: plan.remote stays
    // unset and apply adds no host route.
    if (auto remote = IpAddress::parse(s.tunnelRemoteAddress);
        remote && !remote->isLoopback() && !remote->isUnspecified())
        plan.remote = *remote;
    return plan;
}

TunnelNetwork::TunnelNetwork(Rtnl& rtnl, Dns& dns, int deviceIndex, std::string deviceName)
    : rtnl_(rtnl), dns_(dns), index_(deviceIndex), name_(std::move(deviceName)) {}

std::optional<std::string> TunnelNetwork::apply(const netext::TunnelNetworkSettings& settings) {
    std::string why;
    // Planned before clear(), so invalid settings leave the current ones in force.
    auto plan = planSettings(settings, index_, &why);
    if (!plan) return why;
    // The old routes must go before routeTo is asked below, or the lookup could return our own
    // earlier route instead of the physical one.
    clear();
    auto failed = [&](const std::string& what, int rc) -> std::optional<std::string> {
        // clear() takes back the steps that had succeeded; rc is a negative errno value, hence -rc
        // below.
        clear();
        return what + ": " + std::strerror(-rc);
    };

    // The remote end keeps its current way out, looked up before our routes exist.
    std::optional<Route> hostRoute;
    if (plan->remote) {
        // A way out through the tunnel itself is not pinned, as it would send the tunnel's own
        // packets back into it. The pinned route has prefix 32 or 128 and so wins over the /1
        // halves and any other wider route.
        if (auto current = rtnl_.routeTo(*plan->remote); current && current->type == RTN_UNICAST &&
                                                         current->interfaceIndex > 0 &&
                                                         current->interfaceIndex != index_) {
            Route r;
            r.family = plan->remote->family;
            r.destination = *plan->remote;
            r.prefix = plan->remote->family == AF_INET ? 32 : 128;
            r.interfaceIndex = current->interfaceIndex;
            r.gateway = current->gateway;
            hostRoute = r;
        }
    }

    if (int rc = rtnl_.setLink(index_, plan->mtu, true); rc < 0)
        return failed("the tunnel interface could not be set up", rc);
    for (const auto& a : plan->addresses) {
        int rc = rtnl_.addAddress(index_, a.address, a.prefix);
        // An address already there was not added by this call, so it stays out of addresses_ and
        // clear() will not delete it.
        if (rc == -EEXIST) continue;
        if (rc < 0) return failed("an address could not be added to the tunnel interface", rc);
        addresses_.push_back(a);
    }
    // Goes in before the tunnel's routes, so there is no moment when traffic to the remote end is
    // drawn into the tunnel.
    if (hostRoute) {
        int rc = rtnl_.addRoute(*hostRoute);
        if (rc == 0) {
            hostRoute_ = hostRoute;
        } else if (rc != -EEXIST) {
            return failed("the route to the tunnel's remote address could not be added", rc);
        }
    }
    for (const auto& r : plan->routes) {
        int rc = rtnl_.addRoute(r);
        if (rc == -EEXIST) continue;  // for instance the prefix route of one of our addresses
        if (rc < 0) return failed("a route could not be added to the tunnel interface", rc);
        routes_.push_back(r);
    }
    if (plan->dns) {
        // DNS trouble is only logged; apply still returns nullopt, which means success.
        if (auto warning = dns_.apply(index_, name_, *plan->dns)) {
            log::warning("settings", "DNS servers of " + name_ + " not configured: " + *warning);
        } else {
            dnsApplied_ = true;
        }
    }
    return std::nullopt;
}

// Can be called repeatedly, since each record is emptied once undone. The host route is removed
// after the tunnel's routes, so the remote end is not routed into the tunnel in between. Results
// of the deletions are ignored.
void TunnelNetwork::clear() {
    if (dnsApplied_) {
        dns_.revert(index_, name_);
        dnsApplied_ = false;
    }
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) rtnl_.deleteRoute(*it);
    routes_.clear();
    if (hostRoute_) {
        rtnl_.deleteRoute(*hostRoute_);
        hostRoute_.reset();
    }
    for (const auto& a : addresses_) rtnl_.deleteAddress(index_, a.address, a.prefix);
    addresses_.clear();
}

// Routes on the tunnel interface vanish with it, but the host route lies on another interface and
// would outlive a crash, so it is the one reported.
std::vector<Route> TunnelNetwork::outsideRoutes() const {
    if (hostRoute_) return {*hostRoute_};
    return {};
}

}  // namespace tulvo::netd
