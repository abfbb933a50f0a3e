/*
 * Asks the kernel for its routes over a netlink socket, turns the reply bytes into entries and
 * lays the entries of one interface out as columns. read() sends the request, gathers the matching
 * messages of all replies into one byte buffer and hands it to parseDump(), which needs no socket
 * and can run on any bytes. Each route message then passes through readAttributes() and
 * routeEntry(), and text() filters and prints the result. The message walks share messageAt() for
 * their bounds checks. No state outlives a call; attribute pointers refer to the parser's own
 * buffer, while entries own their strings.
 */
#include "Tulvo/appcore/system/RouteTable.hpp"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::appcore::system::RouteTable {

namespace {

// The order here is the order of the printed letters, since flagLetters() walks the array from
// front to back.
constexpr std::pair<std::uint32_t, char> letters[] = {
    {Flag::up, 'U'},        {Flag::gateway, 'G'},         {Flag::host, 'H'},    {Flag::reject, 'R'},
    {Flag::dynamic, 'D'},   {Flag::modified, 'M'},        {Flag::cloning, 'C'}, {Flag::staticRoute, 'S'},
    {Flag::blackhole, 'B'}, {Flag::interfaceScoped, 'I'}, {Flag::global, 'g'},
};

// Anything but AF_INET counts as 16 bytes, so callers rule out other families first.
std::size_t addressLength(int family) {
    return family == AF_INET ? 4 : 16;
}

// The text of raw address bytes of the family; none when they cannot be written.
std::optional<std::string> addressText(std::vector<std::uint8_t> bytes, int family) {
    // Attribute payloads can have any length. This check keeps the indexing below and inet_ntop()
    // within the bytes.
    if (bytes.size() != addressLength(family)) return std::nullopt;
    // The mask covers the whole link-local range of ten leading bits, second byte 0x80 to 0xBF.
    // Bytes FE 80 00 04 … 01 are thus printed as fe80::1.
    if (family == AF_INET6 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) {
        // Link-local: some systems keep the interface index in these two bytes.
        bytes[2] = 0;
        bytes[3] = 0;
    }
    // INET6_ADDRSTRLEN has room for the longest text of either family and its closing zero.
    char buffer[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes.data(), buffer, sizeof buffer)) return std::nullopt;
    return string(std::span(reinterpret_cast<const std::uint8_t*>(buffer), sizeof buffer));
}

// Returns a copy, so addressText() can clear bytes without changing the message.
std::vector<std::uint8_t> payloadBytes(const nlattr* attribute) {
    const auto* data = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attribute));
    return std::vector<std::uint8_t>(data, data + mnl_attr_get_payload_len(attribute));
}

// The failure of a dump whose error message says why.
std::string dumpErrorText(const nlmsghdr* header) {
    // nlmsg_len counts the header too: 16 bytes plus 20 for nlmsgerr make 36. A shorter error
    // message gets the general text.
    if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        // The lower bound also keeps the negation from overflowing, as INT_MIN never reaches it.
        const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(header));
        // The kernel sends a negative errno; anything else is not one to name.
        if (error->error < 0 && error->error > -4096)
            return std::string("the kernel refused the route dump: ") + std::strerror(-error->error);
    }
    return "the kernel refused the route dump";
}

// Pointers into the message being parsed, valid only while its buffer lives. Null means the
// attribute was absent; when one is repeated, the last one wins.
struct Attributes {
    const nlattr* destination = nullptr;
    const nlattr* gateway = nullptr;
    const nlattr* via = nullptr;
    const nlattr* outputInterface = nullptr;
};

