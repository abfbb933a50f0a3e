/*
 * Wraps BLAKE2s and libsodium into hashing, key derivation, Curve25519, authenticated encryption,
 * timestamps and randomness. kdf() chains calls of hmac(), which builds on the plain BLAKE2s
 * state. The Curve25519 and random functions call ensureSodium() first, while the encryption
 * functions do not. Ciphertexts carry their tag directly behind the data, and hash states and
 * derived intermediates are wiped before return.
 */
#include "crypto.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace tulvo::wireguard {

// The static initialiser runs once even with concurrent callers; if it throws, the next call tries
// again. sodium_init() returns 1 when the library is already set up, so only a negative result is
// a failure.
void ensureSodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
        return true;
    }();
    (void)ready;
}

// Parts are streamed in order, so the result equals the hash of their concatenation; the
// boundaries between them do not affect it.
Bytes32 hash(std::initializer_list<ByteView> parts) {
    blake2s_state s;
    blake2s_init(&s, 32);
    for (auto p : parts) blake2s_update(&s, p.data(), p.size());
    Bytes32 out;
    blake2s_final(&s, out.data(), out.size());
    wipe(s);
    return out;
}

// Uses BLAKE2s's own keyed mode with a 16-byte output, which gives other values than hmac(). The
// key must have 1 to 32 bytes, the range blake2s_init_key takes.
Bytes16 mac(ByteView key, std::initializer_list<ByteView> parts) {
    blake2s_state s;
    blake2s_init_key(&s, 16, key.data(), key.size());
    for (auto p : parts) blake2s_update(&s, p.data(), p.size());
    Bytes16 out;
    blake2s_final(&s, out.data(), out.size());
    wipe(s);
    return out;
}

Bytes32 hmac(ByteView key, std::initializer_list<ByteView> parts) {
    constexpr std::size_t kBlock = 64;
    std::uint8_t k[kBlock] = {};
    // A key longer than the 64-byte block is replaced by its hash; a shorter one is padded with
    // the zeros already in k.
    if (key.size() > kBlock) {
        auto h = hash({key});
        std::memcpy(k, h.data(), h.size());
    } else if (!key.empty()) {
        std::memcpy(k, key.data(), key.size());
    }
    std::uint8_t pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x36;
    blake2s_state s;
    blake2s_init(&s, 32);
    blake2s_update(&s, pad, kBlock);
    for (auto p : parts) blake2s_update(&s, p.data(), p.size());
    Bytes32 inner;
    blake2s_final(&s, inner.data(), inner.size());
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = k[i] ^ 0x5c;
    blake2s_init(&s, 32);
    blake2s_update(&s, pad, kBlock);
    blake2s_update(&s, inner.data(), inner.size());
    Bytes32 out;
    blake2s_final(&s, out.data(), out.size());
    wipe(k);
    wipe(pad);
    wipe(inner);
    wipe(s);
    return out;
}

// Extracts t0 from key and input, then expands it: the first output is the HMAC of byte 1, the
// second of the first output and byte 2, the third of the second output and byte 3. Null outputs
// are skipped. Key and input are consumed before an output is written, so a chaining key can be
// updated in place.
void kdf(ByteView key, ByteView input, Bytes32* t1, Bytes32* t2, Bytes32* t3) {
    Bytes32 t0 = hmac(key, {input});
    const std::uint8_t one = 1, two = 2, three = 3;
    Bytes32 a = hmac(t0, {ByteView(&one, 1)});
    if (t2 || t3) {
        Bytes32 b = hmac(t0, {a, ByteView(&two, 1)});
        if (t3) *t3 = hmac(t0, {b, ByteView(&three, 1)});
        if (t2) *t2 = b;
        wipe(b);
    }
    if (t1) *t1 = a;
    wipe(a);
    wipe(t0);
}

