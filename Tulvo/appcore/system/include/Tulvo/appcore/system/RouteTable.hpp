#pragma once
// The system's routing table, read with an rtnetlink route dump, and the routes of one network
// interface as a plain-text table in the style of a route listing. No Qt; any thread. Nothing is
// cached: every call reads the table afresh.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tulvo::appcore::system::RouteTable {

// One IPv4 or IPv6 route.
struct Entry {
    std::string destination;  // "default", a bare address for a full-length prefix, else address/prefix
    std::string gateway;      // the gateway's address, "link#N" for a route straight onto device N, or "-"
    std::string flags;        // flag letters, see flagLetters
    std::string interface;    // the output device's name, "-" when it has none
    bool isIPv6 = false;
    friend bool operator==(const Entry&, const Entry&) = default;
};

// The outcome of one read: the routes in dump order, or why the table could not be read.
struct Listing {
    std::vector<Entry> entries;
    std::optional<std::string> failure;  // set when the read failed; then `entries` is empty
    friend bool operator==(const Listing&, const Listing&) = default;
};

// Route flag bits as the listing shows them. A route read from the kernel is U while it can carry
// traffic (not a reject, blackhole or dead route), G when it has a gateway, H for a host prefix and
// S when an administrator or a program set it up as static (RTPROT_STATIC). The other letters
// are kept for listings that carry them, in letter order: U up, G gateway, H host, R reject,
// D dynamic, M modified, C cloning, S static, B blackhole, I interface-scoped, g global.
namespace Flag {
inline constexpr std::uint32_t up = 0x1;
inline constexpr std::uint32_t gateway = 0x2;
inline constexpr std::uint32_t host = 0x4;
inline constexpr std::uint32_t reject = 0x8;
inline constexpr std::uint32_t dynamic = 0x10;
inline constexpr std::uint32_t modified = 0x20;
inline constexpr std::uint32_t cloning = 0x100;
inline constexpr std::uint32_t staticRoute = 0x800;
inline constexpr std::uint32_t blackhole = 0x1000;
inline constexpr std::uint32_t interfaceScoped = 0x1000000;
inline constexpr std::uint32_t global = 0x40000000;
}  // namespace Flag

// Turns an interface index into its name; none when the index has none.
using InterfaceNamer = std::optional<std::string> (*)(std::uint32_t index);
// The system's names (if_indextoname).
std::optional<std::string> systemInterfaceName(std::uint32_t index);

// Reads every IPv4 and IPv6 route of every table.
Listing read();
// The routes of all interfaces, in dump order; empty when the table cannot be read.
std::vector<Entry> entries();
// The table of one interface: an "Internet:" and an "Internet6:" section, each with a header
// line and one line per route, then an empty line; "(none)" and a line feed when the interface
// has no routes; the reason in parentheses when the table could not be read.
std::string text(const std::string& interface);
// The same for an already read listing.
std::string text(const Listing& listing, const std::string& interface);

// Parses the messages of a route dump (the bytes of its replies, one after the other). Each
// RTM_NEWROUTE message becomes an entry, in order, except cached (cloned) routes and families
// other than IPv4 and IPv6. A message that is truncated or whose length runs past the data ends
// the walk with the entries read before it; NLMSG_DONE ends it too; an NLMSG_ERROR message makes
// the whole dump a failure.
Listing parseDump(std::span<const std::uint8_t> bytes, InterfaceNamer names = systemInterfaceName);

// The address part of a socket address (sockaddr_in or sockaddr_in6 as bytes): for AF_INET the 4
// bytes after the first 4, else the 16 after the first 8; missing bytes are zeros, so there are
// always 4 or 16.
std::vector<std::uint8_t> addressBytes(std::span<const std::uint8_t> socketAddress, int family);
// The leading one bits of the mask's address part (by the destination's family): 8 for each
// 0xFF byte, then the ones of the first other byte. 0 without a mask or for one under 2 bytes.
int prefixLength(std::optional<std::span<const std::uint8_t>> netmask, int family);
// The numeric text of a socket address's address part (AF_INET or AF_INET6; for IPv6 link-local
// the bytes 2 and 3 are cleared first); none when it cannot be written.
std::optional<std::string> addressString(std::span<const std::uint8_t> socketAddress, int family);
// The letters of the flags that are set, in the order of `Flag`.
std::string flagLetters(std::uint32_t flags);
// The bytes before the first zero byte (all when there is none), as UTF-8 with invalid
// sequences replaced by U+FFFD.
std::string string(std::span<const std::uint8_t> cBuffer);

}  // namespace tulvo::appcore::system::RouteTable
