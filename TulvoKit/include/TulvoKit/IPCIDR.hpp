#pragma once
// Address prefixes: an IPv4 or IPv6 address with a prefix length.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "TulvoKit/JsonFwd.hpp"
#include "TulvoKit/RawEnum.hpp"

namespace tulvo {

// The address may have bits set beyond the prefix (10.1.2.3/8); networkAddress() clears them. Equality
// compares family, address bytes and prefix length, so 10.1.2.3/8 and 10.0.0.0/8 differ.
class IPCIDR {
  public:
    class Family {
      public:
        enum Case : std::uint8_t { v4, v6 };
        static constexpr std::array<std::string_view, 2> rawValues{"v4", "v6"};
        TULVO_RAW_ENUM_MEMBERS(Family, 2)
    };

    // Nothing unless there are 4 (v4) or 16 (v6) bytes and 0 <= prefixLength <= 32 or 128.
    static std::optional<IPCIDR> make(Family family, std::span<const std::uint8_t> addressBytes,
                                      int prefixLength);
    // Reads "address" or "address/prefix"; nothing is trimmed. Without a prefix the host prefix is taken.
    static std::optional<IPCIDR> parse(std::string_view text);

    Family family() const noexcept { return family_; }
    // 4 or 16 bytes in network byte order.
    std::span<const std::uint8_t> addressBytes() const noexcept {
        return {bytes_.data(), family_ == Family::v4 ? std::size_t{4} : std::size_t{16}};
    }
    int prefixLength() const noexcept { return prefixLength_; }

    // addressString(), "/", prefixLength: 10.0.0.0/8, fd00::1/128.
    std::string description() const;
    // Dotted decimal for v4; the compressed lower-case form for v6 (2001:db8::1).
    std::string addressString() const;
    // The v4 netmask in dotted decimal (255.255.240.0 for /20); empty for v6.
    std::string subnetMaskString() const;
    // The same prefix with the bits beyond the prefix cleared.
    IPCIDR networkAddress() const;
    // Prefix length 0 and an all-zero address.
    bool isDefaultRoute() const noexcept;
    // Same family, `other` at least as long, and the first prefixLength bits agree.
    bool contains(const IPCIDR& other) const noexcept;
    bool overlaps(const IPCIDR& other) const noexcept;

    friend bool operator==(const IPCIDR& a, const IPCIDR& b) noexcept;
    friend std::ostream& operator<<(std::ostream& out, const IPCIDR& value) {
        return out << value.description();
    }

  private:
    IPCIDR(Family family, const std::array<std::uint8_t, 16>& bytes, int prefixLength)
    noexcept : family_(family), bytes_(bytes), prefixLength_(prefixLength) {}

    Family family_;
    std::array<std::uint8_t, 16> bytes_;  // v4 uses the first 4; the rest stay zero
    int prefixLength_;
};

// The netmask byte `index` (0-based) of a prefix length.
constexpr std::uint8_t netmaskByte(int prefixLength, std::size_t index) noexcept {
    const int bits = prefixLength - 8 * static_cast<int>(index);
    if (bits >= 8) return 255;
    if (bits <= 0) return 0;
    return static_cast<std::uint8_t>(0xFF00 >> bits);
}

namespace json {
// The family as its raw value ("v4", "v6"); any other string fails with a data-corrupted error.
template <>
struct Coding<IPCIDR::Family> {
    static Value encode(IPCIDR::Family value);
    static IPCIDR::Family decode(const Decoder& d);
};
// A JSON string holding description(); a string that does not parse fails with a data-corrupted error
// "invalid CIDR " followed by the text.
template <>
struct Coding<IPCIDR> {
    static Value encode(const IPCIDR& value);
    static IPCIDR decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

TULVO_RAW_ENUM_HASH(tulvo::IPCIDR::Family)

template <>
struct std::hash<tulvo::IPCIDR> {
    std::size_t operator()(const tulvo::IPCIDR& value) const noexcept;
};
