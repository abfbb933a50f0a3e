/*
 * Holds the key types: conversion to and from Base64, generation, derivation of public keys, and
 * comparison. Secret keys are wiped on destruction, and each copy wipes its own bytes.
 */
#include "wireguard/keys.hpp"

#include "TulvoKit/encoding/Base64.hpp"
#include "crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace tulvo::wireguard {

namespace {

template <class Out>
bool decodeKey(std::string_view text, Out& out) {
    // 32 bytes take eleven groups of four characters, so 44 with padding. The length is tested
    // first, and the decoded size must match too.
    if (text.size() != 44) return false;
    return base64Decode(text, out) == kKeySize;
}

std::string encodeKey(const std::uint8_t* bytes) {
    return base64Encode({bytes, kKeySize});
}

}  // namespace

std::optional<PublicKey> PublicKey::fromBase64(std::string_view text) {
    PublicKey key;
    if (!decodeKey(text, key.bytes)) return std::nullopt;
    return key;
}

std::string PublicKey::toBase64() const {
    return encodeKey(bytes.data());
}

std::size_t PublicKeyHash::operator()(const PublicKey& key) const noexcept {
    std::size_t h;
    // Uses the key's leading bytes as the hash; equal keys therefore hash alike.
    std::memcpy(&h, key.bytes.data(), sizeof h);
    return h;
}

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) {
    std::memcpy(bytes_.data(), bytes.data(), kKeySize);
}

SecretKey::SecretKey(const SecretKey& other) : bytes_(other.bytes_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
}

SecretKey::~SecretKey() {
    wipe();
}

void SecretKey::wipe() {
    sodium_memzero(bytes_.data(), bytes_.size());
}

std::optional<SecretKey> SecretKey::fromBase64(std::string_view text) {
    SecretKey key;
    if (!decodeKey(text, key.bytes_)) return std::nullopt;
    return key;
}

SecretKey SecretKey::generate() {
    ensureSodium();
    SecretKey key;
    randombytes_buf(key.bytes_.data(), kKeySize);
    // Clamps to the Curve25519 form: clears the low three bits, clears the top bit and sets the
    // one below it.
    key.bytes_[0] &= 248;
    key.bytes_[31] = static_cast<std::uint8_t>((key.bytes_[31] & 127) | 64);
    return key;
}

PublicKey SecretKey::publicKey() const {
    PublicKey pub;
    ensureSodium();
    crypto_scalarmult_curve25519_base(pub.bytes.data(), bytes_.data());
    return pub;
}

bool SecretKey::isZero() const {
    return sodium_is_zero(bytes_.data(), bytes_.size()) == 1;
}

bool operator==(const SecretKey& a, const SecretKey& b) {
    // Compares in constant time, so timing doesn't show where two secrets differ.
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

}  // namespace tulvo::wireguard