// Walks the attributes after the route header; false when one of them is malformed.
bool readAttributes(const nlmsghdr* header, Attributes& out) {
    // The attributes begin after the 16-byte message header and the 12-byte route header. A
    // message of exactly 28 bytes has none and is still well formed.
    const std::size_t offset = MNL_ALIGN(sizeof(rtmsg));
    const auto* start = static_cast<const char*>(mnl_nlmsg_get_payload(header)) + offset;
    const char* end = reinterpret_cast<const char*>(header) + header->nlmsg_len;
    if (start > end) return false;
    // Signed on purpose: the aligned step below can take it under zero.
    int remaining = static_cast<int>(end - start);
    for (const auto* attribute = reinterpret_cast<const nlattr*>(start); remaining > 0;
         attribute = mnl_attr_next(attribute)) {
        // Must come before the length is used. It refuses an attribute shorter than its own
        // header, which could otherwise keep the walk in place, and one that runs past the
        // message.
        if (!mnl_attr_ok(attribute, remaining)) return false;
        // The last attribute may lack its padding: with 5 bytes left and a length of 5, the step
        // is 8 and remaining becomes -3, which ends the loop.
        remaining -= static_cast<int>(MNL_ALIGN(attribute->nla_len));
        switch (mnl_attr_get_type(attribute)) {
            case RTA_DST:
                out.destination = attribute;
                break;
            case RTA_GATEWAY:
                out.gateway = attribute;
                break;
            case RTA_VIA:
                out.via = attribute;
                break;
            case RTA_OIF:
                // The index is later read as 4 bytes, so a shorter payload is treated as if the
                // attribute were absent.
                if (mnl_attr_get_payload_len(attribute) >= sizeof(std::uint32_t))
                    out.outputInterface = attribute;
                break;
            default:
                break;
        }
    }
    return true;
}

// Tries the plain gateway first, then RTA_VIA, then the device. An address that cannot be written
// becomes "-" and does not fall through to the next choice.
std::string gatewayText(const Attributes& attributes, int family,
                        std::optional<std::uint32_t> interfaceIndex) {
    if (attributes.gateway) return addressText(payloadBytes(attributes.gateway), family).value_or("-");
    // RTA_VIA names its own address family, so an IPv4 route can have an IPv6 gateway. The payload
    // is a 2-byte family in host order followed by the address, hence the size check before the
    // copy.
    if (attributes.via) {
        const std::vector<std::uint8_t> via = payloadBytes(attributes.via);
        if (via.size() >= 2) {
            std::uint16_t viaFamily = 0;
            std::memcpy(&viaFamily, via.data(), sizeof viaFamily);
            if (viaFamily == AF_INET || viaFamily == AF_INET6)
                return addressText(std::vector<std::uint8_t>(via.begin() + 2, via.end()), viaFamily)
                    .value_or("-");
        }
        return "-";
    }
    // Straight onto the device.
    if (interfaceIndex) return "link#" + std::to_string(*interfaceIndex);
    return "-";
}

