// Curve25519 keys as the device takes them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tulvo::wireguard {

inline constexpr std::size_t kKeySize = 32;

// A Curve25519 public key (not secret).
struct PublicKey {
    std::array<std::uint8_t, kKeySize> bytes{};

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
    friend auto operator<=>(const PublicKey&, const PublicKey&) = default;

    static std::optional<PublicKey> fromBase64(std::string_view text);
    std::string toBase64() const;
};

struct PublicKeyHash {
    std::size_t operator()(const PublicKey& key) const noexcept;
};

// 32 secret bytes (a private or a preshared key), wiped when dropped or overwritten.
class SecretKey {
  public:
    SecretKey() = default;  // all zeros
    explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);
    SecretKey(const SecretKey& other);
    SecretKey& operator=(const SecretKey& other);
    ~SecretKey();

    static std::optional<SecretKey> fromBase64(std::string_view text);
    // A new random Curve25519 private key.
    static SecretKey generate();

    const std::array<std::uint8_t, kKeySize>& bytes() const { return bytes_; }
    // The Curve25519 public key of this key taken as a private key.
    PublicKey publicKey() const;
    bool isZero() const;
    void wipe();

    // Constant-time comparison.
    friend bool operator==(const SecretKey& a, const SecretKey& b);

  private:
    std::array<std::uint8_t, kKeySize> bytes_{};
};

}  // namespace tulvo::wireguard
