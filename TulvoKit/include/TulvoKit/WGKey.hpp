#pragma once
// WireGuard keys: private, public and preshared keys alike.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "TulvoKit/JsonFwd.hpp"

namespace tulvo {

// Exactly 32 bytes. Nothing that describes a key shows its bytes: description, debugDescription and
// stream output are the fixed text "WGKey(redacted)". The bytes are wiped when a key is dropped.
class WGKey {
  public:
    using Bytes = std::array<std::uint8_t, 32>;

    explicit WGKey(const Bytes& rawValue) noexcept : rawValue_(rawValue) {}
    WGKey(const WGKey&) = default;
    WGKey& operator=(const WGKey&) = default;
    ~WGKey();

    // Nothing unless the buffer holds exactly 32 bytes.
    static std::optional<WGKey> fromRawValue(std::span<const std::uint8_t> rawValue);
    // Nothing unless the text is standard base64 (see base64Decode) of exactly 32 bytes. The text is not
    // compared with the key's canonical form: leftover bits in the last character are ignored.
    static std::optional<WGKey> fromBase64(std::string_view text);

    const Bytes& rawValue() const noexcept { return rawValue_; }
    // 44 characters, the last one "=".
    std::string base64() const;

    static constexpr std::string_view redactedText = "WGKey(redacted)";
    std::string description() const { return std::string(redactedText); }
    std::string debugDescription() const { return std::string(redactedText); }

    // The X25519 public key of this key taken as a private key (clamped on the fly, bytes unchanged).
    WGKey publicKey() const;
    // A new random private key, clamped.
    static WGKey generatePrivate();

    // Constant-time comparison of the 32 bytes.
    friend bool operator==(const WGKey& a, const WGKey& b) noexcept;
    // An order for sorted containers (not constant-time).
    friend std::strong_ordering operator<=>(const WGKey& a, const WGKey& b) noexcept {
        return a.rawValue_ <=> b.rawValue_;
    }
    friend std::ostream& operator<<(std::ostream& out, const WGKey&) { return out << redactedText; }

  private:
    Bytes rawValue_;
};

namespace json {
// A JSON string holding base64(); a string that gives no key fails with a data-corrupted error
// "invalid WireGuard key".
template <>
struct Coding<WGKey> {
    static Value encode(const WGKey& value);
    static WGKey decode(const Decoder& d);
};
}  // namespace json

}  // namespace tulvo

template <>
struct std::hash<tulvo::WGKey> {
    std::size_t operator()(const tulvo::WGKey& key) const noexcept;
};
