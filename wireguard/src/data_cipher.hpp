// ChaCha20-Poly1305 of the transport data messages, on libcrypto: one direction (sealing or opening)
// of one keypair.
//
// The key is set up once, in a small fixed set of cipher contexts made with the keypair; a message
// only sets its nonce, so the data path allocates nothing. A context serves one thread at a time,
// and the device's workers may seal (or open) messages of one keypair at the same moment: each
// thread starts at a context of its own and takes the first one that is free.
#pragma once

#include "crypto.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

struct evp_cipher_ctx_st;

namespace tulvo::wireguard {

class DataCipher {
  public:
    enum class Mode { seal, open };

    // Throws std::runtime_error when libcrypto cannot make or key a context.
    DataCipher(const Bytes32& key, Mode mode);
    // Frees the contexts; libcrypto clears their key material as it frees them.
    ~DataCipher();
    DataCipher(const DataCipher&) = delete;
    DataCipher& operator=(const DataCipher&) = delete;

    // Encrypts `length` bytes at `data` in place with the nonce 4 zero bytes || counter
    // (little-endian), no associated data, and writes the 16-byte tag right after them. False when
    // libcrypto failed (the bytes must then not be sent).
    bool seal(std::uint8_t* data, std::size_t length, std::uint64_t counter);
    // Decrypts in place: `length` counts the tag at its end. False when the message does not
    // authenticate (the bytes are then not the plaintext).
    bool open(std::uint8_t* data, std::size_t length, std::uint64_t counter);

    // Contexts per cipher: the engine's run time has two worker threads.
    static constexpr std::size_t kContexts = 2;

  private:
    struct alignas(64) Context {
        evp_cipher_ctx_st* ctx = nullptr;
        std::atomic<bool> busy{false};
    };
    Context& take();

    std::array<Context, kContexts> contexts_;
};

}  // namespace tulvo::wireguard
