/*
 * Dumps the links and default routes over rtnetlink and condenses them into a path of usable
 * interfaces and gateways, best route first. A single read and the monitor share these steps. The
 * monitor adds a second, non-blocking socket that is subscribed to changes. A notification merely
 * triggers a new dump, and the handler hears of the result if it differs from the last one. After
 * start, the sockets and the timer are used on one strand, while cancel() works from outside
 * through an atomic flag and the handler's mutex.
 */
#include "platform/pathmonitor/PathMonitor.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <tuple>

namespace tulvo::platform {

namespace {

// Reads errno, so it must directly follow the failed call. Where cleanup comes in between, the
// callers save errno first and throw by themselves.
[[noreturn]] void throwErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

struct Link {
    unsigned index = 0;
    std::string name;
    unsigned short arphrd = 0;
    unsigned flags = 0;
    std::string kind;  // rtnetlink link kind ("veth", "wireguard", "tun", ...), empty when none
};

// The gateway fills 4 bytes for IPv4 and 16 for IPv6, in network order. The family is that of the
// gateway, is set together with hasGateway, and can differ from the route's own family.
struct NextHop {
    unsigned oif = 0;
    int family = 0;
    unsigned char gateway[16] = {};
    bool hasGateway = false;
};

// The metric stays 0 when the kernel sends no priority, which ranks the route first.
struct DefaultRoute {
    int family = 0;
    unsigned metric = 0;
    std::vector<NextHop> hops;
};

// Links are keyed by interface index because next hops name their interface that way.
struct Snapshot {
    std::map<unsigned, Link> links;
    std::vector<DefaultRoute> routes;
};

// A blocking rtnetlink socket for dumps.
class DumpSocket {
  public:
    DumpSocket() {
        nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (!nl_) throwErrno("netlink socket");
        // The kernel picks the port id, so several of these sockets can exist in one process. The
        // id is read back below to match replies.
        if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
            int e = errno;
            mnl_socket_close(nl_);
            throw std::system_error(e, std::generic_category(), "netlink bind");
        }
        portid_ = mnl_socket_get_portid(nl_);
    }
    ~DumpSocket() { mnl_socket_close(nl_); }
    DumpSocket(const DumpSocket&) = delete;
    DumpSocket& operator=(const DumpSocket&) = delete;

    // Dumps the given request type; calls `cb` for every message. Returns false when the dump
    // was interrupted by a change (the caller dumps again).
    bool dump(uint16_t type, mnl_cb_t cb, void* data) {
        char buf[MNL_SOCKET_BUFFER_SIZE];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = type;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // mnl_cb_run compares this number and the port id with each reply, so an answer to another
        // request is reported as an error and not taken as data.
        nlh->nlmsg_seq = ++seq_;
        // The header has to suit the request: ifinfomsg for links, rtmsg for anything else.
        // Another type of dump may need a branch of its own. AF_UNSPEC brings IPv4 and IPv6 routes
        // in one dump.
        if (type == RTM_GETLINK) {
            auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
            ifm->ifi_family = AF_UNSPEC;
        } else {
            auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
            rtm->rtm_family = AF_UNSPEC;
        }
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) throwErrno("netlink send");
        bool interrupted = false;
        DumpState state{cb, data, &interrupted};
        // A dump comes in several parts. mnl_cb_run returns MNL_CB_STOP at the closing message;
        // until then more is to be received. An interrupted dump is read to its end too, so its
        // remains don't meet the next request.
        while (true) {
            ssize_t n = mnl_socket_recvfrom(nl_, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                throwErrno("netlink receive");
            }
            int rc = mnl_cb_run(buf, static_cast<size_t>(n), seq_, portid_, &DumpSocket::onMessage, &state);
            if (rc == MNL_CB_ERROR) throwErrno("netlink dump");
            if (rc == MNL_CB_STOP) break;
        }
        return !interrupted;
    }

