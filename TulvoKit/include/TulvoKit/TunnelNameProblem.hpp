// Why a tunnel name is refused.
#pragma once

#include <cstdint>
#include <string>

namespace tulvo {

struct TunnelNameProblem {
    enum class Kind { forbiddenCharacter, empty, tooLong, surroundingWhitespace, forbiddenFirstCharacter };

    Kind kind = Kind::empty;
    // forbiddenCharacter: the first forbidden character's code point (U+FFFD for bytes that
    // are not valid UTF-8); 0 for the other cases.
    std::uint32_t codePoint = 0;

    static TunnelNameProblem forbiddenCharacter(std::uint32_t codePoint) {
        return {Kind::forbiddenCharacter, codePoint};
    }
    static TunnelNameProblem empty() { return {Kind::empty, 0}; }
    static TunnelNameProblem tooLong() { return {Kind::tooLong, 0}; }
    static TunnelNameProblem surroundingWhitespace() { return {Kind::surroundingWhitespace, 0}; }
    static TunnelNameProblem forbiddenFirstCharacter() { return {Kind::forbiddenFirstCharacter, 0}; }

    // The user-facing sentence.
    std::string message() const;

    bool operator==(const TunnelNameProblem&) const = default;
};

}  // namespace tulvo
