/*
 * Checks how inks and system colours resolve for an appearance, and that the resulting pairs stay
 * readable. The ink tests pin exact colours and the order in which prominence, contrast and scheme
 * decide; the colour tests first check contrastRatio against known values, then use it to hold
 * text, marks and accents to minimum ratios.
 */
#include "Tulvo/components/core/Appearance.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tulvo::components::core {
namespace {

// The tests take a default Appearance to be the light scheme at standard contrast.
constexpr Appearance light{};
constexpr Appearance dark{ColorScheme::dark};
constexpr Appearance lightIncreased{ColorScheme::light, ColorSchemeContrast::increased};
constexpr Appearance darkIncreased{ColorScheme::dark, ColorSchemeContrast::increased};
constexpr Rgb white{1, 1, 1};
constexpr Rgb black{0, 0, 0};

TEST(InkTest, ResolvesByCaseAndSchemeAtStandardContrast) {
    const struct {
        Ink ink;
        Rgb light;
        Rgb dark;
    } cases[] = {
        {Ink::secondary, {0.34, 0.34, 0.34}, {0.78, 0.78, 0.78}},
        {Ink::healthy, {0.02, 0.45, 0.21}, {0.25, 0.85, 0.45}},
        {Ink::warning, {0.68, 0.31, 0.02}, {1.0, 0.65, 0.28}},
        {Ink::error, {0.73, 0.10, 0.16}, {1.0, 0.56, 0.55}},
    };
    // The colours are compared exactly, so a change to the palette has to be repeated in this
    // table. On a failure the ink's number is printed.
    for (const auto& c : cases) {
        EXPECT_EQ(resolve(c.ink, light), c.light) << static_cast<int>(c.ink);
        EXPECT_EQ(resolve(c.ink, dark), c.dark) << static_cast<int>(c.ink);
    }
}

TEST(InkTest, ProminenceWinsOverContrastAndContrastOverHue) {
    for (const Ink ink : {Ink::secondary, Ink::healthy, Ink::warning, Ink::error}) {
        // Increased contrast drops the hues: black on light, white on dark.
        EXPECT_EQ(resolve(ink, lightIncreased), black);
        EXPECT_EQ(resolve(ink, darkIncreased), white);
        // Inside a highlighted row every mark is white, whatever the scheme and contrast.
        for (const Appearance& a : {light, dark, lightIncreased, darkIncreased})
            EXPECT_EQ(resolve(ink, a, BackgroundProminence::increased), white);
    }
}

TEST(InkTest, ReduceTransparencyAndMotionLeaveColoursAlone) {
    // Starting from a copy of dark leaves the two flags as the only difference between the sides
    // compared.
    Appearance reduced = dark;
    reduced.reduceTransparency = true;
    reduced.reduceMotion = true;
    EXPECT_EQ(resolve(Ink::warning, reduced), resolve(Ink::warning, dark));
}

// Text and marks must stay readable on every background the views draw them on.
TEST(SystemColorTest, ContrastRunsFromOneForTheSameColourToTwentyOneForBlackOnWhite) {
    // The ratio is (lighter + 0.05) / (darker + 0.05) in relative luminance, so white on black
    // gives 1.05 / 0.05 = 21. The next line swaps the arguments to show that their order does not
    // matter.
    EXPECT_DOUBLE_EQ(contrastRatio(Rgb{0, 0, 0}, Rgb{1, 1, 1}), 21);
    EXPECT_DOUBLE_EQ(contrastRatio(Rgb{1, 1, 1}, Rgb{0, 0, 0}), 21);
    EXPECT_DOUBLE_EQ(contrastRatio(Rgb{0.4, 0.5, 0.6}, Rgb{0.4, 0.5, 0.6}), 1);
    // Mid grey has a luminance of about 0.214 once the sRGB curve is undone, and 1.05 / 0.264 is
    // about 3.98. Using 0.5 directly would give about 1.91.
    EXPECT_NEAR(contrastRatio(Rgb{0.5, 0.5, 0.5}, Rgb{1, 1, 1}), 3.98, 0.01);
}

TEST(SystemColorTest, TextAndInksAreReadableOnEveryBackground) {
    const struct {
        Appearance appearance;
        // 4.5 and 7 are the WCAG minimums for normal text at levels AA and AAA.
        double minimum;  // contrast ratio
    } cases[] = {{light, 4.5}, {dark, 4.5}, {lightIncreased, 7}, {darkIncreased, 7}};
    for (const auto& c : cases) {
        for (const SystemColor background :
             {SystemColor::windowBackground, SystemColor::controlBackground, SystemColor::textBackground}) {
            const Rgb bg = resolve(background, c.appearance);
            // Only the label has to meet the stricter 7 at increased contrast; links and inks are
            // held to 4.5 in all four appearances.
            EXPECT_GE(contrastRatio(resolve(SystemColor::label, c.appearance), bg), c.minimum);
            EXPECT_GE(contrastRatio(resolve(SystemColor::link, c.appearance), bg), 4.5);
            for (const Ink ink : {Ink::secondary, Ink::healthy, Ink::warning, Ink::error})
                EXPECT_GE(contrastRatio(resolve(ink, c.appearance), bg), 4.5)
                    << static_cast<int>(ink) << " on " << static_cast<int>(background);
        }
        // Selected text on the accent colour; the accent's rings and highlights on the window.
        EXPECT_GE(contrastRatio(resolve(SystemColor::onAccent, c.appearance),
                                resolve(SystemColor::accent, c.appearance)),
                  4.5);
        // Rings and highlights are not text, so the lower WCAG minimum of 3 for graphics applies.
        EXPECT_GE(contrastRatio(resolve(SystemColor::accent, c.appearance),
                                resolve(SystemColor::windowBackground, c.appearance)),
                  3);
    }
}

}  // namespace
}  // namespace tulvo::components::core
