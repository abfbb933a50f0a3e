/*
 * Checks how a widget finds its appearance and its colours: from the nearest ancestor that has an
 * appearance set, otherwise from the app-wide source. The tests nest a label in a pane and a
 * window, change one level at a time and read the result at the others. Watchers are checked to be
 * called for changes at any of these levels.
 */
#include "Tulvo/components/Palette.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

constexpr core::Appearance dark{core::ColorScheme::dark};
constexpr core::Appearance contrast{core::ColorScheme::light, core::ColorSchemeContrast::increased};

class PaletteTest : public testing::WidgetTest {
  protected:
    // The source outlives a single test, so it is reset here, also when a fatal check ends a test
    // early.
    void TearDown() override { AppearanceSource::instance().setCurrent(core::Appearance{}); }
};

TEST_F(PaletteTest, AWidgetGetsTheNearestAppearance) {
    QWidget window;
    auto* pane = new QWidget(&window);
    auto* label = new QLabel(pane);
    EXPECT_EQ(appearanceOf(label), core::Appearance{});

    setAppearance(pane, dark);
    EXPECT_EQ(appearanceOf(label), dark);
    EXPECT_EQ(appearanceOf(&window), core::Appearance{});
    // Its palette follows, so Qt's own widgets draw in the same colours.
    EXPECT_EQ(label->palette().color(QPalette::Window),
              toQColor(resolve(core::SystemColor::windowBackground, dark)));
    EXPECT_EQ(inkColor(core::Ink::error, label), toQColor(resolve(core::Ink::error, dark)));

    setBackgroundProminence(pane, core::BackgroundProminence::increased);
    // The prominence set on the pane reaches the label inside it and turns the error ink white,
    // overriding the dark appearance's colour, while the window above keeps the standard one.
    EXPECT_EQ(inkColor(core::Ink::error, label), QColor(Qt::white));
    EXPECT_EQ(backgroundProminenceOf(&window), core::BackgroundProminence::standard);

    // The app-wide appearance reaches what has none of its own.
    AppearanceSource::instance().setCurrent(contrast);
    EXPECT_EQ(appearanceOf(&window), contrast);
    // The pane's own appearance still wins over the app-wide one.
    EXPECT_EQ(appearanceOf(label), dark);
}

TEST_F(PaletteTest, WatchersHearEveryChangeThatReachesThem) {
    QWidget window;
    auto* pane = new QWidget(&window);
    auto* label = new QLabel;
    std::vector<core::Appearance> seen;
    watchAppearance(label, [&] { seen.push_back(appearanceOf(label)); });
    ASSERT_EQ(seen.size(), 1u);  // at once

    AppearanceSource::instance().setCurrent(dark);  // app-wide
    EXPECT_EQ(seen.back(), dark);

    setAppearance(pane, contrast);
    // The pane was changed while the label stood outside it, so the watcher's news comes from the
    // move alone.
    label->setParent(pane);  // a new parent brings its appearance
    EXPECT_EQ(seen.back(), contrast);

    setAppearance(pane, core::Appearance{});  // an ancestor's own appearance changes
    EXPECT_EQ(seen.back(), core::Appearance{});
}

TEST_F(PaletteTest, GuessesTheSchemeFromAPalette) {
    // A round trip: the palette built for a scheme must be recognised as that scheme.
    EXPECT_EQ(AppearanceSource::guessFrom(paletteFor(dark)).colorScheme, core::ColorScheme::dark);
    EXPECT_EQ(AppearanceSource::guessFrom(paletteFor(core::Appearance{})).colorScheme,
              core::ColorScheme::light);
}

}  // namespace
}  // namespace tulvo::components
