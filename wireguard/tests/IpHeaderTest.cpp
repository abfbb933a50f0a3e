/*
 * Checks readIpHeader against a table of hand-built IPv4 and IPv6 packets. A helper makes the
 * bytes from a first byte, a size and a length field, and one loop passes each row to the reader.
 * Rows that must be refused end at the has_value check; the others have their fields compared with
 * offsets into the row's own bytes.
 */
#include "ip_header.hpp"

#include <gtest/gtest.h>

#include <vector>

using tulvo::wireguard::readIpHeader;

namespace {

// A packet of `size` bytes whose first byte is `first`, with `lengthField` at the version's
// length field (IPv4: total length; IPv6: payload length).
std::vector<std::uint8_t> packet(std::uint8_t first, std::size_t size, std::uint16_t lengthField) {
    std::vector<std::uint8_t> p(size, 0);
    if (!p.empty()) p[0] = first;
    // The high nibble is the version: 0x60 puts the length at bytes 4 and 5, 0x45 at 2 and 3, high
    // byte first.
    const std::size_t at = (first >> 4) == 6 ? 4 : 2;
    if (size >= at + 2) {
        p[at] = static_cast<std::uint8_t>(lengthField >> 8);
        p[at + 1] = static_cast<std::uint8_t>(lengthField);
    }
    // Starts at 8 to leave the length field alone; the address bytes become non-zero.
    for (std::size_t i = 8; i < size && i < 40; ++i) p[i] = static_cast<std::uint8_t>(i);
    return p;
}

TEST(IpHeader, ReadsTheRoutingFieldsOfBothVersionsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool read;
        unsigned version;
        // For IPv6 this includes the fixed header: a payload length of 8 gives 48.
        std::size_t totalLength, sourceAt, destinationAt, addressSize;
    };
    const Case cases[] = {
        {"IPv4, the fixed header only", packet(0x45, 20, 20), true, 4, 20, 12, 16, 4},
        {"IPv4, a length past the packet (read, not checked)", packet(0x45, 28, 1500), true, 4, 1500, 12, 16,
         4},
        {"IPv6, the fixed header only", packet(0x60, 40, 0), true, 6, 40, 8, 24, 16},
        {"IPv6 with a payload", packet(0x60, 48, 8), true, 6, 48, 8, 24, 16},
        {"IPv4 one byte short", packet(0x45, 19, 19), false, 0, 0, 0, 0, 0},
        {"IPv6 one byte short", packet(0x60, 39, 0), false, 0, 0, 0, 0, 0},
        {"another version", packet(0x55, 60, 60), false, 0, 0, 0, 0, 0},
        {"nothing", {}, false, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = readIpHeader(c.bytes);
        ASSERT_EQ(header.has_value(), c.read);
        if (!header) continue;
        EXPECT_EQ(header->version, c.version);
        EXPECT_EQ(header->headerSize, c.version == 4 ? 20u : 40u);
        EXPECT_EQ(header->totalLength, c.totalLength);
        // Compares pointers, not contents: the addresses must be views into the packet, not
        // copies.
        EXPECT_EQ(header->source.data(), c.bytes.data() + c.sourceAt);
        EXPECT_EQ(header->destination.data(), c.bytes.data() + c.destinationAt);
        EXPECT_EQ(header->source.size(), c.addressSize);
        EXPECT_EQ(header->destination.size(), c.addressSize);
    }
}

}  // namespace
