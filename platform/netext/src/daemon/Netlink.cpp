/*
 * Builds route netlink requests in stack buffers, sends them over one socket and turns the
 * kernel's replies into plain structs. Changes to links, addresses and routes go through
 * transact(), which waits for an acknowledgement, while the list queries go through dump(), which
 * hands over messages until the kernel marks the end. The requests share the socket and its
 * running sequence number, and each call reads its own reply to the end before it returns. One
 * Rtnl therefore serves one call at a time and blocks its caller until the kernel has answered.
 */
#include "Netlink.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <system_error>
#include <type_traits>
#include <utility>

namespace tulvo::netd {

std::optional<IpAddress> IpAddress::parse(const std::string& text) {
    IpAddress a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET;
        return a;
    }
    if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) {
        a.family = AF_INET6;
        return a;
    }
    return std::nullopt;
}

// Every family other than AF_INET counts as 16 bytes, a default-constructed address included.
std::size_t IpAddress::length() const {
    return family == AF_INET ? 4 : 16;
}

// The buffer starts zeroed, so a family that inet_ntop rejects, such as the default 0, gives an
// empty string.
std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, bytes.data(), buf, sizeof buf);
    return buf;
}

bool IpAddress::isLoopback() const {
    if (family == AF_INET) return bytes[0] == 127;
    static const std::uint8_t loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(bytes.data(), loop, 16) == 0;
}

bool IpAddress::isUnspecified() const {
    for (std::size_t i = 0; i < length(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

IpAddress networkOf(const IpAddress& address, int prefix) {
    IpAddress out = address;
    for (std::size_t i = 0; i < out.length(); ++i) {
        int bits = prefix - static_cast<int>(i) * 8;
        if (bits >= 8) continue;
        std::uint8_t mask = bits <= 0 ? std::uint8_t{0} : static_cast<std::uint8_t>(0xff << (8 - bits));
        out.bytes[i] &= mask;
    }
    // Equality compares all 16 bytes, so the unused tail of an IPv4 address must be zero for equal
    // networks to compare equal.
    for (std::size_t i = out.length(); i < 16; ++i) out.bytes[i] = 0;
    return out;
}

namespace {

// The start of a request of `type` in `buf`: its header (NLM_F_REQUEST and `flags`) and the family header
// that follows it, zeroed.
template <class FamilyHeader>
std::pair<nlmsghdr*, FamilyHeader*> request(char* buf, int type, unsigned flags = 0) {
    // Both returned pointers point into the caller's buffer, which must outlive the exchange.
    // Attributes go in after the family header, since libmnl appends them at the current message
    // length.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<std::uint16_t>(type);
    nlh->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    return {nlh, static_cast<FamilyHeader*>(mnl_nlmsg_put_extra_header(nlh, sizeof(FamilyHeader)))};
}

}  // namespace

Rtnl::Rtnl() {
    socket_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket_ == nullptr) throw std::system_error(errno, std::generic_category(), "netlink socket");
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        // Closing the socket may change errno, so it is saved first. The destructor does not run
        // for an object whose constructor throws, hence the explicit close.
        int e = errno;
        mnl_socket_close(socket_);
        throw std::system_error(e, std::generic_category(), "netlink bind");
    }
    portID_ = mnl_socket_get_portid(socket_);
    sequence_ = static_cast<unsigned>(time(nullptr));
}

Rtnl::~Rtnl() {
    if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Without NLM_F_ACK the kernel would stay silent on success and the receive loop would block. The
// acknowledgement is an error message with code 0, which mnl_cb_run reports as MNL_CB_STOP. A
// nonzero code comes back as MNL_CB_ERROR with errno set, so adding a route that exists returns
// -EEXIST.
int Rtnl::transact(void* message) {
    auto* nlh = static_cast<nlmsghdr*>(message);
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++sequence_;
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return -errno;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(socket_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portID_, nullptr, nullptr);
        if (rc == MNL_CB_ERROR) return -errno;
        if (rc == MNL_CB_STOP) return 0;
    }
}

// Replies come in several parts, and mnl_cb_run returns MNL_CB_STOP only at the closing
// NLMSG_DONE. On an error, messages from earlier parts have already reached onMessage, so what it
// collected may be partial. The message passed in is valid only during the call, as the buffer is
// reused for the next part.
template <typename F>
int Rtnl::dump(void* message, F&& onMessage) {
    auto* nlh = static_cast<nlmsghdr*>(message);
    nlh->nlmsg_flags |= NLM_F_DUMP;
    nlh->nlmsg_seq = ++sequence_;
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return -errno;
    char buf[MNL_SOCKET_BUFFER_SIZE * 4];
    // libmnl takes a plain function pointer, so this lambda captures nothing and gets onMessage
    // through the data pointer.
    auto cb = [](const nlmsghdr* m, void* data) -> int {
        (*static_cast<std::remove_reference_t<F>*>(data))(m);
        return MNL_CB_OK;
    };
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(socket_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        int rc = mnl_cb_run(buf, static_cast<std::size_t>(n), nlh->nlmsg_seq, portID_, cb, &onMessage);
        if (rc == MNL_CB_ERROR) return -errno;
        if (rc == MNL_CB_STOP) return 0;
    }
}

// An empty optional leaves that property alone. The request has no NLM_F_CREATE, so it changes an
// existing link and does not make a new one.
int Rtnl::setLink(int index, std::optional<unsigned> mtu, std::optional<bool> up) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, ifm] = request<ifinfomsg>(buf, RTM_NEWLINK);
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = index;
    if (up) {
        // ifi_change is the mask of flags to alter, so the link's other flags keep their values.
        // Taking a link down is this mask with ifi_flags 0.
        ifm->ifi_change = IFF_UP;
        ifm->ifi_flags = *up ? IFF_UP : 0;
    }
    if (mtu) mnl_attr_put_u32(nlh, IFLA_MTU, *mtu);
    return transact(nlh);
}

