/*
 * Makes random UUIDs with libsodium and converts them to and from their 36-character text form.
 * JSON coding goes through that same text, so decode accepts just what fromUUIDString accepts. The
 * hash combines the bytes in order.
 */
#include "TulvoKit/UUID.hpp"

#include <sodium.h>

#include "TulvoKit/Hash.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/encoding/Hex.hpp"

namespace tulvo {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID::UUID() {
    // sodium_init returns 1 when the library is already set up, so repeated calls pass; only a
    // negative result stops the program.
    if (sodium_init() < 0) std::abort();
    randombytes_buf(bytes_.data(), bytes_.size());
    // Marks version 4 in the high half of byte 6 and the variant in the top two bits of byte 8:
    // 0xFF would become 0x4F and 0xBF.
    bytes_[6] = static_cast<std::uint8_t>((bytes_[6] & 0x0F) | 0x40);
    bytes_[8] = static_cast<std::uint8_t>((bytes_[8] & 0x3F) | 0x80);
}

std::optional<UUID> UUID::fromUUIDString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // Reading i + 1 stays in range: the hyphens split the 36 characters into groups of 8, 4,
        // 4, 4 and 12, all even, so digits pair up within a group.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[out++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return UUID(bytes);
}

std::string UUID::uuidString() const {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hexDigit(bytes_[i] >> 4, HexCase::upper));
        text.push_back(hexDigit(bytes_[i], HexCase::upper));
    }
    return text;
}

namespace json {

Value Coding<UUID>::encode(const UUID& value) {
    return value.uuidString();
}

UUID Coding<UUID>::decode(const Decoder& d) {
    auto id = UUID::fromUUIDString(d.string());
    if (!id) d.dataCorrupted("Attempted to decode UUID from invalid UUID string.");
    // The dereference relies on dataCorrupted not returning.
    return *id;
}

}  // namespace json
}  // namespace tulvo

std::size_t std::hash<tulvo::UUID>::operator()(const tulvo::UUID& id) const noexcept {
    std::size_t seed = 0;
    for (auto byte : id.bytes()) tulvo::detail::hashCombine(seed, byte);
    return seed;
}
