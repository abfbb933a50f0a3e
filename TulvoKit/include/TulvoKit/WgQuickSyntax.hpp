// The line model of wg-quick text, shared by the configuration reader and the tunnel editor,
// so that a line means the same thing in both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

struct WgQuickSyntax {
    WgQuickSyntax() = delete;

    struct Line {
        struct Kind {
            enum class Case { section, setting, blank, malformed };
            Case kind = Case::blank;
            std::string name;   // section and setting: trimmed, letter case kept
            std::string value;  // setting: trimmed, comment removed

            static Kind section(std::string name) { return {Case::section, std::move(name), {}}; }
            static Kind setting(std::string name, std::string value) {
                return {Case::setting, std::move(name), std::move(value)};
            }
            static Kind blank() { return {Case::blank, {}, {}}; }
            static Kind malformed() { return {Case::malformed, {}, {}}; }

            bool operator==(const Kind&) const = default;
        };

        // The line as written, without its line break; comments and blanks kept.
        std::string text;
        Kind kind;

        // The section or setting name in ASCII lower case; absent for blank and malformed lines.
        // A setting with an empty name has the empty key.
        std::optional<std::string> key() const;

        bool operator==(const Line&) const = default;
    };

    // Every line of `of`, in order: line breaks plus one. LF, CR and CR LF each end a line;
    // a byte-order mark that opens the text is not part of the first line. Bytes that are not
    // valid UTF-8 read as U+FFFD.
    static std::vector<Line> lines(std::string_view of);

    // The items of a setting's value: split at every ",", space and tab (compared as whole
    // characters), empty pieces dropped.
    static std::vector<std::string> listItems(std::string_view value);
};

}  // namespace tulvo
