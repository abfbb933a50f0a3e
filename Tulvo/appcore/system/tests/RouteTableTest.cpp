// The routing-table listing: route dumps as the kernel sends them, built byte by byte, the table
// text, and the routes of a namespace with known routes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "Tulvo/appcore/system/RouteTable.hpp"

namespace tulvo::appcore::system {
namespace {

using RouteTable::Entry;
using ::testing::ElementsAre;

// The name lookup handed to parseDump, in place of the system's interfaces. Only 2 and 7 have
// names; another index, such as 99, gives nullopt, and the entry then shows "-" as its interface.
std::optional<std::string> names(std::uint32_t index) {
    if (index == 2) return "eth0";
    if (index == 7) return "utun7";
    return std::nullopt;
}

// One route message of a dump.
struct Route {
    // The tests fill this struct by position, so a change in the order of the fields changes what
    // their routes mean.
    int family = AF_INET;
    std::vector<std::uint8_t> destination;  // empty: no RTA_DST
    // In bits. A prefix as long as the address (32 or 128) makes a host route, with the H flag and
    // no "/32" in the text.
    int prefix = 0;
    std::vector<std::uint8_t> gateway;  // empty: no RTA_GATEWAY
    // When unset, RTA_OIF is left out, and a route without a gateway then shows "-" in both the
    // gateway and interface columns.
    std::optional<std::uint32_t> interface = std::nullopt;
    // RTPROT_STATIC is what puts the S among the flags.
    std::uint8_t protocol = RTPROT_KERNEL;
    std::uint8_t type = RTN_UNICAST;
    std::uint32_t flags = 0;
};

// The bytes of a dump, message after message.
class Dump {
  public:
    // Builds one RTM_NEWROUTE message in a local buffer and copies it to the end of bytes. Each
    // libmnl call below adds its part behind the last one and raises nlmsg_len, which append
    // relies on.
    Dump& add(const Route& r) {
        // Aligned for nlmsghdr, and zeroed so that padding bytes are the same in every run. The
        // put calls do not check the space left, so a larger message needs a larger buffer.
        alignas(4) char buffer[512] = {};
        nlmsghdr* header = mnl_nlmsg_put_header(buffer);
        header->nlmsg_type = RTM_NEWROUTE;
        header->nlmsg_flags = NLM_F_MULTI;
        auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(header, sizeof(rtmsg)));
        route->rtm_family = static_cast<std::uint8_t>(r.family);
        route->rtm_dst_len = static_cast<std::uint8_t>(r.prefix);
        route->rtm_table = RT_TABLE_MAIN;
        route->rtm_protocol = r.protocol;
        route->rtm_type = r.type;
        route->rtm_flags = r.flags;
        // This is the first attribute of each route message; the test of malformed messages
        // overwrites its length.
        mnl_attr_put_u32(header, RTA_TABLE, RT_TABLE_MAIN);
        if (!r.destination.empty()) mnl_attr_put(header, RTA_DST, r.destination.size(), r.destination.data());
        if (!r.gateway.empty()) mnl_attr_put(header, RTA_GATEWAY, r.gateway.size(), r.gateway.data());
        if (r.interface) mnl_attr_put_u32(header, RTA_OIF, *r.interface);
        append(header);
        return *this;
    }
    // An error message carries the kernel's code as it is sent: a negated errno.
    Dump& control(std::uint16_t type, int code = 0) {
        alignas(4) char buffer[64] = {};
        nlmsghdr* header = mnl_nlmsg_put_header(buffer);
        header->nlmsg_type = type;
        if (type == NLMSG_ERROR) {
            auto* e = static_cast<nlmsgerr*>(mnl_nlmsg_put_extra_header(header, sizeof(nlmsgerr)));
            e->error = code;
        } else {
            // A message other than an error carries an int, which stays 0; the code argument is
            // not used for it.
            mnl_nlmsg_put_extra_header(header, sizeof(int));
        }
        append(header);
        return *this;
    }
    std::vector<std::uint8_t> bytes;

