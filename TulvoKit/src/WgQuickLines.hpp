// Line cutting and classification shared by WgQuickSyntax and the reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "TulvoKit/WgQuickSyntax.hpp"

namespace tulvo::wgquick {

// The text's lines as Unicode scalars, without their breaks (leading BOM dropped).
std::vector<std::u32string> cutLines(std::u32string_view text);

struct ClassifiedLine {
    WgQuickSyntax::Line::Kind kind;
    std::u32string content;  // comment removed, spaces and tabs trimmed
    // The name and value of a setting, and the name of a section, as scalars.
    std::u32string name;
    std::u32string value;
};

ClassifiedLine classify(std::u32string_view line);

std::u32string_view trimBlanks(std::u32string_view s);
std::vector<std::u32string> listItems(std::u32string_view value);

}  // namespace tulvo::wgquick
