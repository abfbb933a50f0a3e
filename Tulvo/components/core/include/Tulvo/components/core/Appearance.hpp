#pragma once
// The app's colours. Every view draws in the colours of an Appearance, which the app injects (the
// desktop offers no colour-scheme or contrast setting the toolkit could read): light or dark, and
// standard or increased contrast. Ink is the app's own set of four semantic colours for status
// marks, secondary texts and error marks; SystemColor names the few platform colours the views
// use besides them (text, accent, fills, backgrounds). Both resolve here to plain RGB values; the
// widgets turn them into palettes and pens (Tulvo/components/Palette.hpp).
//
// Plain value code without Qt.

#include <cstdint>
#include <string_view>

namespace tulvo::components::core {

enum class ColorScheme { light, dark };
enum class ColorSchemeContrast { standard, increased };

// How prominent the background behind a mark is: increased inside a selected, highlighted row.
enum class BackgroundProminence { standard, increased };

struct Appearance {
    ColorScheme colorScheme = ColorScheme::light;
    ColorSchemeContrast contrast = ColorSchemeContrast::standard;
    bool reduceTransparency = false;
    bool reduceMotion = false;

    constexpr bool isDark() const noexcept { return colorScheme == ColorScheme::dark; }
    constexpr bool hasIncreasedContrast() const noexcept {
        return contrast == ColorSchemeContrast::increased;
    }

    friend bool operator==(const Appearance&, const Appearance&) = default;
};

// The app's semantic colours, in this order.
enum class Ink {
    secondary,  // secondary text and marks, a tunnel that is off
    healthy,    // a connected tunnel that works
    warning,    // connecting or degraded, marks that ask for action
    error,      // errors, invalid entries, a failed tunnel
};

// An sRGB colour, each component from 0 to 1.
struct Rgb {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The colour of an Ink drawn in the given appearance on a background of the given prominence.
Rgb resolve(Ink ink, const Appearance& appearance,
            BackgroundProminence prominence = BackgroundProminence::standard) noexcept;

// The platform colours the views use.
enum class SystemColor {
    label,              // primary text and symbols
    placeholder,        // placeholder text of empty fields
    accent,             // focus rings, drop highlights, selection
    onAccent,           // text and symbols drawn on the accent colour
    link,               // link-style buttons and links
    quaternaryFill,     // faint fills: token chips, hovered rows and buttons
    separator,          // dividers and field borders
    windowBackground,   // behind the content of a window
    controlBackground,  // buttons and other raised controls
    textBackground,     // text fields and lists
};

Rgb resolve(SystemColor color, const Appearance& appearance) noexcept;

// How well two opaque colours read against each other: the ratio of their relative luminances
// (each plus 0.05, the lighter over the darker), from 1 (the same) to 21 (black and white).
double contrastRatio(const Rgb& a, const Rgb& b) noexcept;

}  // namespace tulvo::components::core