int Rtnl::deleteLink(int index) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, ifm] = request<ifinfomsg>(buf, RTM_DELLINK);
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = index;
    return transact(nlh);
}

namespace {

nlmsghdr* addressMessage(char* buf, int type, unsigned flags, int index, const IpAddress& address,
                         int prefix) {
    auto [nlh, ifa] = request<ifaddrmsg>(buf, type, flags);
    ifa->ifa_family = static_cast<std::uint8_t>(address.family);
    ifa->ifa_prefixlen = static_cast<std::uint8_t>(prefix);
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    ifa->ifa_index = static_cast<unsigned>(index);
    // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own end; giving both the
    // same value sets an address without a separate peer.
    mnl_attr_put(nlh, IFA_LOCAL, address.length(), address.bytes.data());
    mnl_attr_put(nlh, IFA_ADDRESS, address.length(), address.bytes.data());
    // A tunnel has no neighbours to collide with: no duplicate address detection delay.
    if (address.family == AF_INET6) mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
    return nlh;
}

// Adding and deleting share this builder, so a route is removed with the same table, protocol and
// scope it was added with. route.destination must be of route.family, because the attribute's
// length comes from the address and the header's family from the route.
nlmsghdr* routeMessage(char* buf, int type, unsigned flags, const Route& route) {
    auto [nlh, rtm] = request<rtmsg>(buf, type, flags);
    rtm->rtm_family = static_cast<std::uint8_t>(route.family);
    rtm->rtm_dst_len = static_cast<std::uint8_t>(route.prefix);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_STATIC;
    // A route without a gateway reaches its destinations directly on the interface, which is link
    // scope.
    rtm->rtm_scope = route.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    // An IPv4 default route is expressed by prefix length 0 alone; an IPv6 one also carries the
    // address ::.
    if (route.prefix > 0 || route.family == AF_INET6)
        mnl_attr_put(nlh, RTA_DST, route.destination.length(), route.destination.bytes.data());
    if (route.gateway) mnl_attr_put(nlh, RTA_GATEWAY, route.gateway->length(), route.gateway->bytes.data());
    if (route.interfaceIndex > 0)
        mnl_attr_put_u32(nlh, RTA_OIF, static_cast<std::uint32_t>(route.interfaceIndex));
    if (route.priority > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, route.priority);
    return nlh;
}

struct RouteAttributes {
    const nlattr* table[RTA_MAX + 1] = {};
};

// Attributes may arrive in any order and may be absent, so they are first gathered by type and
// then read. A default route usually has no RTA_DST, which leaves the destination all zero with
// prefix 0.
Route parseRoute(const nlmsghdr* m) {
    const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    RouteAttributes attrs;
    mnl_attr_parse(
        m, sizeof(rtmsg),
        [](const nlattr* a, void* data) -> int {
            int type = mnl_attr_get_type(a);
            // The kernel may know attributes newer than these headers; a type past RTA_MAX must
            // not index the table.
            if (type >= 0 && type <= RTA_MAX) static_cast<RouteAttributes*>(data)->table[type] = a;
            return MNL_CB_OK;
        },
        &attrs);
    Route r;
    r.family = rtm->rtm_family;
    r.prefix = rtm->rtm_dst_len;
    r.destination.family = rtm->rtm_family;
    std::size_t len = rtm->rtm_family == AF_INET ? 4 : 16;
    // The payload must be exactly as long as the family's address, or the copy could read past the
    // attribute.
    if (attrs.table[RTA_DST] && mnl_attr_get_payload_len(attrs.table[RTA_DST]) == len)
        std::memcpy(r.destination.bytes.data(), mnl_attr_get_payload(attrs.table[RTA_DST]), len);
    if (attrs.table[RTA_GATEWAY] && mnl_attr_get_payload_len(attrs.table[RTA_GATEWAY]) == len) {
        IpAddress g;
        g.family = rtm->rtm_family;
        std::memcpy(g.bytes.data(), mnl_attr_get_payload(attrs.table[RTA_GATEWAY]), len);
        r.gateway = g;
    }
    r.type = rtm->rtm_type;
    if (attrs.table[RTA_OIF]) r.interfaceIndex = static_cast<int>(mnl_attr_get_u32(attrs.table[RTA_OIF]));
    if (attrs.table[RTA_PRIORITY]) r.priority = mnl_attr_get_u32(attrs.table[RTA_PRIORITY]);
    return r;
}

}  // namespace

