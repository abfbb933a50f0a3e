/*
 * Finds the physical network the host is using and reports when that may have changed.
 * currentNetwork() takes a fresh snapshot over route netlink, picks the best default route whose
 * link is not a tunnel and, for Wi-Fi, asks nl80211 for the network name over a short-lived
 * generic netlink socket. NetworkWatch is independent of that: it listens to the kernel's change
 * groups and calls back without saying what changed, so its user has to take a new snapshot and
 * compare.
 */
#include "NetworkMonitor.hpp"

#include "Netlink.hpp"
#include "platform/pathmonitor/PathMonitor.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/if_arp.h>
#include <linux/nl80211.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>

namespace tulvo::netd {

const char* interfaceTypeName(InterfaceType type) {
    switch (type) {
        case InterfaceType::none:
            return "none";
        case InterfaceType::other:
            return "other";
        case InterfaceType::ethernet:
            return "ethernet";
        case InterfaceType::wifi:
            return "wifi";
        case InterfaceType::cellular:
            return "cellular";
    }
    // Reached only for a value outside the enumeration.
    return "none";
}

namespace {

// The path monitor's classification, with loopback (never chosen here) as other.
InterfaceType typeOf(const LinkInfo& link) {
    switch (platform::classifyInterface(link.name, link.type, link.flags)) {
        case platform::InterfaceType::wifi:
            return InterfaceType::wifi;
        case platform::InterfaceType::cellular:
            return InterfaceType::cellular;
        case platform::InterfaceType::wiredEthernet:
            return InterfaceType::ethernet;
        case platform::InterfaceType::loopback:
        case platform::InterfaceType::other:
            break;
    }
    return InterfaceType::other;
}

}  // namespace

// The first route in preference order with a usable link decides. With an IPv4 default of metric
// 600 and an IPv6 one of metric 100, IPv4 wins, because the metric counts only within a family. If
// no route qualifies, or the netlink socket cannot be opened, the result has type none, which
// evaluateRules() answers with no action.
NetworkInfo currentNetwork() {
    NetworkInfo info;
    try {
        Rtnl rtnl;
        auto links = rtnl.links();
        auto routes = rtnl.defaultRoutes();
        // IPv4 first, then the lowest metric.
        std::stable_sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) {
            if (a.family != b.family) return a.family == AF_INET;
            return a.priority < b.priority;
        });
        for (const auto& r : routes) {
            auto link = std::find_if(links.begin(), links.end(),
                                     [&](const LinkInfo& l) { return l.index == r.interfaceIndex; });
            // The links were read before the routes, so a route may name an interface that is not
            // in the list.
            if (link == links.end()) continue;
            if ((link->flags & IFF_UP) == 0 || (link->flags & IFF_LOOPBACK) != 0) continue;
            // Tunnels (ours included) have no link-layer header; they are never the physical path.
            if (link->type == ARPHRD_NONE || link->type == ARPHRD_TUNNEL || link->type == ARPHRD_TUNNEL6 ||
                link->name.rfind("utun", 0) == 0)
                continue;
            info.interfaceName = link->name;
            info.type = typeOf(*link);
            if (info.type == InterfaceType::wifi) info.ssid = wifiSSID(link->index);
            return info;
        }
    } catch (const std::system_error&) {
    }
    return info;
}

namespace {

// A generic netlink socket for the length of one query. If opening or binding fails, socket stays
// null and request() must not be called.
struct GenlSocket {
    mnl_socket* socket = nullptr;
    unsigned port = 0;
    unsigned seq = static_cast<unsigned>(time(nullptr));
    GenlSocket() {
        socket = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
        if (socket && mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) == 0) {
            port = mnl_socket_get_portid(socket);
        } else if (socket) {
            mnl_socket_close(socket);
            socket = nullptr;
        }
    }
    ~GenlSocket() {
        if (socket) mnl_socket_close(socket);
    }
    template <typename F>
    bool request(nlmsghdr* nlh, F onMessage) {
        // Returns true once the kernel acknowledges the request and false on an error. The
        // callback always lets parsing continue, so only the acknowledgement or the end of a dump
        // stops the loop; each request therefore needs NLM_F_ACK or NLM_F_DUMP. Results leave
        // through what onMessage captures by reference.
        nlh->nlmsg_seq = ++seq;
        if (mnl_socket_sendto(socket, nlh, nlh->nlmsg_len) < 0) return false;
        char buf[MNL_SOCKET_BUFFER_SIZE];
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(socket, buf, sizeof buf);
            if (n < 0) return false;
            int rc = mnl_cb_run(
                buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, port,
                [](const nlmsghdr* m, void* data) -> int {
                    (*static_cast<F*>(data))(m);
                    return MNL_CB_OK;
                },
                &onMessage);
            if (rc <= MNL_CB_STOP) return rc == MNL_CB_STOP;
        }
    }
};

}  // namespace

