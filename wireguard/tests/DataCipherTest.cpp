// The transport data AEAD on libcrypto, checked against libsodium's ChaCha20-Poly1305 (the
// handshake's, independently implemented) in both directions.
#include "data_cipher.hpp"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sodium.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace tulvo::wireguard;

namespace {

// Every allocation libcrypto makes in this process, counted from before its first one, and the blocks it
// frees that still hold the watched key.
std::atomic<std::uint64_t> cryptoAllocations{0};
// Null turns the search in countedFree off. While it is set, it must point to 32 readable bytes,
// because each block libcrypto frees is compared with them.
std::atomic<const std::uint8_t*> watchedKey{nullptr};
std::atomic<std::uint64_t> freedWithKey{0};

// The unused parameters are the source file and line that libcrypto passes to its memory hooks;
// the signature has to match for CRYPTO_set_mem_functions.
void* countedMalloc(std::size_t n, const char*, int) {
    cryptoAllocations.fetch_add(1);
    return std::malloc(n);
}
void* countedRealloc(void* p, std::size_t n, const char*, int) {
    cryptoAllocations.fetch_add(1);
    return std::realloc(p, n);
}
// Looks through a block before handing it back, since its contents may no longer be read after
// std::free. The search costs nothing to correctness when no key is watched: the block is then
// simply freed.
void countedFree(void* p, const char*, int) {
    const std::uint8_t* key = watchedKey.load();
    if (p && key) {
        const auto* block = static_cast<const std::uint8_t*>(p);
        // libcrypto passes no size on free, so the allocator is asked. The answer can exceed what
        // was requested, and the whole usable block is searched.
        const std::size_t size = ::malloc_usable_size(p);
        // std::search returns the end of the block when the key is absent. Only the 32 bytes in
        // one unbroken run count as a match.
        if (std::search(block, block + size, key, key + 32) != block + size) freedWithKey.fetch_add(1);
    }
    std::free(p);
}
// Set during static initialization, before main runs a test, because libcrypto refuses new memory
// functions once it has allocated. The result is kept so that the tests relying on the counters
// can assert it first.
const bool countingAllocations = CRYPTO_set_mem_functions(countedMalloc, countedRealloc, countedFree) == 1;

// Gives each seed its own repeatable key: seed 1 yields the bytes 31, 32, up to 62. The cast wraps
// larger sums modulo 256.
Bytes32 keyOf(std::uint8_t seed) {
    Bytes32 k;
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return k;
}

// Returns n patterned bytes (3, 10, 17, ...) followed by kTagSize zero bytes, the room that
// sealing in place needs for its tag. With n = 0 only the tag room remains.
std::vector<std::uint8_t> plainOf(std::size_t n) {
    std::vector<std::uint8_t> p(n + kTagSize);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return p;
}

// Builds the 12-byte nonce as four zero bytes and then the counter in little-endian order. Counter
// 1 << 32, for example, sets only nonce[8] to 1.
void sodiumNonce(std::uint8_t nonce[12], std::uint64_t counter) {
    std::memset(nonce, 0, 12);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

TEST(DataCipher, AgreesWithLibsodiumBothWays) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes32 key = keyOf(1);
    DataCipher sealer(key, DataCipher::Mode::seal), opener(key, DataCipher::Mode::open);
    // Keepalive, below, at and past one block, a full packet, the largest buffer; counters around
    // the 32-bit boundary and the last one the protocol allows.
    for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 63u, 64u, 65u, 1420u, 4096u}) {
        for (std::uint64_t counter : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFFFFFFFF},
                                      std::uint64_t{1} << 32, ~std::uint64_t{0} - (std::uint64_t{1} << 13)}) {
            SCOPED_TRACE(testing::Message() << n << " bytes, counter " << counter);
            std::uint8_t nonce[12];
            sodiumNonce(nonce, counter);
            const auto plain = plainOf(n);

            auto ours = plain;
            ASSERT_TRUE(sealer.seal(ours.data(), n, counter));
            auto theirs = plain;
            // Encrypts in place and puts the tag right behind the ciphertext, the layout seal
            // leaves, so that one comparison covers both.
            crypto_aead_chacha20poly1305_ietf_encrypt_detached(theirs.data(), theirs.data() + n, nullptr,
                                                               theirs.data(), n, nullptr, 0, nullptr, nonce,
                                                               key.data());
            EXPECT_EQ(ours, theirs);

            // Opens libsodium's output rather than our own, so a mistake shared by seal and open
            // could not cancel itself out.
            ASSERT_TRUE(opener.open(theirs.data(), n + kTagSize, counter));
            EXPECT_TRUE(
                std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n), theirs.begin()));
        }
    }
}