  private:
    void append(const nlmsghdr* header) {
        const auto* start = reinterpret_cast<const std::uint8_t*>(header);
        // The length is rounded up to 4 bytes because the next netlink message starts at an
        // aligned offset.
        bytes.insert(bytes.end(), start, start + MNL_ALIGN(header->nlmsg_len));
    }
};

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return {a, b, c, d};
}
// Writes each group high byte first, so 0x2001 becomes 0x20, 0x01.
std::vector<std::uint8_t> v6(std::initializer_list<std::uint16_t> groups) {
    std::vector<std::uint8_t> out;
    for (auto g : groups) {
        out.push_back(static_cast<std::uint8_t>(g >> 8));
        out.push_back(static_cast<std::uint8_t>(g & 0xFF));
    }
    // Groups left out at the end are zeros: {0x2001, 0xdb8} gives the 16 bytes of 2001:db8::.
    out.resize(16, 0);
    return out;
}

TEST(RouteTable, RoutesOfADumpBecomeEntriesInOrder) {
    Dump dump;
    // Eleven routes come before the end mark and nine entries come out: the cached route and the
    // AF_MPLS one are dropped. The blackhole route stays but loses its U. The route added after
    // NLMSG_DONE must not appear.
    dump.add({AF_INET, {}, 0, v4(192, 168, 1, 1), 2, RTPROT_STATIC})
        .add({AF_INET, v4(10, 8, 0, 0), 24, {}, 7})
        .add({AF_INET, v4(10, 8, 0, 1), 32, {}, 7, RTPROT_STATIC})
        .add({AF_INET, v4(203, 0, 113, 9), 32, v4(192, 168, 1, 1), 2})
        .add({AF_INET, v4(10, 1, 0, 0), 16, {}, 7, RTPROT_BOOT, RTN_BLACKHOLE})
        .add({AF_INET, v4(10, 2, 0, 0), 16, {}, 99})  // an index without a name
        .add({AF_INET, v4(10, 3, 0, 0), 16, {}, 7, RTPROT_KERNEL, RTN_UNICAST, RTM_F_CLONED})  // cached
        .add({AF_INET6, {}, 0, v6({0xfe80, 0, 0, 0, 0, 0, 0, 1}), 2})
        .add({AF_INET6, v6({0xfe80, 0x0004, 0, 0, 0, 0, 0, 1}), 128, {}, 7})  // an index in the address
        .add({AF_INET6, v6({0x2001, 0xdb8}), 32, {}, std::nullopt})
        .add({28 /* AF_MPLS */, {0, 0, 1, 0}, 20, {}, 2})
        .control(NLMSG_DONE)
        .add({AF_INET, v4(10, 4, 0, 0), 16, {}, 7});  // after the end
    const auto listing = RouteTable::parseDump(dump.bytes, names);
    EXPECT_EQ(listing.failure, std::nullopt);
    // A missing destination reads "default", and a missing gateway reads "link#" with the
    // interface index. The 4 in the second group of fe80:4::1 is cleared, which gives fe80::1.
    EXPECT_THAT(listing.entries, ElementsAre(Entry{"default", "192.168.1.1", "UGS", "eth0", false},
                                             Entry{"10.8.0.0/24", "link#7", "U", "utun7", false},
                                             Entry{"10.8.0.1", "link#7", "UHS", "utun7", false},
                                             Entry{"203.0.113.9", "192.168.1.1", "UGH", "eth0", false},
                                             Entry{"10.1.0.0/16", "link#7", "", "utun7", false},
                                             Entry{"10.2.0.0/16", "link#99", "U", "-", false},
                                             Entry{"default", "fe80::1", "UG", "eth0", true},
                                             Entry{"fe80::1", "link#7", "UH", "utun7", true},
                                             Entry{"2001:db8::/32", "-", "U", "-", true}));
}

