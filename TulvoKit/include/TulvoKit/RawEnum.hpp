#pragma once
// Support for enumerations with text raw values.
//
// Each such type is a small class around an unscoped `Case` enumeration, so that cases read
// `TunnelHealth::healthy`, values switch and compare like enumerators, and the type still carries
// `rawValue()`, `fromRawValue()` and constants of its own.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string_view>

namespace tulvo::detail {

template <std::size_t N>
constexpr std::optional<std::size_t> rawValueIndex(const std::array<std::string_view, N>& rawValues,
                                                   std::string_view text) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        if (rawValues[i] == text) return i;
    }
    return std::nullopt;
}

}  // namespace tulvo::detail

// Declares the members every raw-value enumeration has. `Type` is the class, `N` the number of cases;
// the class declares `enum Case` and `static constexpr std::array<std::string_view, N> rawValues` first.
#define TULVO_RAW_ENUM_MEMBERS(Type, N)                                                 \
  public:                                                                               \
    /* The first case, so that holders of the type can be default-constructed. */       \
    constexpr Type() noexcept : value_(static_cast<Case>(0)) {}                         \
    constexpr Type(Case value) noexcept : value_(value) {}                              \
    constexpr operator Case() const noexcept {                                          \
        return value_;                                                                  \
    }                                                                                   \
    constexpr Case value() const noexcept {                                             \
        return value_;                                                                  \
    }                                                                                   \
    constexpr std::string_view rawValue() const noexcept {                              \
        return rawValues[value_];                                                       \
    }                                                                                   \
    static constexpr std::optional<Type> fromRawValue(std::string_view text) noexcept { \
        if (auto index = ::tulvo::detail::rawValueIndex(rawValues, text)) {             \
            return Type(static_cast<Case>(*index));                                     \
        }                                                                               \
        return std::nullopt;                                                            \
    }                                                                                   \
    static constexpr std::array<Case, N> allCases() noexcept {                          \
        std::array<Case, N> cases{};                                                    \
        for (std::size_t i = 0; i < N; ++i) cases[i] = static_cast<Case>(i);            \
        return cases;                                                                   \
    }                                                                                   \
    friend std::ostream& operator<<(std::ostream& out, Type value) {                    \
        return out << value.rawValue();                                                 \
    }                                                                                   \
                                                                                        \
  private:                                                                              \
    Case value_;                                                                        \
                                                                                        \
  public:

// Specialises std::hash for a raw-value enumeration (use at global scope).
#define TULVO_RAW_ENUM_HASH(Type)                                     \
    template <>                                                       \
    struct std::hash<Type> {                                          \
        std::size_t operator()(Type value) const noexcept {           \
            return std::hash<int>{}(static_cast<int>(value.value())); \
        }                                                             \
    };
