// The fields of an IPv4 or IPv6 header that the device routes by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tulvo::wireguard {

struct IpHeader {
    unsigned version = 0;         // 4 or 6
    std::size_t headerSize = 0;   // the fixed header: 20 or 40
    std::size_t totalLength = 0;  // what the header says the packet's length is
    std::span<const std::uint8_t> source, destination;
};

// The header at the start of `packet`: none unless it is IPv4 or IPv6 and long enough for the
// fixed header. The total length is as read, not checked against the packet.
inline std::optional<IpHeader> readIpHeader(std::span<const std::uint8_t> packet) {
    if (packet.empty()) return std::nullopt;
    const std::uint8_t* p = packet.data();
    IpHeader h;
    h.version = p[0] >> 4;
    if (h.version == 4 && packet.size() >= 20) {
        h.headerSize = 20;
        h.totalLength = std::size_t(p[2]) << 8 | p[3];
        h.source = {p + 12, 4};
        h.destination = {p + 16, 4};
        return h;
    }
    if (h.version == 6 && packet.size() >= 40) {
        h.headerSize = 40;
        h.totalLength = 40 + (std::size_t(p[4]) << 8 | p[5]);
        h.source = {p + 8, 16};
        h.destination = {p + 24, 16};
        return h;
    }
    return std::nullopt;
}

}  // namespace tulvo::wireguard