// One route message as an entry; none for routes that are not listed.
std::optional<Entry> routeEntry(const nlmsghdr* header, const rtmsg& route, const Attributes& attributes,
                                InterfaceNamer names) {
    const int family = route.rtm_family;
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    // Returning none skips just this message; the walk in parseDump() goes on with the next.
    if (route.rtm_flags & RTM_F_CLONED) return std::nullopt;
    (void)header;
    const int fullLength = family == AF_INET ? 32 : 128;
    const int prefix = route.rtm_dst_len;
    // The prefix arrives as one byte and can be as high as 255, which no address of either family
    // has.
    if (prefix > fullLength) return std::nullopt;
    // A default route normally carries no RTA_DST. The zero bytes stand in for it, so that
    // addressText() succeeds and the route is not dropped.
    std::vector<std::uint8_t> destination(addressLength(family), 0);
    if (attributes.destination) destination = payloadBytes(attributes.destination);
    const std::optional<std::string> address = addressText(destination, family);
    if (!address) return std::nullopt;

    std::optional<std::uint32_t> interfaceIndex;
    if (attributes.outputInterface) interfaceIndex = mnl_attr_get_u32(attributes.outputInterface);

    std::uint32_t flags = 0;
    // Types not named here, such as local or broadcast routes, count as able to carry traffic. The
    // dead and link-down bits share rtm_flags with the route's own flags.
    const bool carries = route.rtm_type != RTN_BLACKHOLE && route.rtm_type != RTN_UNREACHABLE &&
                         route.rtm_type != RTN_PROHIBIT && route.rtm_type != RTN_THROW &&
                         !(route.rtm_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN));
    if (carries) flags |= Flag::up;
    if (attributes.gateway || attributes.via) flags |= Flag::gateway;
    if (prefix == fullLength) flags |= Flag::host;
    if (route.rtm_protocol == RTPROT_STATIC) flags |= Flag::staticRoute;

    Entry entry;
    // Prefix 0 is tested first and hides the address. For IPv4, 32 gives the bare address and 24
    // gives the address with "/24".
    entry.destination = prefix == 0            ? "default"
                        : prefix == fullLength ? *address
                                               : *address + "/" + std::to_string(prefix);
    entry.gateway = gatewayText(attributes, family, interfaceIndex);
    entry.flags = flagLetters(flags);
    entry.interface = "-";
    // An interface may be gone by the time its name is looked up. The entry then stays listed
    // under "-", while its gateway column can still show the index.
    if (interfaceIndex) entry.interface = names(*interfaceIndex).value_or("-");
    entry.isIPv6 = family == AF_INET6;
    return entry;
}

// Leaves at least one space after the value, so neighbouring columns never run together: a value
// of 8 or more bytes in a width of 8 gets exactly one.
void appendPadded(std::string& out, const std::string& value, std::size_t width) {
    out += value;
    if (value.size() < width) {
        out.append(width - value.size(), ' ');
    } else {
        out += ' ';
    }
}

// The message that starts at `offset`, when all of it lies within the data. (libmnl's own check
// takes lengths beyond INT_MAX for negative ones, so the walk checks for itself.)
const nlmsghdr* messageAt(const char* data, std::size_t size, std::size_t offset) {
    // The offset test must come first. Aligned steps can carry the offset past the end (a 30-byte
    // message in 30 bytes leads to 32), and size - offset would then wrap around to a huge number.
    if (offset >= size || size - offset < sizeof(nlmsghdr)) return nullptr;
    const auto* header = reinterpret_cast<const nlmsghdr*>(data + offset);
    // The minimum length also guarantees that the walks move forward, since they step by this
    // value.
    if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > size - offset) return nullptr;
    return header;
}

// Lets the unique_ptr in read() close the socket on each way out.
struct SocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};

// Reads errno, so call it straight after the failed call. In read() the text is built before the
// socket is closed, so closing cannot change the reason.
Listing failed(const std::string& what) {
    Listing listing;
    listing.failure = what + ": " + std::strerror(errno);
    return listing;
}

}  // namespace

std::optional<std::string> systemInterfaceName(std::uint32_t index) {
    char buffer[IF_NAMESIZE + 1] = {};
    if (!::if_indextoname(index, buffer)) return std::nullopt;
    return string(std::span(reinterpret_cast<const std::uint8_t*>(buffer), sizeof buffer));
}

