/*
 * Turns wg-quick text into classified lines and splits list values, without judging whether the
 * keys or values are meaningful. UTF-8 input is decoded to scalars at the public entry points, cut
 * and classified in that form, and encoded back on the way out. WgQuickSyntax::lines passes each
 * cut line through classify and keeps its text beside the resulting kind, so malformed lines stay
 * in the result instead of stopping the pass. Nothing is shared between calls.
 */
#include "TulvoKit/WgQuickSyntax.hpp"

#include "UnicodeText.hpp"
#include "WgQuickLines.hpp"

namespace tulvo {
namespace wgquick {

std::vector<std::u32string> cutLines(std::u32string_view text) {
    if (!text.empty() && text.front() == U'\uFEFF') text.remove_prefix(1);
    // Starting with one line means that empty text yields one empty line, and "a" followed by a
    // line feed yields two, "a" and an empty one.
    std::vector<std::u32string> lines(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char32_t c = text[i];
        if (c == U'\r') {
            if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
            lines.emplace_back();
        } else if (c == U'\n') {
            lines.emplace_back();
        } else {
            lines.back().push_back(c);
        }
    }
    return lines;
}

std::u32string_view trimBlanks(std::u32string_view s) {
    auto blank = [](char32_t c) { return c == U' ' || c == U'\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

ClassifiedLine classify(std::u32string_view line) {
    ClassifiedLine out;
    // The comment is cut before anything else, so a # inside a value ends it too; with no #, find
    // returns npos and substr keeps the whole line.
    std::u32string_view content = line.substr(0, line.find(U'#'));
    content = trimBlanks(content);
    out.content = std::u32string(content);
    if (content.empty()) {
        out.kind = WgQuickSyntax::Line::Kind::blank();
        return out;
    }
    if (content.front() == U'[') {
        if (content.size() >= 2 && content.back() == U']') {
            out.name = std::u32string(trimBlanks(content.substr(1, content.size() - 2)));
            out.kind = WgQuickSyntax::Line::Kind::section(unicode::encodeUtf8(out.name));
        } else {
            out.kind = WgQuickSyntax::Line::Kind::malformed();
        }
        return out;
    }
    // Splitting at the first = keeps later ones in the value: "PublicKey = abc=" gives the value
    // "abc=".
    const std::size_t eq = content.find(U'=');
    if (eq == std::u32string_view::npos) {
        out.kind = WgQuickSyntax::Line::Kind::malformed();
        return out;
    }
    out.name = std::u32string(trimBlanks(content.substr(0, eq)));
    out.value = std::u32string(trimBlanks(content.substr(eq + 1)));
    out.kind =
        WgQuickSyntax::Line::Kind::setting(unicode::encodeUtf8(out.name), unicode::encodeUtf8(out.value));
    return out;
}

std::vector<std::u32string> listItems(std::u32string_view value) {
    std::vector<std::u32string> items;
    const auto bounds = unicode::graphemeBoundaries(value);
    std::u32string current;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
        const std::u32string_view cluster = value.substr(bounds[b], bounds[b + 1] - bounds[b]);
        // A comma or blank with a combining mark attached is a longer cluster, so it stays in the
        // item rather than splitting it.
        const bool separator =
            cluster.size() == 1 && (cluster[0] == U',' || cluster[0] == U' ' || cluster[0] == U'\t');
        if (separator) {
            // Runs of separators add no empty items: "a, ,b" gives a and b. The clear below resets
            // the moved-from string for reuse.
            if (!current.empty()) items.push_back(std::move(current));
            current.clear();
        } else {
            current.append(cluster);
        }
    }
    if (!current.empty()) items.push_back(std::move(current));
    return items;
}

}  // namespace wgquick

std::optional<std::string> WgQuickSyntax::Line::key() const {
    switch (kind.kind) {
        case Kind::Case::section:
        case Kind::Case::setting:
            return unicode::asciiLowercased(kind.name);
        default:
            return std::nullopt;
    }
}

std::vector<WgQuickSyntax::Line> WgQuickSyntax::lines(std::string_view of) {
    const std::u32string text = unicode::decodeUtf8(of);
    std::vector<Line> out;
    for (const auto& scalars : wgquick::cutLines(text)) {
        out.push_back(Line{unicode::encodeUtf8(scalars), wgquick::classify(scalars).kind});
    }
    return out;
}

std::vector<std::string> WgQuickSyntax::listItems(std::string_view value) {
    std::vector<std::string> out;
    for (const auto& item : wgquick::listItems(unicode::decodeUtf8(value)))
        out.push_back(unicode::encodeUtf8(item));
    return out;
}

}  // namespace tulvo