  private:
    struct DumpState {
        mnl_cb_t cb;
        void* data;
        bool* interrupted;
    };
    static int onMessage(const nlmsghdr* nlh, void* data) {
        auto* state = static_cast<DumpState*>(data);
        // The kernel sets this flag when its tables changed while it was dumping, so the parts may
        // not fit together.
        if (nlh->nlmsg_flags & NLM_F_DUMP_INTR) *state->interrupted = true;
        return state->cb(nlh, state->data);
    }

    mnl_socket* nl_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 0;
};

int onLinkInfoAttr(const nlattr* attr, void* data) {
    if (mnl_attr_get_type(attr) == IFLA_INFO_KIND && mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0)
        static_cast<Link*>(data)->kind = mnl_attr_get_str(attr);
    return MNL_CB_OK;
}

int onLinkAttr(const nlattr* attr, void* data) {
    auto* link = static_cast<Link*>(data);
    switch (mnl_attr_get_type(attr)) {
        case IFLA_IFNAME:
            if (mnl_attr_validate(attr, MNL_TYPE_STRING) >= 0) link->name = mnl_attr_get_str(attr);
            break;
        case IFLA_LINKINFO:
            if (mnl_attr_validate(attr, MNL_TYPE_NESTED) >= 0)
                mnl_attr_parse_nested(attr, onLinkInfoAttr, link);
            break;
    }
    return MNL_CB_OK;
}

int onLink(const nlmsghdr* nlh, void* data) {
    // The length is checked before the payload is read as an ifinfomsg.
    if (nlh->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(nlh) < sizeof(ifinfomsg))
        return MNL_CB_OK;
    auto* ifm = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    Link link;
    link.index = static_cast<unsigned>(ifm->ifi_index);
    link.arphrd = ifm->ifi_type;
    link.flags = ifm->ifi_flags;
    mnl_attr_parse(nlh, sizeof(ifinfomsg), onLinkAttr, &link);
    // A link without a name is left out, and buildPath then skips the hops that lead through it.
    if (!link.name.empty()) static_cast<Snapshot*>(data)->links[link.index] = std::move(link);
    return MNL_CB_OK;
}

// The length must match the family exactly. On a mismatch the hop is left as it was, without a
// gateway, but it still counts as a way out through its interface.
bool copyGateway(const nlattr* attr, int family, NextHop& hop) {
    size_t len = mnl_attr_get_payload_len(attr);
    size_t want = family == AF_INET ? 4 : 16;
    if (len != want) return false;
    std::memcpy(hop.gateway, mnl_attr_get_payload(attr), want);
    hop.family = family;
    hop.hasGateway = true;
    return true;
}

// RTA_VIA carries its own family, for instance an IPv4 route through an IPv6 router. The attribute
// then needs 2 bytes for the family and 16 for the address, so anything below 18 is refused.
bool copyVia(const nlattr* attr, NextHop& hop) {
    size_t len = mnl_attr_get_payload_len(attr);
    if (len < sizeof(rtvia)) return false;
    auto* via = static_cast<const rtvia*>(mnl_attr_get_payload(attr));
    size_t want = via->rtvia_family == AF_INET ? 4 : via->rtvia_family == AF_INET6 ? 16 : 0;
    if (want == 0 || len < sizeof(rtvia) + want) return false;
    std::memcpy(hop.gateway, via->rtvia_addr, want);
    hop.family = via->rtvia_family;
    hop.hasGateway = true;
    return true;
}

// Attributes of the route itself collect in single, those of a route with several next hops in
// multipath. The table starts as the header's value.
struct RouteParse {
    int family = 0;
    unsigned table = 0;
    unsigned metric = 0;
    NextHop single;
    std::vector<NextHop> multipath;
};