TEST(DataCipher, RefusesWhatDoesNotAuthenticate) {
    const Bytes32 key = keyOf(2);
    DataCipher sealer(key, DataCipher::Mode::seal), opener(key, DataCipher::Mode::open);
    DataCipher otherKey(keyOf(3), DataCipher::Mode::open);
    constexpr std::size_t n = 100;
    auto sealed = plainOf(n);
    ASSERT_TRUE(sealer.seal(sealed.data(), n, 7));
    struct Case {
        const char* name;
        std::size_t flip;  // byte whose low bit is flipped; n + kTagSize for none
        std::uint64_t counter;
        DataCipher* cipher;
    };
    const Case cases[] = {
        {"ciphertext", 10, 7, &opener},
        {"tag", n + 3, 7, &opener},
        {"counter", n + kTagSize, 8, &opener},
        {"key", n + kTagSize, 7, &otherKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // open works in place, so each case starts from a fresh copy of the sealed message.
        auto copy = sealed;
        // For the counter and key cases flip equals the buffer size, so no byte changes and only
        // the counter or the key is wrong.
        if (c.flip < copy.size()) copy[c.flip] ^= 1;
        EXPECT_FALSE(c.cipher->open(copy.data(), copy.size(), c.counter));
    }
    EXPECT_FALSE(opener.open(sealed.data(), kTagSize - 1, 7));  // shorter than a tag
    // A refusal leaves the context usable for the next message.
    auto copy = sealed;
    EXPECT_TRUE(opener.open(copy.data(), copy.size(), 7));
}

TEST(DataCipher, MoreThreadsThanContextsEachGetTheirOwnRightAnswers) {
    ASSERT_GE(sodium_init(), 0);
    const Bytes32 key = keyOf(4);
    DataCipher sealer(key, DataCipher::Mode::seal), opener(key, DataCipher::Mode::open);
    constexpr int kThreads = static_cast<int>(DataCipher::kContexts) + 2;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t i = 0; i < 2000; ++i) {
                // Interleaves the threads' counters so that no two messages under this key share a
                // nonce: thread t uses t, t + kThreads, t + 2 * kThreads and so on.
                const std::uint64_t counter = i * kThreads + static_cast<std::uint64_t>(t);
                // Sizes run from 1 to 1500 bytes: counter 1499 gives 1500, and counter 1500 starts
                // again at 1.
                const std::size_t n = 1 + counter % 1500;
                auto buf = plainOf(n);
                const auto plain = buf;
                if (!sealer.seal(buf.data(), n, counter)) ++wrong;
                std::uint8_t nonce[12];
                sodiumNonce(nonce, counter);
                auto check = plain;
                crypto_aead_chacha20poly1305_ietf_encrypt_detached(check.data(), check.data() + n, nullptr,
                                                                   check.data(), n, nullptr, 0, nullptr,
                                                                   nonce, key.data());
                // The order matters: the sealed bytes must be compared before open overwrites them
                // with the plaintext.
                if (buf != check || !opener.open(buf.data(), n + kTagSize, counter) ||
                    !std::equal(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n), buf.begin())) {
                    ++wrong;
                }
            }
        });
    }
    // The threads hold references to the ciphers, the key and the count, so they must end before
    // the result is read and those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

// A keypair's ciphers go with it: libcrypto must not give back memory that still holds the key.
TEST(DataCipher, LeavesNoKeyInTheMemoryItGivesBack) {
    ASSERT_TRUE(countingAllocations) << "libcrypto allocated before the test could count";
    const Bytes32 key = keyOf(6);
    // Watching starts before the ciphers exist and lasts past the inner scope, so the frees made
    // by their destructors are searched too.
    watchedKey.store(key.data());
    {
        DataCipher sealer(key, DataCipher::Mode::seal), opener(key, DataCipher::Mode::open);
        auto buf = plainOf(1420);
        ASSERT_TRUE(sealer.seal(buf.data(), 1420, 1));
        ASSERT_TRUE(opener.open(buf.data(), buf.size(), 1));
    }
    // Cleared before key leaves scope, or later frees would read through a dangling pointer.
    watchedKey.store(nullptr);
    EXPECT_EQ(freedWithKey.load(), 0u);
}

TEST(DataCipher, AllocatesNothingPerMessage) {
    ASSERT_TRUE(countingAllocations) << "libcrypto allocated before the test could count";
    DataCipher sealer(keyOf(5), DataCipher::Mode::seal), opener(keyOf(5), DataCipher::Mode::open);
    auto buf = plainOf(1420);
    // One message each way comes before the baseline, so anything allocated on first use is not
    // charged to the loop.
    ASSERT_TRUE(sealer.seal(buf.data(), 1420, 0));
    ASSERT_TRUE(opener.open(buf.data(), buf.size(), 0));
    const std::uint64_t before = cryptoAllocations.load();
    for (std::uint64_t counter = 1; counter <= 1000; ++counter) {
        ASSERT_TRUE(sealer.seal(buf.data(), 1420, counter));
        ASSERT_TRUE(opener.open(buf.data(), buf.size(), counter));
        // buf holds plaintext again here, with one bit changed, so the next open is refused. This
        // puts the refusal path under the same allocation check as the successful ones.
        buf[5] ^= 1;
        EXPECT_FALSE(opener.open(buf.data(), buf.size(), counter));
    }
    EXPECT_EQ(cryptoAllocations.load(), before);
}

}  // namespace