// Damaged data ends the walk quietly: the routes before it are kept and no failure is set. A
// kernel error message is treated otherwise: it discards the routes already read and sets the
// failure.
TEST(RouteTable, AMalformedMessageEndsTheWalkAndAnErrorFailsTheDump) {
    Dump dump;
    dump.add({AF_INET, v4(10, 8, 0, 0), 24, {}, 7}).add({AF_INET, v4(10, 9, 0, 0), 24, {}, 7});
    const std::size_t whole = dump.bytes.size();
    // Both messages have the same fields and so the same size, 52 bytes of 104, which puts the
    // second one at the halfway point. The cut cases leave it 46 bytes, less than its stated
    // length, and 10 bytes, less than the 16 of a header.
    const std::size_t second = whole / 2;
    const struct {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::size_t entries;
    } cases[] = {
        {"whole", dump.bytes, 2},
        {"the second message cut short", std::vector<std::uint8_t>(dump.bytes.begin(), dump.bytes.end() - 6),
         1},
        {"only a header's worth left",
         std::vector<std::uint8_t>(dump.bytes.begin(), dump.bytes.begin() + second + 10), 1},
        {"nothing", {}, 0},
        {"a stray byte", {0x01}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto listing = RouteTable::parseDump(c.bytes, names);
        EXPECT_EQ(listing.entries.size(), c.entries);
        EXPECT_EQ(listing.failure, std::nullopt);
    }

    // A length that runs past the data, and one below the header's size.
    for (std::uint32_t length : {std::uint32_t(9999), std::uint32_t(8)}) {
        // A fresh copy for each length, so that only one thing is wrong at a time.
        auto bytes = dump.bytes;
        // nlmsg_len is the first field of the header, so these four bytes replace the second
        // message's length.
        std::memcpy(bytes.data() + second, &length, sizeof length);
        EXPECT_EQ(RouteTable::parseDump(bytes, names).entries.size(), 1u) << length;
    }
    // An attribute whose length runs past its message.
    auto bytes = dump.bytes;
    const std::uint16_t attributeLength = 200;
    // Skips the second message's header and rtmsg to reach its first attribute, at 52 + 16 + 12 =
    // 80. An attribute starts with its 16-bit length, and 200 is more than the whole message
    // holds.
    std::memcpy(bytes.data() + second + NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(rtmsg)), &attributeLength,
                sizeof attributeLength);
    // The second route is dropped as a whole, though its header is intact.
    EXPECT_EQ(RouteTable::parseDump(bytes, names).entries.size(), 1u);

    // A code that is no negated errno (even the most negative int, whose negation overflows)
    // still refuses the dump, without a reason.
    const struct {
        int error;
        const char* failure;
    } refusals[] = {
        {-EPERM, "the kernel refused the route dump: Operation not permitted"},
        {std::numeric_limits<int>::min(), "the kernel refused the route dump"},
        {5, "the kernel refused the route dump"},
    };
    for (const auto& r : refusals) {
        Dump refused;
        // A good route comes before the error, to show that it is not returned as a partial table.
        refused.add({AF_INET, v4(10, 8, 0, 0), 24, {}, 7}).control(NLMSG_ERROR, r.error);
        const auto listing = RouteTable::parseDump(refused.bytes, names);
        EXPECT_TRUE(listing.entries.empty()) << r.error;
        EXPECT_EQ(listing.failure, r.failure) << r.error;
    }
}

TEST(RouteTable, TheTableOfOneInterfaceHasASectionPerFamily) {
    RouteTable::Listing listing;
    listing.entries = {
        {"default", "link#17", "UCSI", "utun4", false},
        {"10.8.0.0/24", "link#17", "U", "other", false},
        {"fd00:1234:5678:9abc:def0:1234:5678:9abc/128", "fe80::1", "UGHSCIMDB", "utun4", true},
        {"::/0", "-", "U", "utun4", true},
    };
    // A section holds only the routes of the named interface and ends with a blank line. The IPv6
    // section's destination column fits its 43-character address, while the IPv4 section stays
    // narrow. Flags longer than their column push the name to the right and are not cut. The
    // entry's strings are printed as they are, so "::/0" does not turn into "default".
    EXPECT_EQ(RouteTable::text(listing, "utun4"),
              "Internet:\n"
              "Destination       Gateway           Flags   Netif\n"
              "default           link#17           UCSI    utun4\n"
              "\n"
              "Internet6:\n"
              "Destination                                  Gateway           Flags   Netif\n"
              "fd00:1234:5678:9abc:def0:1234:5678:9abc/128  fe80::1           UGHSCIMDB utun4\n"
              "::/0                                         -                 U       utun4\n"
              "\n");
    listing.entries.erase(listing.entries.begin());
    // The list still has IPv6 routes, but none of this interface, so the Internet6 heading is left
    // out too.
    EXPECT_EQ(RouteTable::text(listing, "other"),
              "Internet:\n"
              "Destination       Gateway           Flags   Netif\n"
              "10.8.0.0/24       link#17           U       other\n"
              "\n");
    EXPECT_EQ(RouteTable::text(listing, "utun9"), "(none)\n");
    // A table that could not be read says so, rather than that there are no routes.
    EXPECT_EQ(RouteTable::text(RouteTable::Listing{{}, "netlink socket: Permission denied"}, "utun4"),
              "(the routing table could not be read: netlink socket: Permission denied)\n");
}

