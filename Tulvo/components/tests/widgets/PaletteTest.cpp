#include "Tulvo/components/Palette.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "WidgetTestApp.hpp"

namespace tulvo {
namespace {

constexpr Appearance dark{ColorScheme::dark};
constexpr Appearance contrast{ColorScheme::light, ColorSchemeContrast::increased};

class PaletteTest : public testing::WidgetTest {
  protected:
    void TearDown() override { AppearanceSource::instance().setCurrent(Appearance{}); }
};

TEST_F(PaletteTest, AWidgetGetsTheNearestAppearance) {
    QWidget window;
    auto* pane = new QWidget(&window);
    auto* label = new QLabel(pane);
    EXPECT_EQ(appearanceOf(label), Appearance{});

    setAppearance(pane, dark);
    EXPECT_EQ(appearanceOf(label), dark);
    EXPECT_EQ(appearanceOf(&window), Appearance{});
    // Its palette follows, so Qt's own widgets draw in the same colours.
    EXPECT_EQ(label->palette().color(QPalette::Window),
              toQColor(resolve(SystemColor::windowBackground, dark)));
    EXPECT_EQ(inkColor(Ink::error, label), toQColor(resolve(Ink::error, dark)));

    setBackgroundProminence(pane, BackgroundProminence::increased);
    EXPECT_EQ(inkColor(Ink::error, label), QColor(Qt::white));
    EXPECT_EQ(backgroundProminenceOf(&window), BackgroundProminence::standard);

    // The app-wide appearance reaches what has none of its own.
    AppearanceSource::instance().setCurrent(contrast);
    EXPECT_EQ(appearanceOf(&window), contrast);
    EXPECT_EQ(appearanceOf(label), dark);
}

TEST_F(PaletteTest, WatchersHearEveryChangeThatReachesThem) {
    QWidget window;
    auto* pane = new QWidget(&window);
    auto* label = new QLabel;
    std::vector<Appearance> seen;
    watchAppearance(label, [&] { seen.push_back(appearanceOf(label)); });
    ASSERT_EQ(seen.size(), 1u);  // at once

    AppearanceSource::instance().setCurrent(dark);  // app-wide
    EXPECT_EQ(seen.back(), dark);

    setAppearance(pane, contrast);
    label->setParent(pane);  // a new parent brings its appearance
    EXPECT_EQ(seen.back(), contrast);

    setAppearance(pane, Appearance{});  // an ancestor's own appearance changes
    EXPECT_EQ(seen.back(), Appearance{});
}

TEST_F(PaletteTest, GuessesTheSchemeFromAPalette) {
    EXPECT_EQ(AppearanceSource::guessFrom(paletteFor(dark)).colorScheme, ColorScheme::dark);
    EXPECT_EQ(AppearanceSource::guessFrom(paletteFor(Appearance{})).colorScheme, ColorScheme::light);
}

}  // namespace
}  // namespace tulvo
