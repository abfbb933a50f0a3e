/*
 * Checks the small status marks by what a user gets from them: their size, their painted pixels
 * and what a screen reader is told. Most tests change a live widget through setters such as
 * setHealth and setSample, then ask the same widget or accessibility interface again, so a mark
 * that does not refresh is caught. Surroundings such as a highlighted row or a dark appearance are
 * set on a parent, and the mark has to pick them up from there. The last test puts the marks on
 * one sheet and saves pictures of it for a person to look at.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/RateLabel.hpp"
#include "Tulvo/components/StatusDot.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class StatusMarksWidgetTest : public testing::WidgetTest {};

TEST_F(StatusMarksWidgetTest, DotsSpeakOnlyWhenTheyMeanTrouble) {
    StatusDot dot(backend::DisplayHealth::healthy, 11);
    dot.show();
    // The hint is wider than the 11 passed to the constructor, so that number must not be taken
    // for the widget's width when laying out a row.
    EXPECT_EQ(dot.sizeHint().width(), 16);
    // Fetched once and asked again after each setHealth below: its answers have to follow the
    // dot's present health, not the one it had at the time of the query.
    QAccessibleInterface* a11y = QAccessible::queryAccessibleInterface(&dot);
    ASSERT_NE(a11y, nullptr);
    EXPECT_TRUE(a11y->state().invisible);

    dot.setHealth(backend::DisplayHealth::degraded);
    EXPECT_FALSE(a11y->state().invisible);
    EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Degraded"));
    EXPECT_EQ(a11y->role(), QAccessible::Graphic);

    dot.setHealth(backend::DisplayHealth::error);
    EXPECT_EQ(a11y->text(QAccessible::Name), QStringLiteral("Error"));
    // Going back to a quiet state must hide the dot from the screen reader again, even after it
    // has spoken.
    dot.setHealth(backend::DisplayHealth::off);
    EXPECT_TRUE(a11y->state().invisible);
}

TEST_F(StatusMarksWidgetTest, ADegradedDotIsWarningColouredExceptInAHighlightedRow) {
    QWidget row;
    auto* line = new QHBoxLayout(&row);
    auto* dot = new StatusDot(backend::DisplayHealth::degraded, 20);
    line->addWidget(dot);
    row.show();
    QApplication::processEvents();
    // The triangle's fill, left of the exclamation mark and away from the edges.
    const auto fill = [&] {
        // The dot is grabbed anew on each call, so the colour is that of the latest surroundings.
        // The point scales with the image: one of 24 by 24 is read at 24 / 2 - 4 = 8 across and 24
        // * 3 / 4 = 18 down.
        const QImage image = dot->grab().toImage();
        return image.pixelColor(image.width() / 2 - 4, image.height() * 3 / 4);
    };
    // Comparing rgb() brings both sides to 8 bits a channel; the fractions given here have no
    // exact match in an image.
    EXPECT_EQ(fill().rgb(), QColor::fromRgbF(0.68f, 0.31f, 0.02f).rgb());
    setBackgroundProminence(&row, core::BackgroundProminence::increased);
    EXPECT_EQ(fill().rgb(), QColor(Qt::white).rgb());
    // The row goes back to standard first, so the white expected next can only come from the dark,
    // increased contrast appearance.
    setBackgroundProminence(&row, core::BackgroundProminence::standard);
    setAppearance(&row, core::Appearance{core::ColorScheme::dark, core::ColorSchemeContrast::increased});
    EXPECT_EQ(fill().rgb(), QColor(Qt::white).rgb());
}

TEST_F(StatusMarksWidgetTest, RateRowsShowAndSpeakTheNewestSample) {
    RateLabel label;
    EXPECT_EQ(label.text(core::RateDirection::download), QStringLiteral("\u2013"));
    EXPECT_EQ(label.text(core::RateDirection::upload), QStringLiteral("\u2013"));
    QAccessibleInterface* down =
        QAccessible::queryAccessibleInterface(label.row(core::RateDirection::download));
    EXPECT_EQ(down->text(QAccessible::Name), QStringLiteral("Download No data yet"));
    EXPECT_EQ(down->role(), QAccessible::StaticText);
    EXPECT_EQ(down->childCount(), 0);  // one element for the symbol and the text

    // 2048 is 2 * 1024, hence 2 KB/s. The -1 is shown and spoken as a rate of 0, not as the dash,
    // which is kept for a label that has had no sample.
    label.setSample(backend::RateSample{Date(), 2048, -1});
    EXPECT_EQ(label.text(core::RateDirection::download), QStringLiteral("2 KB/s"));
    EXPECT_EQ(label.text(core::RateDirection::upload), QStringLiteral("0 bytes/s"));
    EXPECT_EQ(down->text(QAccessible::Name), QStringLiteral("Download 2 kilobytes per second"));
    EXPECT_EQ(QAccessible::queryAccessibleInterface(label.row(core::RateDirection::upload))
                  ->text(QAccessible::Name),
              QStringLiteral("Upload 0 bytes per second"));
}

TEST_F(StatusMarksWidgetTest, RateRowsWrapWhenNarrow) {
    QWidget holder;
    auto* column = new QVBoxLayout(&holder);
    auto* label = new RateLabel;
    label->setSample(backend::RateSample{Date(), 123'456'789, 98'765});
    column->addWidget(label);
    holder.resize(400, 100);
    holder.show();
    QApplication::processEvents();
    QWidget* down = label->row(core::RateDirection::download);
    QWidget* up = label->row(core::RateDirection::upload);
    EXPECT_EQ(up->y(), down->y());
    EXPECT_EQ(up->x(), down->x() + down->width() + 8);

    // Worked out from the measured widths, not fixed, so it holds for any font: side by side the
    // rows need both widths plus the gap of 8, and here only half of the second is on offer.
    holder.resize(down->width() + up->width() / 2, 100);
    QApplication::processEvents();
    EXPECT_EQ(up->x(), down->x());
    EXPECT_EQ(up->y(), down->y() + down->height() + 8);
    // 123'456'789 / (1024 * 1024) is about 117.74, shown with one decimal.
    EXPECT_EQ(label->text(core::RateDirection::download), QStringLiteral("117.7 MB/s"));  // not cut
}

TEST_F(StatusMarksWidgetTest, RendersEveryMarkInEveryAppearance) {
    QWidget sheet;
    auto* column = new QVBoxLayout(&sheet);
    for (const bool selected : {false, true}) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        for (const backend::DisplayHealth health :
             {backend::DisplayHealth::off, backend::DisplayHealth::connecting,
              backend::DisplayHealth::healthy, backend::DisplayHealth::degraded,
              backend::DisplayHealth::error}) {
            line->addWidget(new StatusDot(health, 11));
            line->addWidget(new StatusDot(health, 26));
        }
        line->addStretch();
        if (selected) {
            // A plain widget leaves its background unpainted unless told otherwise. It fills with
            // the Window colour, which is replaced by the highlight so that the row looks selected
            // behind its dots.
            row->setAutoFillBackground(true);
            QPalette palette = row->palette();
            palette.setColor(QPalette::Window, palette.color(QPalette::Highlight));
            row->setPalette(palette);
            setBackgroundProminence(row, core::BackgroundProminence::increased);
        }
        column->addWidget(row);
    }
    // The dash and real rates, one above the other: 1'258'291 / 1'048'576 is about 1.2, and 20'480
    // / 1024 is 20.
    auto* none = new RateLabel;
    auto* some = new RateLabel;
    some->setSample(backend::RateSample{Date(), 1'258'291, 20'480});
    column->addWidget(none);
    column->addWidget(some);
    sheet.resize(380, 160);
    testing::saveScreenshotsInAppearances(&sheet, QStringLiteral("components-status-marks"));
}

}  // namespace
}  // namespace tulvo::components