// The helpers read raw socket address bytes, which may be cut short or missing. An IPv4 address
// starts at byte 4 of a sockaddr_in and an IPv6 address at byte 8 of a sockaddr_in6.
TEST(RouteTable, SocketAddressHelpers) {
    sockaddr_in mask{};
    mask.sin_family = AF_INET;
    const std::uint8_t contiguous[] = {255, 255, 255, 0};
    std::memcpy(&mask.sin_addr, contiguous, 4);
    // A view of mask, not a copy, so the second memcpy into mask changes what it shows.
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(&mask), sizeof mask);
    EXPECT_EQ(RouteTable::prefixLength(bytes, AF_INET), 24);
    const std::uint8_t noncontiguous[] = {255, 0, 255, 0};
    std::memcpy(&mask.sin_addr, noncontiguous, 4);
    EXPECT_EQ(RouteTable::prefixLength(bytes, AF_INET), 8);
    // Shorter than the address: the missing bytes count as zeros.
    const std::uint8_t five[] = {2, 0, 0, 0, 0xFF};
    // Byte 4 is the only address byte present, so the mask reads as 255.0.0.0.
    EXPECT_EQ(RouteTable::prefixLength(std::span(five), AF_INET), 8);
    EXPECT_EQ(RouteTable::prefixLength(std::nullopt, AF_INET), 0);
    EXPECT_EQ(RouteTable::prefixLength(std::span(five, 1), AF_INET), 0);
    EXPECT_EQ(RouteTable::addressBytes(std::span(five), AF_INET), (std::vector<std::uint8_t>{0xFF, 0, 0, 0}));
    // Five bytes end before an IPv6 address even begins, yet the result has its full 16 bytes.
    EXPECT_EQ(RouteTable::addressBytes(std::span(five), AF_INET6).size(), 16u);

    sockaddr_in6 linkLocal{};
    linkLocal.sin6_family = AF_INET6;
    // The second group holds an interface index, 4, that is not part of the address and must not
    // show in the text.
    const auto address = v6({0xfe80, 0x0004, 0, 0, 0, 0, 0, 1});
    std::memcpy(&linkLocal.sin6_addr, address.data(), 16);
    EXPECT_EQ(RouteTable::addressString(
                  std::span(reinterpret_cast<const std::uint8_t*>(&linkLocal), sizeof linkLocal), AF_INET6),
              "fe80::1");
    EXPECT_EQ(RouteTable::addressString(std::span(five), 99), std::nullopt);

    // Twelve bits are set and eleven letters come out, so a bit without a letter adds nothing.
    EXPECT_EQ(RouteTable::flagLetters(0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x100 | 0x800 | 0x1000 |
                                      0x1000000 | 0x40000000 | 0x200),
              "UGHRDMCSBIg");
    // The text ends at the zero byte, so the x behind it is not read.
    const std::uint8_t name[] = {'u', 't', 'u', 'n', '4', 0, 'x'};
    EXPECT_EQ(RouteTable::string(name), "utun4");
    // 0xC3 opens a two-byte UTF-8 character, but b cannot continue it. The lone byte becomes
    // U+FFFD (EF BF BD) and b is kept.
    const std::uint8_t invalid[] = {'a', 0xC3, 'b'};
    // The literal is in two parts because b is a hex digit and would otherwise be read as part of
    // the \xBD escape.
    EXPECT_EQ(RouteTable::string(invalid),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(RouteTable::string({}), "");
}

}  // namespace
}  // namespace tulvo::appcore::system
