#include "Tulvo/appcore/system/AddressRedaction.hpp"

#include <arpa/inet.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "Tulvo/unicode/Unicode.hpp"

namespace tulvo::appcore::system {

namespace {

using unicode::fromUTF8;
using unicode::lowercased;
using unicode::toUTF8;

bool isNumber(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// A character that joins a name to its neighbour: a letter, a number, "-" or "_".
bool isWordCharacter(UChar32 c) {
    return u_isalpha(c) || isNumber(c) || c == '-' || c == '_';
}

// The placeholders of one call: a value (lower-cased) keeps the placeholder it got first.
class Placeholders {
  public:
    std::string of(const std::string& value, const std::string& kind) {
        auto it = table_.find(value);
        if (it != table_.end()) return it->second;
        std::string placeholder = kind + "-" + std::to_string(++counters_[kind]);
        table_.emplace(value, placeholder);
        return placeholder;
    }

  private:
    std::map<std::string, std::string> table_;
    std::map<std::string, int> counters_;
};

// Where `term` matches `text` at `at` ignoring case (simple case folding, no locale), the index
// just past the match.
std::optional<int32_t> matchAt(const icu::UnicodeString& text, int32_t at, const icu::UnicodeString& term) {
    int32_t i = at;
    for (int32_t j = 0; j < term.length();) {
        if (i >= text.length()) return std::nullopt;
        const UChar32 a = text.char32At(i);
        const UChar32 b = term.char32At(j);
        if (u_foldCase(a, U_FOLD_CASE_DEFAULT) != u_foldCase(b, U_FOLD_CASE_DEFAULT)) return std::nullopt;
        i += U16_LENGTH(a);
        j += U16_LENGTH(b);
    }
    return i;
}

// Every whole-word match of `term` replaced; the placeholder is asked for only when there is
// one, so a term that no longer occurs consumes no number.
icu::UnicodeString replaceName(const icu::UnicodeString& text, const icu::UnicodeString& term,
                               const std::function<std::string()>& placeholder) {
    icu::UnicodeString out;
    std::optional<icu::UnicodeString> replacement;
    int32_t copied = 0;
    int32_t at = 0;
    while (at < text.length()) {
        const std::optional<int32_t> end = matchAt(text, at, term);
        if (!end) {
            at += U16_LENGTH(text.char32At(at));
            continue;
        }
        const bool startsWord = at == 0 || !isWordCharacter(text.char32At(text.moveIndex32(at, -1)));
        const bool endsWord = *end >= text.length() || !isWordCharacter(text.char32At(*end));
        if (startsWord && endsWord) {
            if (!replacement) replacement = fromUTF8(placeholder());
            out.append(text, copied, at - copied);
            out.append(*replacement);
            copied = *end;
        }
        at = *end;
    }
    out.append(text, copied, text.length() - copied);
    return out;
}

struct Term {
    std::string value;
    std::string kind;
    int32_t length;  // in characters
};

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// A character that may stand right before an address: anything but an ASCII letter or digit
// and ".".
bool isLead(char c) {
    return !(isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.');
}

// Where a dotted quad that starts at `at` ends: four runs of 1 to 3 digits joined by dots (the
// last run takes up to 3 digits); npos when there is none.
std::size_t dottedQuadEnd(std::string_view text, std::size_t at) {
    std::size_t i = at;
    for (int part = 0; part < 4; ++part) {
        std::size_t digits = 0;
        while (i < text.size() && isDigit(text[i]) && digits < 3) ++i, ++digits;
        if (digits == 0) return std::string_view::npos;
        if (part == 3) break;
        if (i >= text.size() || text[i] != '.') return std::string_view::npos;
        ++i;
    }
    return i;
}

// Where a candidate IPv6 address that starts at `at` ends: hexadecimal digits, a colon, then
// one or more hexadecimal digits and colons; npos when there is none.
std::size_t colonGroupEnd(std::string_view text, std::size_t at) {
    std::size_t i = at;
    while (i < text.size() && isHex(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') return std::string_view::npos;
    ++i;
    const std::size_t rest = i;
    while (i < text.size() && (isHex(text[i]) || text[i] == ':')) ++i;
    return i == rest ? std::string_view::npos : i;
}

// The candidates of one kind, left to right without overlap: a candidate stands at the start of
// the text or right after a lead character. Each is [start, end).
std::vector<std::pair<std::size_t, std::size_t>> candidates(std::string_view text,
                                                            std::size_t (*endOf)(std::string_view,
                                                                                 std::size_t)) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    std::size_t at = 0;
    bool atStart = true;
    while (at <= text.size()) {
        if (atStart) {
            atStart = false;
            if (const std::size_t end = endOf(text, 0); end != std::string_view::npos) {
                found.emplace_back(0, end);
                at = end;
                continue;
            }
        }
        if (at >= text.size()) break;
        if (isLead(text[at])) {
            if (const std::size_t end = endOf(text, at + 1); end != std::string_view::npos) {
                found.emplace_back(at + 1, end);
                at = end;
                continue;
            }
        }
        ++at;
    }
    return found;
}

// The candidates that the system's parser accepts as addresses of the family, replaced.
std::string replaceAddresses(const std::string& text, int family, std::string_view unspecified,
                             bool checkFollowingNumber, Placeholders& placeholders) {
    std::string out;
    std::size_t copied = 0;
    for (const auto& [start, end] : candidates(text, family == AF_INET ? dottedQuadEnd : colonGroupEnd)) {
        const std::string candidate = text.substr(start, end - start);
        unsigned char parsed[16];
        if (::inet_pton(family, candidate.c_str(), parsed) != 1) continue;
        if (candidate == unspecified) continue;
        if (checkFollowingNumber && end < text.size() && text[end] == '.' && end + 1 < text.size()) {
            // A longer dotted number, such as a version with a fifth part.
            const icu::UnicodeString rest = fromUTF8(std::string_view(text).substr(end + 1, 4));
            if (!rest.isEmpty() && isNumber(rest.char32At(0))) continue;
        }
        out.append(text, copied, start - copied);
        out += placeholders.of(lowercased(candidate), family == AF_INET ? "ipv4" : "ipv6");
        copied = end;
    }
    out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace

std::string redactAddresses(std::string_view input, const std::vector<std::string>& hosts,
                            const std::vector<std::string>& domains) {
    Placeholders placeholders;

    std::vector<Term> terms;
    for (const auto& host : hosts) terms.push_back({host, "host", fromUTF8(host).countChar32()});
    for (const auto& domain : domains) terms.push_back({domain, "domain", fromUTF8(domain).countChar32()});
    std::stable_sort(terms.begin(), terms.end(),
                     [](const Term& a, const Term& b) { return a.length > b.length; });
    icu::UnicodeString named = fromUTF8(input);
    for (const Term& term : terms) {
        if (term.value.empty()) continue;
        named = replaceName(named, fromUTF8(term.value),
                            [&] { return placeholders.of(lowercased(term.value), term.kind); });
    }
    std::string text = toUTF8(named);

    text = replaceAddresses(text, AF_INET, "0.0.0.0", true, placeholders);
    text = replaceAddresses(text, AF_INET6, "::", false, placeholders);
    return text;
}

}  // namespace tulvo::appcore::system