Listing parseDump(std::span<const std::uint8_t> bytes, InterfaceNamer names) {
    // Netlink headers are read in place, so the bytes go into storage aligned for them.
    std::vector<std::uint32_t> storage((bytes.size() + 3) / 4);
    // The size is rounded up to whole words: 5 bytes take 2. An empty span may hold a null
    // pointer, which memcpy() must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(storage.data(), bytes.data(), bytes.size());
    const auto* data = reinterpret_cast<const char*>(storage.data());

    Listing listing;
    std::size_t offset = 0;
    // Bounds are checked against the real byte count, not the rounded storage. A continue below
    // still runs the aligned step to the next message.
    for (const nlmsghdr* header; (header = messageAt(data, bytes.size(), offset));
         offset += MNL_ALIGN(header->nlmsg_len)) {
        if (header->nlmsg_type == NLMSG_DONE) break;
        if (header->nlmsg_type == NLMSG_ERROR) {
            // Entries read so far are dropped to keep the rule that a failed listing has none.
            listing.entries.clear();
            listing.failure = dumpErrorText(header);
            return listing;
        }
        if (header->nlmsg_type != RTM_NEWROUTE) continue;
        // Ensures the 12 bytes of the route header are there before they are copied.
        if (header->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) break;
        rtmsg route{};
        std::memcpy(&route, mnl_nlmsg_get_payload(header), sizeof route);
        Attributes attributes;
        // Ends the walk without setting a failure, so the caller gets the entries parsed up to
        // here.
        if (!readAttributes(header, attributes)) break;
        if (auto entry = routeEntry(header, route, attributes, names))
            listing.entries.push_back(std::move(*entry));
    }
    return listing;
}

Listing read() {
    // SOCK_CLOEXEC keeps the descriptor from passing to programs this process starts.
    std::unique_ptr<mnl_socket, SocketCloser> socket(mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC));
    if (!socket) return failed("netlink socket");
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) return failed("netlink bind");
    // The kernel always ends a dump; the time-out only guards against a kernel that never does.
    timeval timeout{5, 0};
    ::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    std::vector<char> buffer(32768);  // room for many routes per reply
    // The request is built in the buffer that later takes the replies; it has been sent before the
    // first receive overwrites it.
    nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
    request->nlmsg_type = RTM_GETROUTE;
    request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    const auto sequence = static_cast<std::uint32_t>(std::time(nullptr));
    request->nlmsg_seq = sequence;
    auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
    // AF_UNSPEC asks for all families in one dump; routeEntry() drops those other than IPv4 and
    // IPv6.
    route->rtm_family = AF_UNSPEC;
    if (mnl_socket_sendto(socket.get(), request, request->nlmsg_len) < 0) return failed("netlink send");
    // Known only after the bind, where the kernel picked the port. Together with the sequence
    // number it identifies the replies to this request.
    const unsigned int port = mnl_socket_get_portid(socket.get());

    std::vector<std::uint8_t> dump;
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket.get(), buffer.data(), buffer.size());
        // A signal only interrupts the wait, so it is retried. Other errors, among them the
        // time-out and a reply too large for the buffer, discard what was gathered and fail the
        // read.
        if (received < 0 && errno == EINTR) continue;
        if (received < 0) return failed("netlink receive");
        if (received == 0) break;
        bool finished = false;
        const auto size = static_cast<std::size_t>(received);
        std::size_t offset = 0;
        for (const nlmsghdr* header; (header = messageAt(buffer.data(), size, offset));
             offset += MNL_ALIGN(header->nlmsg_len)) {
            if (!mnl_nlmsg_portid_ok(header, port) || !mnl_nlmsg_seq_ok(header, sequence)) continue;
            // The closing message is copied as well, because parseDump() makes the failure text
            // from an error message.
            if (header->nlmsg_type == NLMSG_DONE || header->nlmsg_type == NLMSG_ERROR) finished = true;
            const auto* start = reinterpret_cast<const std::uint8_t*>(header);
            // Copies the padding too, so that the next message starts where parseDump() looks for
            // it: a length of 30 takes 32 bytes, unless the reply ends sooner.
            dump.insert(dump.end(), start,
                        start + std::min<std::size_t>(MNL_ALIGN(header->nlmsg_len), size - offset));
        }
        if (finished) break;
    }
    return parseDump(dump);
}

// Drops the failure reason; a caller that must tell a failed read from an empty table needs
// read().
std::vector<Entry> entries() {
    return read().entries;
}

