// Small text helpers shared by the engine's components.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tulvo::engine {

inline std::string to_text(std::string_view s) {
    return std::string(s);
}
inline std::string to_text(const std::string& s) {
    return s;
}
inline std::string to_text(const char* s) {
    return s ? std::string(s) : std::string();
}
inline std::string to_text(bool b) {
    return b ? "true" : "false";
}
template <typename T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)&&(!std::is_same_v<T, char>)std::string
    to_text(T v) {
    return std::to_string(v);
}

// Fills each "{}" of the template with the next argument, in order.
template <typename... Args>
std::string format_text(std::string_view templ, const Args&... args) {
    std::string parts[] = {to_text(args)..., std::string()};
    std::string out;
    out.reserve(templ.size() + 32);
    size_t next = 0;
    for (size_t i = 0; i < templ.size(); ++i) {
        if (templ[i] == '{' && i + 1 < templ.size() && templ[i + 1] == '}' && next < sizeof...(Args)) {
            out += parts[next++];
            ++i;
        } else {
            out += templ[i];
        }
    }
    return out;
}

// Length of the well-formed UTF-8 sequence at `pos` (no overlong forms, no surrogates, nothing above
// U+10FFFF), or 0 when there is none. `pos` must be inside `s`.
size_t utf8_sequence_length(std::string_view s, size_t pos);

// Whether all of `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s);

// A system error as the engine writes it: the system's description, " (os error ", the number and ")".
std::string os_error_text(int err);

}  // namespace tulvo::engine