// Takes two exchanges, because generic netlink families get their numbers at run time: the
// controller first translates the name nl80211 into a number, and the second request is sent to
// that number. An empty result covers every other outcome: no socket, no nl80211 in the kernel, or
// an interface that reports no network name.
std::string wifiSSID(int interfaceIndex) {
    GenlSocket genl;
    if (!genl.socket) return {};
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // The family number of nl80211.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, NL80211_GENL_NAME);
    std::uint16_t family = 0;
    genl.request(nlh, [&](const nlmsghdr* m) {
        mnl_attr_parse(
            m, sizeof(genlmsghdr),
            [](const nlattr* a, void* data) -> int {
                if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID)
                    *static_cast<std::uint16_t*>(data) = mnl_attr_get_u16(a);
                return MNL_CB_OK;
            },
            &family);
    });
    // No reply set the number, so nl80211 is not available, as on a host without wireless support.
    if (family == 0) return {};
    // The first exchange is finished, so its buffer can be reused; putting a new header restarts
    // the message at its beginning.
    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = family;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = NL80211_CMD_GET_INTERFACE;
    g->version = 0;
    mnl_attr_put_u32(nlh, NL80211_ATTR_IFINDEX, static_cast<std::uint32_t>(interfaceIndex));
    std::string ssid;
    genl.request(nlh, [&](const nlmsghdr* m) {
        mnl_attr_parse(
            m, sizeof(genlmsghdr),
            [](const nlattr* a, void* data) -> int {
                if (mnl_attr_get_type(a) == NL80211_ATTR_SSID) {
                    // An SSID has at most 32 bytes and no terminator, and it may contain any byte
                    // value, so it is copied by length and not as a C string.
                    auto len = std::min<std::size_t>(mnl_attr_get_payload_len(a), 32);
                    static_cast<std::string*>(data)->assign(static_cast<const char*>(mnl_attr_get_payload(a)),
                                                            len);
                }
                return MNL_CB_OK;
            },
            &ssid);
    });
    return ssid;
}

NetworkWatch::NetworkWatch(asio::any_io_executor executor, std::function<void()> onChange)
    : socket_(executor), onChange_(std::move(onChange)) {
    // Non-blocking, because the handler in wait() reads until nothing is left.
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "netlink socket");
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups =
        RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // socket_ does not own the descriptor yet, so it is closed here, after errno has been
        // saved.
        int e = errno;
        close(fd);
        throw std::system_error(e, std::generic_category(), "netlink bind");
    }
    socket_.assign(fd);
}

// Separate from the constructor because wait() calls shared_from_this(), which works only once a
// shared_ptr owns the object.
void NetworkWatch::start() {
    wait();
}

// Closing cancels the pending wait. Its handler then runs with an error, does not wait again and
// drops its reference to this object.
void NetworkWatch::stop() {
    asio::error_code ignored;
    socket_.close(ignored);
}

// The handler holds a shared_ptr, so the watch stays alive while a wait is pending, even if its
// user has let go of it. Message contents are discarded: the loop empties the socket, and a burst
// of five queued messages leads to one onChange_ call.
void NetworkWatch::wait() {
    socket_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const asio::error_code& ec) {
                           if (ec) return;
                           char buf[16384];
                           bool any = false;
                           for (;;) {
                               ssize_t n = recv(self->socket_.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
                               if (n > 0) {
                                   any = true;
                                   continue;
                               }
                               // ENOBUFS: we missed messages; still a change.
                               if (n < 0 && errno == ENOBUFS) {
                                   any = true;
                                   continue;
                               }
                               break;
                           }
                           if (any && self->onChange_) self->onChange_();
                           // Messages that arrived during the callback are still queued and
                           // complete this wait at once. If the callback stopped the watch, the
                           // wait fails on the closed descriptor and the chain ends.
                           self->wait();
                       });
}

}  // namespace tulvo::netd
