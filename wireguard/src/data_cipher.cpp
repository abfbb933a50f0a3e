/*
 * Seals and opens transport messages in place with libcrypto's ChaCha20-Poly1305. The constructor
 * keys each context once; after that a call checks the length, builds the nonce from the counter,
 * claims a context through its busy flag, runs the cipher and gives the context back whether or
 * not it succeeded. The busy flags let several threads use one object at once.
 */
#include "data_cipher.hpp"

#include <openssl/evp.h>

#include <climits>
#include <stdexcept>
#include <thread>

namespace tulvo::wireguard {

namespace {

// Counter 0x0102 becomes 00 00 00 00 02 01 00 00 00 00 00 00; the shifts give this order whatever
// the host's own.
void counterNonce(std::uint8_t nonce[12], std::uint64_t counter) {
    for (int i = 0; i < 4; ++i) nonce[i] = 0;
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

// The context a thread tries first: threads take turns, so two workers start at different ones.
std::size_t firstContext() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine % DataCipher::kContexts;
}

}  // namespace

DataCipher::DataCipher(const Bytes32& key, Mode mode) {
    const int enc = mode == Mode::seal ? 1 : 0;
    for (auto& c : contexts_) {
        c.ctx = EVP_CIPHER_CTX_new();
        if (!c.ctx ||
            EVP_CipherInit_ex2(c.ctx, EVP_chacha20_poly1305(), key.data(), nullptr, enc, nullptr) != 1) {
            // The destructor does not run when a constructor throws, so the contexts are freed
            // here; slots not reached yet are null, which the free function accepts.
            for (auto& made : contexts_) EVP_CIPHER_CTX_free(made.ctx);
            throw std::runtime_error("libcrypto could not set up ChaCha20-Poly1305");
        }
    }
}

DataCipher::~DataCipher() {
    for (auto& c : contexts_) EVP_CIPHER_CTX_free(c.ctx);
}

DataCipher::Context& DataCipher::take() {
    const std::size_t first = firstContext();
    for (unsigned round = 0;; ++round) {
        for (std::size_t i = 0; i < kContexts; ++i) {
            Context& c = contexts_[(first + i) % kContexts];
            // The load passes over a busy context without writing to its cache line. The exchange
            // decides between threads that both saw it free, and its acquire pairs with the
            // release store that ended the previous use.
            if (!c.busy.load(std::memory_order_relaxed) &&
                !c.busy.exchange(true, std::memory_order_acquire)) {
                return c;
            }
        }
        // More threads than contexts: one of them is free again after a single message.
        if (round >= 16) std::this_thread::yield();
    }
}

bool DataCipher::seal(std::uint8_t* data, std::size_t length, std::uint64_t counter) {
    if (length > INT_MAX - kTagSize) return false;
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    Context& c = take();
    int out = 0, last = 0;
    // Null cipher and key keep what the constructor set up, so only the nonce changes.
    const bool ok =
        EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce, 1, nullptr) == 1 &&
        EVP_CipherUpdate(c.ctx, data, &out, data, static_cast<int>(length)) == 1 &&
        EVP_CipherFinal_ex(c.ctx, data + out, &last) == 1 && static_cast<std::size_t>(out + last) == length &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), data + length) == 1;
    c.busy.store(false, std::memory_order_release);
    return ok;
}

bool DataCipher::open(std::uint8_t* data, std::size_t length, std::uint64_t counter) {
    if (length < kTagSize || length > INT_MAX) return false;
    const std::size_t plain = length - kTagSize;
    std::uint8_t nonce[12];
    counterNonce(nonce, counter);
    Context& c = take();
    int out = 0, last = 0;
    // The tag must be set before the final call, which compares it. The data is overwritten before
    // that check, so a false result can leave the buffer altered.
    const bool ok =
        EVP_CipherInit_ex2(c.ctx, nullptr, nullptr, nonce, 0, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize), data + plain) == 1 &&
        EVP_CipherUpdate(c.ctx, data, &out, data, static_cast<int>(plain)) == 1 &&
        EVP_CipherFinal_ex(c.ctx, data + out, &last) == 1 && static_cast<std::size_t>(out + last) == plain;
    c.busy.store(false, std::memory_order_release);
    return ok;
}

}  // namespace tulvo::wireguard