int onRouteAttr(const nlattr* attr, void* data) {
    auto* r = static_cast<RouteParse*>(data);
    switch (mnl_attr_get_type(attr)) {
        case RTA_TABLE:
            // The header has just 8 bits for the table, so a number above 255 is found only here.
            if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r->table = mnl_attr_get_u32(attr);
            break;
        case RTA_PRIORITY:
            if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r->metric = mnl_attr_get_u32(attr);
            break;
        case RTA_OIF:
            if (mnl_attr_validate(attr, MNL_TYPE_U32) >= 0) r->single.oif = mnl_attr_get_u32(attr);
            break;
        case RTA_GATEWAY:
            copyGateway(attr, r->family, r->single);
            break;
        case RTA_VIA:
            copyVia(attr, r->single);
            break;
        case RTA_MULTIPATH: {
            const char* p = static_cast<const char*>(mnl_attr_get_payload(attr));
            size_t left = mnl_attr_get_payload_len(attr);
            while (left >= sizeof(rtnexthop)) {
                auto* nh = reinterpret_cast<const rtnexthop*>(p);
                // A length below the header's size could keep the walk from moving on, and one
                // above left would lead past the attribute, so either ends it.
                if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
                if (!(nh->rtnh_flags & RTNH_F_DEAD)) {
                    NextHop hop;
                    hop.oif = static_cast<unsigned>(nh->rtnh_ifindex);
                    const char* a = p + RTNH_LENGTH(0);
                    // The next hop's attributes follow its 8-byte header. With rtnh_len 16 that
                    // leaves 8 bytes: one gateway attribute with a 4-byte header and an IPv4
                    // address.
                    size_t alen = nh->rtnh_len - RTNH_LENGTH(0);
                    while (alen >= sizeof(nlattr)) {
                        auto* na = reinterpret_cast<const nlattr*>(a);
                        if (na->nla_len < sizeof(nlattr) || na->nla_len > alen) break;
                        if (mnl_attr_get_type(na) == RTA_GATEWAY) copyGateway(na, r->family, hop);
                        if (mnl_attr_get_type(na) == RTA_VIA) copyVia(na, hop);
                        size_t step = MNL_ALIGN(na->nla_len);
                        // The last attribute's padding may lie beyond the end: length 7 is aligned
                        // to 8 while alen is 7. Subtracting would wrap the unsigned count to a
                        // huge value.
                        if (step > alen) break;
                        a += step;
                        alen -= step;
                    }
                    r->multipath.push_back(hop);
                }
                size_t step = RTNH_ALIGN(nh->rtnh_len);
                if (step > left) break;
                p += step;
                left -= step;
            }
            break;
        }
    }
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* nlh, void* data) {
    if (nlh->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(nlh) < sizeof(rtmsg)) return MNL_CB_OK;
    auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(nlh));
    // Prefix length 0 marks a default route. Blackhole and unreachable routes are not unicast, and
    // cloned ones are cache entries.
    if (rtm->rtm_dst_len != 0 || rtm->rtm_type != RTN_UNICAST || (rtm->rtm_flags & RTM_F_CLONED))
        return MNL_CB_OK;
    if (rtm->rtm_family != AF_INET && rtm->rtm_family != AF_INET6) return MNL_CB_OK;
    RouteParse r;
    r.family = rtm->rtm_family;
    r.table = rtm->rtm_table;
    mnl_attr_parse(nlh, sizeof(rtmsg), onRouteAttr, &r);
    // Checked after the attributes, since RTA_TABLE may have replaced the header's value. Tables
    // used for policy routing are left out here.
    if (r.table != RT_TABLE_MAIN && r.table != RT_TABLE_DEFAULT) return MNL_CB_OK;
    DefaultRoute route;
    route.family = r.family;
    route.metric = r.metric;
    if (!r.multipath.empty()) {
        // Dead next hops were dropped in parsing. If none is left and there is no single interface
        // either, the route is not recorded.
        route.hops = std::move(r.multipath);
    } else if (r.single.oif != 0 && !(rtm->rtm_flags & RTNH_F_DEAD)) {
        route.hops.push_back(r.single);
    }
    if (!route.hops.empty()) static_cast<Snapshot*>(data)->routes.push_back(std::move(route));
    return MNL_CB_OK;
}

