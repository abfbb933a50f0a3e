// Memory that is overwritten with zeros before it is released.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tulvo::engine {

template <typename T>
struct ZeroingAllocator {
    using value_type = T;
    ZeroingAllocator() noexcept = default;
    template <typename U>
    ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        sodium_memzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const ZeroingAllocator<U>&) const noexcept {
        return true;
    }
};

using SecureString = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Overwrites the whole buffer of a string (its unused capacity, then its content) and empties it.
template <typename S>
void wipe_string(S& s) {
    s.resize(s.capacity());  // fills the unused capacity with zeros
    sodium_memzero(s.data(), s.size());
    s.clear();
}

using Key32 = std::array<uint8_t, 32>;

// A 32-byte secret (private or preshared key), wiped when dropped.
class SecretKey {
  public:
    SecretKey() { bytes_.fill(0); }
    explicit SecretKey(const Key32& bytes) : bytes_(bytes) {}
    SecretKey(const SecretKey&) = default;
    SecretKey& operator=(const SecretKey&) = default;
    ~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }
    const Key32& bytes() const { return bytes_; }
    Key32& bytes() { return bytes_; }
    bool operator==(const SecretKey& o) const {
        return sodium_memcmp(bytes_.data(), o.bytes_.data(), 32) == 0;
    }

  private:
    Key32 bytes_;
};

}  // namespace tulvo::engine
