// The protocol's primitives: BLAKE2s HASH, MAC and HMAC, the KDF chain, X25519, the two AEADs and
// TAI64N timestamps.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace tulvo::wireguard {

void ensureSodium();

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes16 = std::array<std::uint8_t, 16>;
using Tai64n = std::array<std::uint8_t, 12>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kTagSize = 16;

// HASH(parts[0] || parts[1] || ...): BLAKE2s, 32 bytes.
Bytes32 hash(std::initializer_list<ByteView> parts);
// MAC(key, parts...): keyed BLAKE2s, 16 bytes.
Bytes16 mac(ByteView key, std::initializer_list<ByteView> parts);
// HMAC-BLAKE2s (block size 64), 32 bytes.
Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts);
// KDF_n: writes t1..tn to the outputs given (1 to 3 of them).
void kdf(ByteView key, ByteView input, Bytes32* t1, Bytes32* t2 = nullptr, Bytes32* t3 = nullptr);

// X25519; false when the result is all zeros.
bool dh(Bytes32& out, const Bytes32& privateKey, const Bytes32& publicKey);
Bytes32 dhPublic(const Bytes32& privateKey);
Bytes32 dhGenerate();

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || counter (little-endian).
// Encrypt: `out` gets plain.size() + 16 bytes (may alias `plain`).
void aeadEncrypt(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView plain, ByteView ad);
// Decrypt: `cipher` includes the tag; `out` gets cipher.size() - 16 bytes (may alias). False when
// authentication fails.
bool aeadDecrypt(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView cipher, ByteView ad);
// XChaCha20-Poly1305 with a 24-byte nonce.
void xaeadEncrypt(std::uint8_t* out, const Bytes32& key, const std::uint8_t* nonce24, ByteView plain,
                  ByteView ad);
bool xaeadDecrypt(std::uint8_t* out, const Bytes32& key, const std::uint8_t* nonce24, ByteView cipher,
                  ByteView ad);

Tai64n tai64n(std::chrono::system_clock::time_point wall);

void randomBytes(std::uint8_t* out, std::size_t n);
std::uint32_t randomUniform(std::uint32_t upperBound);
void wipe(void* p, std::size_t n);
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

template <class T>
void wipe(T& value) {
    wipe(&value, sizeof value);
}

}  // namespace tulvo::wireguard