Snapshot dumpSnapshot(DumpSocket& socket) {
    // Tries at most five times. The fifth result is returned even if it was interrupted, so
    // constant changes can't hold the caller here.
    for (int attempt = 0;; ++attempt) {
        // Fresh for each attempt, so nothing from an interrupted dump is carried over.
        Snapshot s;
        bool complete = socket.dump(RTM_GETLINK, onLink, &s);
        complete = socket.dump(RTM_GETROUTE, onRoute, &s) && complete;
        if (complete || attempt >= 4) return s;
    }
}

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The whole line must match. If the uevent entry can't be opened, no line is read and the answer
// is false.
bool isWwan(const std::string& ueventPath) {
    std::ifstream in(ueventPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line == "DEVTYPE=wwan") return true;
    }
    return false;
}

InterfaceType classify(const Link& link, const PathMonitorOptions& options) {
    return classifyInterface(link.name, link.arphrd, link.flags, options.sysfsNetRoot);
}

// TUN and WireGuard devices have no link-layer header and report ARPHRD_NONE; the kind is a second
// way to recognise WireGuard. Virtual devices of Ethernet type, such as veth, don't match.
bool isTunnel(const Link& link) {
    switch (link.arphrd) {
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
        case ARPHRD_IP6GRE:
            return true;
    }
    return link.kind == "wireguard";
}

// Fails for families other than IPv4 and IPv6. The empty text makes buildPath leave the gateway
// out.
std::string addressText(int family, const unsigned char* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, text, sizeof text)) return {};
    return text;
}

NetworkPath buildPath(const Snapshot& s, const PathMonitorOptions& options) {
    // The hop points into the snapshot, so candidates must not outlive it.
    struct Candidate {
        unsigned metric;
        int familyRank;
        unsigned index;
        const NextHop* hop;
    };
    // Finding a type means reading sysfs, so it is done once per link even if several routes use
    // it. Each candidate's link has an entry here, which at() relies on below.
    std::map<unsigned, InterfaceType> types;
    std::vector<Candidate> candidates;
    for (const auto& route : s.routes) {
        for (const auto& hop : route.hops) {
            auto it = s.links.find(hop.oif);
            // Links and routes come from separate dumps, so a hop may name an interface that is
            // not in the map.
            if (it == s.links.end()) continue;
            const Link& link = it->second;
            // An interface that is up but has its cable pulled lacks IFF_RUNNING and is passed
            // over.
            if (!(link.flags & IFF_UP) || !(link.flags & IFF_RUNNING)) continue;
            auto type = types.find(link.index);
            if (type == types.end()) type = types.emplace(link.index, classify(link, options)).first;
            if (type->second == InterfaceType::loopback) continue;
            // Modems that carry raw IP can report ARPHRD_NONE just like a TUN device, so cellular
            // links are exempt from the tunnel check.
            if (type->second != InterfaceType::cellular && isTunnel(link)) continue;
            candidates.push_back({route.metric, route.family == AF_INET ? 0 : 1, link.index, &hop});
        }
    }
    // The order is metric, IPv4 before IPv6, then index. With eth0 at 100 for both families and
    // wlan0 at 600 for IPv4, it is eth0 IPv4, eth0 IPv6, wlan0. A fixed order matters because
    // refresh() compares whole paths, and a mere reshuffle would look like a change.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.metric, a.familyRank, a.index) < std::tie(b.metric, b.familyRank, b.index);
    });
    NetworkPath path;
    path.status = candidates.empty() ? PathStatus::unsatisfied : PathStatus::satisfied;
    for (const auto& c : candidates) {
        const Link& link = s.links.at(c.index);
        // In that example eth0 appears twice among the candidates but is listed once, while the
        // gateways of both its routes are kept.
        bool listed = std::any_of(path.availableInterfaces.begin(), path.availableInterfaces.end(),
                                  [&](const NetworkInterface& i) { return i.index == c.index; });
        if (!listed) path.availableInterfaces.push_back({link.name, link.index, types.at(c.index)});
        // A route straight onto a device has no gateway. It still makes the path satisfied.
        if (c.hop->hasGateway) {
            Gateway g{c.hop->family, addressText(c.hop->family, c.hop->gateway), link.name};
            // The comparison includes the interface name, so the same router address on two
            // interfaces gives two entries.
            if (!g.address.empty() &&
                std::find(path.gateways.begin(), path.gateways.end(), g) == path.gateways.end())
                path.gateways.push_back(std::move(g));
        }
    }
    return path;
}

}  // namespace

