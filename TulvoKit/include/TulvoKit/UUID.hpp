#pragma once
// Universally unique identifiers: the identity of a tunnel.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

class UUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random (version 4) identifier.
    UUID();
    explicit UUID(const Bytes& bytes) noexcept : bytes_(bytes) {}

    // Reads the 36-character hyphenated form (8-4-4-4-12 hexadecimal digits, either case).
    static std::optional<UUID> fromUUIDString(std::string_view text);

    // The 36-character hyphenated form in upper-case hexadecimal.
    std::string uuidString() const;

    const Bytes& bytes() const noexcept { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;
    friend std::ostream& operator<<(std::ostream& out, const UUID& id) { return out << id.uuidString(); }

  private:
    Bytes bytes_;
};

namespace json {
// A JSON string holding uuidString(); any other string fails with a data-corrupted error.
template <>
struct Coding<UUID> {
    static Value encode(const UUID& value);
    static UUID decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

template <>
struct std::hash<tulvo::UUID> {
    std::size_t operator()(const tulvo::UUID& id) const noexcept;
};