bool dh(Bytes32& out, const Bytes32& privateKey, const Bytes32& publicKey) {
    ensureSodium();
    if (crypto_scalarmult_curve25519(out.data(), privateKey.data(), publicKey.data()) != 0) {
        wipe(out);
        return false;
    }
    // A low-order public key leads to an all-zero secret that does not depend on the private key,
    // so it counts as failure. Callers must check the result before using out.
    return sodium_is_zero(out.data(), out.size()) == 0;
}

Bytes32 dhPublic(const Bytes32& privateKey) {
    ensureSodium();
    Bytes32 out;
    crypto_scalarmult_curve25519_base(out.data(), privateKey.data());
    return out;
}

Bytes32 dhGenerate() {
    ensureSodium();
    Bytes32 key;
    randombytes_buf(key.data(), key.size());
    // Clamps the key as Curve25519 expects: the low three bits and the top bit are cleared and bit
    // 254 is set. A last byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
    key[0] &= 248;
    key[31] = static_cast<std::uint8_t>((key[31] & 127) | 64);
    return key;
}

namespace {
// Four zero bytes, then the counter in little-endian order: counter 258 gives 02 01 as bytes 4 and
// 5.
void counterNonce(std::uint8_t nonce[12], std::uint64_t counter) {
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}
}  // namespace

// The out area needs room for the plaintext plus the tag. A counter must not be used twice with
// the same key, since the nonce comes from it alone.
void aeadEncrypt(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView plain, ByteView ad) {
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                       plain.size(), ad.data(), ad.size(), nullptr, nonce,
                                                       key.data());
}

bool aeadDecrypt(std::uint8_t* out, const Bytes32& key, std::uint64_t counter, ByteView cipher, ByteView ad) {
    // Without this check the subtraction below would wrap. An input of just the tag is valid and
    // decrypts to an empty text.
    if (cipher.size() < kTagSize) return false;
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    const std::size_t n = cipher.size() - kTagSize;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), n,
                                                              cipher.data() + n, ad.data(), ad.size(), nonce,
                                                              key.data()) == 0;
}

// The caller supplies all 24 nonce bytes, which is long enough to choose them at random for each
// message.
void xaeadEncrypt(std::uint8_t* out, const Bytes32& key, const std::uint8_t* nonce24, ByteView plain,
                  ByteView ad) {
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + plain.size(), nullptr, plain.data(),
                                                        plain.size(), ad.data(), ad.size(), nullptr, nonce24,
                                                        key.data());
}

bool xaeadDecrypt(std::uint8_t* out, const Bytes32& key, const std::uint8_t* nonce24, ByteView cipher,
                  ByteView ad) {
    if (cipher.size() < kTagSize) return false;
    const std::size_t n = cipher.size() - kTagSize;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, cipher.data(), n,
                                                               cipher.data() + n, ad.data(), ad.size(),
                                                               nonce24, key.data()) == 0;
}

Tai64n tai64n(std::chrono::system_clock::time_point wall) {
    auto since = wall.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    // TAI64 labels count from 2^62, and the 10 is the offset between TAI and UTC at the 1970
    // epoch; later leap seconds are not added.
    std::uint64_t s = (std::uint64_t{1} << 62) + 10 + static_cast<std::uint64_t>(secs.count());
    auto n = static_cast<std::uint32_t>(nanos);
    Tai64n out;
    // Big-endian seconds followed by big-endian nanoseconds make a bytewise comparison order the
    // stamps by time.
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(s >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return out;
}

void randomBytes(std::uint8_t* out, std::size_t n) {
    ensureSodium();
    randombytes_buf(out, n);
}

std::uint32_t randomUniform(std::uint32_t upperBound) {
    ensureSodium();
    // Yields 0 up to upperBound - 1 without the bias of a plain modulo; a bound below 2 gives 0.
    return randombytes_uniform(upperBound);
}

void wipe(void* p, std::size_t n) {
    // Unlike a plain memset, this is not optimised away when the memory is not read again.
    sodium_memzero(p, n);
}

// The time taken does not reveal where the inputs differ. Both must have n readable bytes.
bool equalConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    return sodium_memcmp(a, b, n) == 0;
}

}  // namespace tulvo::wireguard