InterfaceType classifyInterface(const std::string& name, unsigned arphrd, unsigned flags,
                                const std::string& sysfsNetRoot) {
    std::string folder = sysfsNetRoot + "/" + name;
    // The sysfs checks come before the link-layer type because Wi-Fi devices also report
    // ARPHRD_ETHER and would otherwise pass as wired.
    if (pathExists(folder + "/wireless") || pathExists(folder + "/phy80211")) return InterfaceType::wifi;
    if (isWwan(folder + "/uevent")) return InterfaceType::cellular;
    if (arphrd == ARPHRD_LOOPBACK || (flags & IFF_LOOPBACK)) return InterfaceType::loopback;
    if (arphrd == ARPHRD_ETHER) return InterfaceType::wiredEthernet;
    return InterfaceType::other;
}

std::string_view toString(PathStatus status) noexcept {
    return status == PathStatus::satisfied ? "satisfied" : "unsatisfied";
}

std::string_view toString(InterfaceType type) noexcept {
    switch (type) {
        case InterfaceType::wifi:
            return "wifi";
        case InterfaceType::cellular:
            return "cellular";
        case InterfaceType::wiredEthernet:
            return "wiredEthernet";
        case InterfaceType::loopback:
            return "loopback";
        case InterfaceType::other:
            return "other";
    }
    // Reached only by a value outside the enumerators.
    return "other";
}

std::string Gateway::text() const {
    bool linkLocal = false;
    if (family == AF_INET6) {
        in6_addr a{};
        // An address that does not parse counts as not link-local and is returned without a
        // suffix.
        linkLocal = ::inet_pton(AF_INET6, address.c_str(), &a) == 1 && IN6_IS_ADDR_LINKLOCAL(&a);
    }
    return linkLocal && !interfaceName.empty() ? address + "%" + interfaceName : address;
}

NetworkPath currentNetworkPath(const PathMonitorOptions& options) {
    DumpSocket socket;
    return buildPath(dumpSnapshot(socket), options);
}

// Pending handlers hold a shared pointer to this, so it can outlive the PathMonitor until the last
// of them has run.
struct PathMonitor::State : std::enable_shared_from_this<PathMonitor::State> {
    State(const asio::any_io_executor& executor, PathMonitorOptions opts, UpdateHandler h)
        : strand(asio::make_strand(executor)),
          events(strand),
          retry(strand),
          options(std::move(opts)),
          handler(std::move(h)) {}

    // Declared before events and retry, which are built from it. Their handlers thereby run one
    // after another.
    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor events;
    asio::steady_timer retry;
    // Made by openSockets() and dropped by close(). Since close() runs on the strand as refresh()
    // does, it can't vanish in the middle of a dump.
    std::unique_ptr<DumpSocket> dumps;
    PathMonitorOptions options;
    UpdateHandler handler;

    std::atomic<bool> cancelled{false};
    // Recursive because the handler may call cancel(), which locks it again on the same thread.
    std::recursive_mutex handlerMutex;  // held while the handler runs
    // Guards last, which currentPath() may read from a thread outside the strand.
    mutable std::mutex pathMutex;
    std::optional<NetworkPath> last;