int Rtnl::addAddress(int index, const IpAddress& address, int prefix) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    // NLM_F_EXCL makes an address that is already present fail with -EEXIST instead of being
    // replaced.
    return transact(addressMessage(buf, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, index, address, prefix));
}

int Rtnl::deleteAddress(int index, const IpAddress& address, int prefix) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    return transact(addressMessage(buf, RTM_DELADDR, 0, index, address, prefix));
}

int Rtnl::addRoute(const Route& route) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    return transact(routeMessage(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, route));
}

int Rtnl::deleteRoute(const Route& route) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    return transact(routeMessage(buf, RTM_DELROUTE, 0, route));
}

// Asks for a single lookup instead of a dump, so one RTM_NEWROUTE message answers it and the
// callback stops there. Because the query has the full address length, 32 or 128 bits, the prefix
// in the result describes the address asked about and not the matching table entry. A destination
// without a route is answered with an error, which gives nullopt, as do socket errors.
std::optional<Route> Rtnl::routeTo(const IpAddress& destination) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, rtm] = request<rtmsg>(buf, RTM_GETROUTE);
    nlh->nlmsg_seq = ++sequence_;
    rtm->rtm_family = static_cast<std::uint8_t>(destination.family);
    rtm->rtm_dst_len = static_cast<std::uint8_t>(destination.length() * 8);
    mnl_attr_put(nlh, RTA_DST, destination.length(), destination.bytes.data());
    if (mnl_socket_sendto(socket_, nlh, nlh->nlmsg_len) < 0) return std::nullopt;
    char reply[MNL_SOCKET_BUFFER_SIZE];
    std::optional<Route> found;
    for (;;) {
        ssize_t n = mnl_socket_recvfrom(socket_, reply, sizeof reply);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        auto cb = [](const nlmsghdr* m, void* data) -> int {
            if (m->nlmsg_type == RTM_NEWROUTE) *static_cast<std::optional<Route>*>(data) = parseRoute(m);
            return MNL_CB_STOP;
        };
        int rc = mnl_cb_run(reply, static_cast<std::size_t>(n), nlh->nlmsg_seq, portID_, cb, &found);
        if (rc == MNL_CB_ERROR) return std::nullopt;
        if (rc == MNL_CB_STOP || found) return found;
    }
}

// Runs one dump per family, so the IPv4 routes come first in the result. A failed dump is not
// reported and adds only the routes received before the failure.
std::vector<Route> Rtnl::defaultRoutes() {
    std::vector<Route> out;
    for (int family : {AF_INET, AF_INET6}) {
        char buf[MNL_SOCKET_BUFFER_SIZE];
        auto [nlh, rtm] = request<rtmsg>(buf, RTM_GETROUTE);
        rtm->rtm_family = static_cast<std::uint8_t>(family);
        auto onMessage = [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWROUTE) return;
            const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
            // The dump covers other tables and route types too. This leaves out specific routes,
            // policy tables and entries such as unreachable defaults.
            if (r->rtm_dst_len != 0 || r->rtm_table != RT_TABLE_MAIN || r->rtm_type != RTN_UNICAST) return;
            out.push_back(parseRoute(m));
        };
        dump(nlh, onMessage);
    }
    return out;
}

std::vector<LinkInfo> Rtnl::links() {
    std::vector<LinkInfo> out;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    auto [nlh, ifm] = request<ifinfomsg>(buf, RTM_GETLINK);
    ifm->ifi_family = AF_UNSPEC;
    auto onMessage = [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        const auto* i = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        LinkInfo link;
        link.index = i->ifi_index;
        link.flags = i->ifi_flags;
        link.type = i->ifi_type;
        mnl_attr_parse(
            m, sizeof(ifinfomsg),
            [](const nlattr* a, void* data) -> int {
                if (mnl_attr_get_type(a) == IFLA_IFNAME && mnl_attr_validate(a, MNL_TYPE_STRING) >= 0)
                    static_cast<LinkInfo*>(data)->name = mnl_attr_get_str(a);
                return MNL_CB_OK;
            },
            &link);
        out.push_back(std::move(link));
    };
    dump(nlh, onMessage);
    return out;
}

}  // namespace tulvo::netd
