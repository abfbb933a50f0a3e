#pragma once
// The product's sentences were first written for another desktop system. Where a sentence names
// that system, its computers or one of its places, the table here says what is true on this
// system instead; every other word of a sentence stays as written. The app, the provider and
// tulvo-netd all pass such sentences through onThisPlatform(), so the table is the one place
// where those words are decided.

#include <span>
#include <string>
#include <string_view>

namespace tulvo {

struct PlatformPhrase {
    std::string_view written;  // as the sentence was first written
    std::string_view here;     // what this system's build says
};

// Every replacement, longest phrases first where one contains another.
std::span<const PlatformPhrase> platformPhrases() noexcept;

// The text with each phrase of the table replaced wherever it occurs. A text without such
// phrases comes back unchanged.
std::string onThisPlatform(std::string_view text);

}  // namespace tulvo
