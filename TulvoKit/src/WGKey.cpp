/*
 * Holds a WireGuard key as 32 bytes and converts it to and from raw bytes, base64 and JSON,
 * leaving random bytes, public-key derivation, comparison and wiping to libsodium. JSON goes
 * through base64, and base64 goes through fromRawValue, which holds the one length check. Byte
 * buffers that carried a parsed or generated key are zeroed once the key is built, and the
 * destructor zeroes the key itself.
 */
#include "TulvoKit/WGKey.hpp"

#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "TulvoKit/Hash.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/encoding/Base64.hpp"

namespace tulvo {

namespace {

void ensureSodium() {
    static const int ready = sodium_init();
    if (ready < 0) std::abort();
}

}  // namespace

WGKey::~WGKey() {
    sodium_memzero(rawValue_.data(), rawValue_.size());
}

std::optional<WGKey> WGKey::fromRawValue(std::span<const std::uint8_t> rawValue) {
    if (rawValue.size() != 32) return std::nullopt;
    Bytes bytes;
    std::memcpy(bytes.data(), rawValue.data(), bytes.size());
    WGKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

std::optional<WGKey> WGKey::fromBase64(std::string_view text) {
    // Non-zero spare bits in the last base64 character are accepted here; the configuration reader
    // catches them by encoding the key again and comparing.
    auto decoded = base64Decode(text, LeftoverBits::ignored);
    if (!decoded) return std::nullopt;
    auto key = fromRawValue(*decoded);
    sodium_memzero(decoded->data(), decoded->size());
    return key;
}

std::string WGKey::base64() const {
    return base64Encode(rawValue_);
}

WGKey WGKey::publicKey() const {
    ensureSodium();
    Bytes out;
    // X25519 clamps a copy of the scalar; every 32-byte value is a valid private key.
    crypto_scalarmult_curve25519_base(out.data(), rawValue_.data());
    return WGKey(out);
}

WGKey WGKey::generatePrivate() {
    ensureSodium();
    Bytes bytes;
    randombytes_buf(bytes.data(), bytes.size());
    // Clamps the scalar as X25519 expects: a first byte of 0xFF becomes 0xF8, a last byte of 0xFF
    // becomes 0x7F.
    bytes[0] &= 248;
    bytes[31] = static_cast<std::uint8_t>((bytes[31] & 63) | 64);
    WGKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

bool operator==(const WGKey& a, const WGKey& b) noexcept {
    return sodium_memcmp(a.rawValue_.data(), b.rawValue_.data(), a.rawValue_.size()) == 0;
}

namespace json {

Value Coding<WGKey>::encode(const WGKey& value) {
    return value.base64();
}

WGKey Coding<WGKey>::decode(const Decoder& d) {
    auto key = WGKey::fromBase64(d.string());
    if (!key) d.dataCorrupted("invalid WireGuard key");
    return *key;
}

}  // namespace json
}  // namespace tulvo

std::size_t std::hash<tulvo::WGKey>::operator()(const tulvo::WGKey& key) const noexcept {
    std::size_t seed = 0;
    for (auto byte : key.rawValue()) tulvo::detail::hashCombine(seed, byte);
    return seed;
}
