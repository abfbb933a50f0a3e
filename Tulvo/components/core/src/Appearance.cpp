/*
 * Turns a named colour and the current appearance into a concrete RGB value, and measures how far
 * two such values stand apart. Both resolve overloads choose between light, dark and
 * increased-contrast variants: the one for Ink first settles prominence and increased contrast,
 * which override the ink itself, while the one for SystemColor picks from four variants held in a
 * Shades. No state is kept between calls.
 */
#include "Tulvo/components/core/Appearance.hpp"

#include <algorithm>
#include <cmath>

namespace tulvo::components::core {

namespace {

constexpr Rgb grey(double white, double alpha = 1) {
    return Rgb{white, white, white, alpha};
}

// One colour per scheme and contrast.
struct Shades {
    // The initialisers below are positional, so each must list its colours in this order: light,
    // dark, light with increased contrast, dark with increased contrast.
    Rgb light;
    Rgb dark;
    Rgb lightIncreased;
    Rgb darkIncreased;

    constexpr const Rgb& in(const Appearance& appearance) const {
        if (appearance.hasIncreasedContrast()) return appearance.isDark() ? darkIncreased : lightIncreased;
        return appearance.isDark() ? dark : light;
    }
};

}  // namespace

Rgb resolve(Ink ink, const Appearance& appearance, BackgroundProminence prominence) noexcept {
    // Inside a highlighted row every mark is white, whatever it says.
    if (prominence == BackgroundProminence::increased) return grey(1);
    // With increased contrast the marks keep their symbols and lose their hues.
    if (appearance.hasIncreasedContrast()) return appearance.isDark() ? grey(1) : grey(0);
    const bool dark = appearance.isDark();
    switch (ink) {
        case Ink::secondary:
            return dark ? grey(0.78) : grey(0.34);
        case Ink::healthy:
            return dark ? Rgb{0.25, 0.85, 0.45} : Rgb{0.02, 0.45, 0.21};
        case Ink::warning:
            return dark ? Rgb{1.0, 0.65, 0.28} : Rgb{0.68, 0.31, 0.02};
        case Ink::error:
            return dark ? Rgb{1.0, 0.56, 0.55} : Rgb{0.73, 0.10, 0.16};
    }
    // Reached only by a value that no case names.
    return grey(0);
}

Rgb resolve(SystemColor color, const Appearance& appearance) noexcept {
    switch (color) {
        case SystemColor::label:
            return Shades{grey(0.11), grey(0.93), grey(0), grey(1)}.in(appearance);
        case SystemColor::placeholder:
            return Shades{grey(0.52), grey(0.56), grey(0.30), grey(0.75)}.in(appearance);
        case SystemColor::accent:
            return Shades{{0.00, 0.40, 0.85}, {0.08, 0.42, 0.88}, {0.00, 0.27, 0.66}, {0.55, 0.75, 1.00}}.in(
                appearance);
        case SystemColor::link:
            return Shades{{0.00, 0.36, 0.78}, {0.45, 0.70, 1.00}, {0.00, 0.25, 0.62}, {0.60, 0.80, 1.00}}.in(
                appearance);
        case SystemColor::onAccent:
            // Black in the last variant because the accent there is a pale blue, on which white
            // would be hard to read.
            return Shades{grey(1), grey(1), grey(1), grey(0)}.in(appearance);
        case SystemColor::quaternaryFill:
            return Shades{grey(0, 0.07), grey(1, 0.12), grey(0, 0.16), grey(1, 0.26)}.in(appearance);
        case SystemColor::separator:
            return Shades{grey(0, 0.16), grey(1, 0.18), grey(0, 0.75), grey(1, 0.80)}.in(appearance);
        case SystemColor::windowBackground:
            return Shades{grey(0.94), grey(0.14), grey(1), grey(0)}.in(appearance);
        case SystemColor::controlBackground:
            return Shades{grey(0.99), grey(0.25), grey(1), grey(0.10)}.in(appearance);
        case SystemColor::textBackground:
            return Shades{grey(1), grey(0.11), grey(1), grey(0)}.in(appearance);
    }
    return grey(0);
}

namespace {

double relativeLuminance(const Rgb& c) noexcept {
    const auto channel = [](double v) {
        // Undoes the sRGB gamma curve, since the weights below apply to linear light; very dark
        // values use the straight segment. The weights add up to 1, so white has luminance 1 and
        // black 0.
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red) + 0.7152 * channel(c.green) + 0.0722 * channel(c.blue);
}

}  // namespace

// The lighter colour is divided by the darker, so argument order does not matter. Black and white
// give (1 + 0.05) / (0 + 0.05) = 21, equal luminances give 1. Alpha is not read: grey(0, 0.07)
// measures as solid black.
double contrastRatio(const Rgb& a, const Rgb& b) noexcept {
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

}  // namespace tulvo::components::core
