#pragma once
// Hash combining for the model's value types.

#include <cstddef>
#include <functional>

namespace tulvo::detail {

inline void hashCombine(std::size_t& seed, std::size_t value) noexcept {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

template <class T>
void hashAppend(std::size_t& seed, const T& value) {
    hashCombine(seed, std::hash<T>{}(value));
}

}  // namespace tulvo::detail
