#include "TulvoKit/Redactor.hpp"

#include "TulvoKit/encoding/Base64.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tulvo {
namespace {

constexpr std::size_t kBase64KeyValues = 43;  // 32 bytes: 43 base64 characters and one "="
constexpr std::size_t kHexKeyDigits = 64;

bool isHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isAlnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool equalsFold(char c, char upper) {
    return c == upper || c == static_cast<char>(upper - 'A' + 'a');
}

struct KeyChar {
    char value;  // a character of the standard base64 alphabet
    std::size_t length;
};

// The key character at `pos`, if one starts there.
std::optional<KeyChar> keyCharAt(std::string_view s, std::size_t pos) {
    const char c = s[pos];
    if (isAlnum(c) || c == '+' || c == '/') return KeyChar{c, 1};
    if (c == '-') return KeyChar{'+', 1};
    if (c == '_') return KeyChar{'/', 1};
    if (c == '%' && pos + 2 < s.size() && s[pos + 1] == '2') {
        if (equalsFold(s[pos + 2], 'B')) return KeyChar{'+', 3};
        if (equalsFold(s[pos + 2], 'F')) return KeyChar{'/', 3};
    }
    if (c == '\\' && pos + 1 < s.size() && s[pos + 1] == '/') return KeyChar{'/', 2};
    return std::nullopt;
}

// The longest sequence of consecutive key characters from `pos`.
struct Run {
    std::vector<char> values;
    std::vector<std::size_t> starts;  // byte position of each value
    std::size_t end = 0;              // byte position after the last value
};

Run runAt(std::string_view s, std::size_t pos) {
    Run run;
    while (pos < s.size()) {
        auto kc = keyCharAt(s, pos);
        if (!kc) break;
        run.values.push_back(kc->value);
        run.starts.push_back(pos);
        pos += kc->length;
    }
    run.end = pos;
    return run;
}

// Length of the padding ("=" or "%3D") at `pos`, or 0.
std::size_t paddingAt(std::string_view s, std::size_t pos) {
    if (pos < s.size() && s[pos] == '=') return 1;
    if (pos + 2 < s.size() && s[pos] == '%' && s[pos + 1] == '3' && equalsFold(s[pos + 2], 'D')) return 3;
    return 0;
}

// Whether 43 key characters and the padding read as a 32-byte key; `canonical` asks, besides,
// that the two data-less low bits of the 43rd character be zero, as the standard encoding leaves them.
bool readsAsKey(const char* values, bool canonical) {
    std::string text(values, kBase64KeyValues);
    text += '=';
    std::array<std::uint8_t, 32> key{};
    const auto length = base64Decode(text, key, canonical ? LeftoverBits::mustBeZero : LeftoverBits::ignored);
    return length == key.size();
}

struct Found {
    std::size_t start;
    std::size_t end;
};

// Searches the run's values from index `first` on (the run's remainder after an earlier key
// counts as a run of its own).
std::optional<Found> findKey(std::string_view s, const Run& run, std::size_t first) {
    const std::size_t count = run.values.size() - first;
    const char* values = run.values.data() + first;
    auto startOf = [&](std::size_t i) { return run.starts[first + i]; };

    // 1. The first stretch of exactly 64 hexadecimal digits.
    for (std::size_t i = 0; i < count;) {
        if (!isHexDigit(values[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < count && isHexDigit(values[j])) ++j;
        if (j - i == kHexKeyDigits) return Found{startOf(i), j < count ? startOf(j) : run.end};
        i = j;
    }

    const std::size_t padding = paddingAt(s, run.end);
    // 2. Padded base64: the run's last 43 values and the padding.
    if (padding > 0) {
        if (count >= kBase64KeyValues && readsAsKey(values + count - kBase64KeyValues, false)) {
            return Found{startOf(count - kBase64KeyValues), run.end + padding};
        }
        return std::nullopt;
    }
    // 3. Unpadded base64: exactly 43 values in canonical form.
    if (count == kBase64KeyValues) {
        if (readsAsKey(values, true)) return Found{startOf(0), run.end};
        return std::nullopt;
    }
    // 4. A key broken over two pieces by blanks and at most one line break.
    if (count >= 8 && count <= 35) {
        std::size_t p = run.end;
        int breaks = 0;
        while (p < s.size() && p - run.end < 12) {
            const char c = s[p];
            if (c == ' ' || c == '\t') {
                ++p;
            } else if (c == '\r' && p + 1 < s.size() && s[p + 1] == '\n') {
                p += 2;
                ++breaks;
            } else if (c == '\r' || c == '\n') {
                ++p;
                ++breaks;
            } else if (c == '\\' && p + 1 < s.size() && s[p + 1] == 'n') {
                p += 2;
                ++breaks;
            } else {
                break;
            }
        }
        if (p == run.end || breaks > 1 || p >= s.size()) return std::nullopt;
        const Run second = runAt(s, p);
        const std::size_t secondPadding = paddingAt(s, second.end);
        if (second.values.size() != kBase64KeyValues - count || secondPadding == 0) return std::nullopt;
        std::vector<char> joined(values, values + count);
        joined.insert(joined.end(), second.values.begin(), second.values.end());
        if (!readsAsKey(joined.data(), false)) return std::nullopt;
        return Found{startOf(0), second.end + secondPadding};
    }
    return std::nullopt;
}

std::string redactOnce(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    Run run;                   // the run that `pos` lies in, once computed
    std::size_t runIndex = 0;  // index of the value at `pos` within `run`
    bool inRun = false;
    while (pos < s.size()) {
        if (!inRun) {
            if (!keyCharAt(s, pos)) {
                out.push_back(s[pos]);
                ++pos;
                continue;
            }
            run = runAt(s, pos);
            runIndex = 0;
            inRun = true;
        }
        const auto key = findKey(s, run, runIndex);
        if (!key) {
            out.append(s.substr(pos, run.end - pos));
            pos = run.end;
            inRun = false;
            continue;
        }
        out.append(s.substr(pos, key->start - pos));
        out.append(Redactor::placeholder);
        pos = key->end;
        inRun = false;
        // A hexadecimal key can end inside the run: the rest of the run is searched again.
        if (pos < run.end) {
            std::size_t i = runIndex;
            while (i < run.starts.size() && run.starts[i] < pos) ++i;
            if (i < run.starts.size() && run.starts[i] == pos) {
                runIndex = i;
                inRun = true;
            }
        }
    }
    return out;
}

}  // namespace

std::string Redactor::redact(std::string_view text) {
    // A single pass can leave a key that only stands alone once its neighbour is replaced (a
    // 43-character key glued to a 64-digit one, say). Passes repeat until nothing changes; each
    // change shortens the text, so this ends, and a second call never finds anything new.
    std::string current = redactOnce(text);
    for (;;) {
        std::string next = redactOnce(current);
        if (next == current) return current;
        current = std::move(next);
    }
}

}  // namespace tulvo