std::string text(const Listing& listing, const std::string& interface) {
    if (listing.failure) return "(the routing table could not be read: " + *listing.failure + ")\n";
    // Points into the listing, which must outlive this call's use of it; dump order is kept.
    std::vector<const Entry*> mine;
    for (const Entry& entry : listing.entries) {
        if (entry.interface == interface) mine.push_back(&entry);
    }
    if (mine.empty()) return "(none)\n";
    std::string out;
    // IPv4 comes first. A family without routes gets neither title nor header.
    for (const bool v6 : {false, true}) {
        std::vector<const Entry*> section;
        std::copy_if(mine.begin(), mine.end(), std::back_inserter(section),
                     [v6](const Entry* e) { return e->isIPv6 == v6; });
        if (section.empty()) continue;
        // Columns are at least 18 wide and otherwise leave two spaces after the longest value: a
        // destination of 25 characters makes the column 27.
        std::size_t destinationWidth = 18;
        std::size_t gatewayWidth = 18;
        for (const Entry* e : section) {
            destinationWidth = std::max(destinationWidth, e->destination.size() + 2);
            gatewayWidth = std::max(gatewayWidth, e->gateway.size() + 2);
        }
        out += v6 ? "Internet6:\n" : "Internet:\n";
        appendPadded(out, "Destination", destinationWidth);
        appendPadded(out, "Gateway", gatewayWidth);
        appendPadded(out, "Flags", 8);
        out += "Netif\n";
        for (const Entry* e : section) {
            appendPadded(out, e->destination, destinationWidth);
            appendPadded(out, e->gateway, gatewayWidth);
            appendPadded(out, e->flags, 8);
            out += e->interface + "\n";
        }
        out += "\n";
    }
    return out;
}

std::string text(const std::string& interface) {
    return text(read(), interface);
}

std::vector<std::uint8_t> addressBytes(std::span<const std::uint8_t> socketAddress, int family) {
    // Skips family and port (2 + 2 bytes), and for IPv6 also the 4 bytes of flow information.
    const std::size_t skip = family == AF_INET ? 4 : 8;
    const std::size_t length = addressLength(family);
    std::vector<std::uint8_t> out(length, 0);
    // Stops at whichever ends first, so a 6-byte IPv4 input gives two address bytes and two zeros.
    for (std::size_t i = 0; i < length && skip + i < socketAddress.size(); ++i)
        out[i] = socketAddress[skip + i];
    return out;
}

int prefixLength(std::optional<std::span<const std::uint8_t>> netmask, int family) {
    if (!netmask || netmask->size() < 2) return 0;
    int length = 0;
    // Counting ends at the first byte that is not 0xFF, and later ones are ignored. FF FF F0 00
    // gives 8 + 8 + 4 = 20.
    for (std::uint8_t byte : addressBytes(*netmask, family)) {
        if (byte == 0xFF) {
            length += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && (byte & (1 << bit)); --bit) ++length;
        break;
    }
    return length;
}

std::optional<std::string> addressString(std::span<const std::uint8_t> socketAddress, int family) {
    // Needed here because the helpers would treat any other family as IPv6.
    if (family != AF_INET && family != AF_INET6) return std::nullopt;
    return addressText(addressBytes(socketAddress, family), family);
}

// Bits without a letter are ignored. For example 0x803, a static route with a gateway that is up,
// gives "UGS".
std::string flagLetters(std::uint32_t flags) {
    std::string out;
    for (const auto& [bit, letter] : letters) {
        if (flags & bit) out += letter;
    }
    return out;
}

std::string string(std::span<const std::uint8_t> cBuffer) {
    // The search stays within the span, so a buffer without a closing zero is used whole.
    const auto end = std::find(cBuffer.begin(), cBuffer.end(), std::uint8_t{0});
    const std::string_view raw(reinterpret_cast<const char*>(cBuffer.data()),
                               static_cast<std::size_t>(end - cBuffer.begin()));
    // Each invalid sequence becomes U+FFFD.
    return unicode::toUTF8(unicode::fromUTF8(raw));
}

}  // namespace tulvo::appcore::system::RouteTable