    void openSockets() {
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (fd < 0) throwErrno("netlink socket");
        // Asks for 1 MiB. The result is not checked: with a smaller buffer notifications are lost
        // sooner, and drainEvents() copes with that.
        int size = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups =
            RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
        // Until assign() below, nothing owns the descriptor, so a failed bind closes it by hand,
        // after saving errno.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
            int e = errno;
            ::close(fd);
            throw std::system_error(e, std::generic_category(), "netlink bind");
        }
        events.assign(fd);
        dumps = std::make_unique<DumpSocket>();
    }

    void waitForEvents() {
        // One wait reports once, so the handler ends by waiting again. An error or a cancel breaks
        // the chain.
        events.async_wait(asio::posix::stream_descriptor::wait_read,
                          [self = shared_from_this()](const std::error_code& ec) {
                              if (ec || self->cancelled) return;
                              // Draining comes before the dump. A change that arrives during the
                              // dump stays queued and starts another round; drained afterwards, it
                              // could be lost.
                              self->drainEvents();
                              self->refresh();
                              self->waitForEvents();
                          });
    }

    // Reads every pending notification; what they say does not matter, the refresh reads
    // the whole state again (the kernel drops routes silently when addresses or links go).
    void drainEvents() {
        char buf[8192];
        while (true) {
            ssize_t n = ::recv(events.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            break;  // EAGAIN: drained; ENOBUFS: notifications lost, the refresh covers them
        }
    }

    void refresh() {
        if (cancelled) return;
        NetworkPath path;
        try {
            path = buildPath(dumpSnapshot(*dumps), options);
        } catch (const std::exception&) {
            // The last path stays in place, and the dump is tried again in a second even if no
            // notification comes.
            scheduleRetry();
            return;
        }
        {
            std::lock_guard lock(pathMutex);
            if (last && *last == path) return;
            // Stored before the handler runs, so currentPath() called from inside it gives the new
            // path. The lock ends with this block, since that call takes it too.
            last = path;
        }
        std::lock_guard lock(handlerMutex);
        // The flag is looked at again under handlerMutex. cancel() sets it first and then takes
        // the mutex, so either this call sees the flag or cancel() waits for the handler to
        // finish.
        if (!cancelled && handler) handler(path);
    }

    void scheduleRetry() {
        // Setting a new expiry cancels a wait still pending. Its handler gets an error and does
        // nothing, so retries don't pile up.
        retry.expires_after(std::chrono::seconds(1));
        retry.async_wait([self = shared_from_this()](const std::error_code& ec) {
            if (!ec && !self->cancelled) self->refresh();
        });
    }

    void close() {
        std::error_code ignored;
        retry.cancel();
        // Closing ends the pending wait with an error, and with it goes the handler's hold on the
        // state.
        events.close(ignored);
        dumps.reset();
    }
};

PathMonitor::PathMonitor(PathMonitorOptions options) : options_(std::move(options)) {}

PathMonitor::~PathMonitor() {
    cancel();
}

void PathMonitor::start(const asio::any_io_executor& executor, UpdateHandler handler) {
    // cancel() leaves state_ set, so a cancelled monitor can't be started again.
    if (state_) throw std::logic_error("path monitor already started");
    auto state = std::make_shared<State>(executor, options_, std::move(handler));
    // Runs on the caller's thread, so its errors reach the caller. state_ is set only afterwards,
    // which lets a failed start be repeated.
    state->openSockets();
    state_ = state;
    // The socket is already subscribed at this point. Changes during the first refresh wait in its
    // queue and are met by the first wait.
    asio::post(state->strand, [state] {
        if (state->cancelled) return;
        state->refresh();
        state->waitForEvents();
    });
}

void PathMonitor::cancel() {
    auto state = state_;
    // The exchange lets one caller through; later calls find the flag set and return.
    if (!state || state->cancelled.exchange(true)) return;
    { std::lock_guard wait(state->handlerMutex); }
    // The sockets and the timer belong to the strand, so they are closed there and not on this
    // thread. The captured pointer keeps the state until then.
    asio::post(state->strand, [state] { state->close(); });
}

std::optional<NetworkPath> PathMonitor::currentPath() const {
    if (!state_) return std::nullopt;
    std::lock_guard lock(state_->pathMutex);
    // Empty until the first path is stored. After cancel() the last path can still be read.
    return state_->last;
}

}  // namespace tulvo::platform
