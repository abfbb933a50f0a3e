/*
 * Checks that each symbol name leads to a visible drawing, taken from the desktop's icon theme
 * when that has one and from the built-in SVG files otherwise. The icon theme is a setting of the
 * whole process, so the fixture saves it, starts each test with no theme named, and restores it
 * afterwards; tests that need a theme set one themselves. Drawings are judged by how much of the
 * image they cover and by single pixels, not against stored pictures. The last test lays the whole
 * set out on one sheet for a person to compare.
 */
#include "Tulvo/components/Symbols.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

// Every symbol the app's views name.
const char* const usedSymbols[] = {
    "arrow.clockwise",
    "arrow.down",
    "arrow.down.circle",
    "arrow.down.circle.fill",
    "arrow.triangle.2.circlepath",
    "arrow.up",
    "checkmark.circle.fill",
    "chevron.down",
    "circle",
    "circle.dotted",
    "doc.on.clipboard",
    "doc.on.doc",
    "ellipsis.circle",
    "exclamationmark.triangle",
    "exclamationmark.triangle.fill",
    "eye",
    "eye.slash",
    "gearshape",
    "info.circle",
    "macwindow",
    "minus.circle",
    "pause",
    "pencil",
    "play",
    "plus",
    "plus.square.on.square",
    "power",
    "square.and.arrow.down",
    "square.and.arrow.up",
    "stethoscope",
    "trash",
    "xmark",
    "xmark.octagon.fill",
};

// How much of an image is covered, from 0 to 1.
double coverage(const QImage& image) {
    // One known format with an alpha channel, whatever the pixmap came in. Partly covered edge
    // pixels count by their share: 576 opaque pixels in an image of 48 by 48 give 576 / 2304 =
    // 0.25. The image must have pixels, as the sum is divided by their number.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    double sum = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x) sum += qAlpha(argb.pixel(x, y)) / 255.0;
    return sum / (argb.width() * argb.height());
}

class SymbolsTest : public testing::WidgetTest {
  protected:
    void SetUp() override {
        savedTheme_ = QIcon::themeName();
        savedPaths_ = QIcon::themeSearchPaths();
        // No desktop theme: every symbol comes from our own drawings.
        QIcon::setThemeName(QString());
    }
    // Runs even when an ASSERT has ended the test body early, so a theme set there does not reach
    // the next test.
    void TearDown() override {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedTheme_);
    }

  private:
    QString savedTheme_;
    QStringList savedPaths_;
};

TEST_F(SymbolsTest, EveryUsedSymbolDrawsWithoutATheme) {
    for (const char* name : usedSymbols) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(isKnownSymbol(name));
        const QIcon icon = symbolIcon(name);
        ASSERT_FALSE(icon.isNull());
        // Something is drawn, and not a filled square.
        const double covered = coverage(icon.pixmap(QSize(48, 48), 1.0).toImage());
        // Of the 2304 pixels, more than about 92 and fewer than 1728 must be covered. The lower
        // bound catches an empty drawing, the upper one a shape that has lost its holes.
        EXPECT_GT(covered, 0.04);
        EXPECT_LT(covered, 0.75);
    }
}

TEST_F(SymbolsTest, EveryKnownSymbolHasItsOwnDrawing) {
    for (const SymbolName& symbol : symbolNames()) {
        SCOPED_TRACE(std::string(symbol.name));
        // The name is passed with its length, so nothing here relies on a terminating zero.
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/symbols/") +
                                  QString::fromUtf8(symbol.name.data(), qsizetype(symbol.name.size())) +
                                  QStringLiteral(".svg")));
        EXPECT_TRUE(symbol.themeName.ends_with("-symbolic"));
        // Asks for the built-in drawing directly, so this check does not depend on which theme is
        // set.
        EXPECT_GT(coverage(fallbackSymbolIcon(symbol.name).pixmap(QSize(24, 24), 1.0).toImage()), 0.04);
    }
}

TEST_F(SymbolsTest, UnknownNamesGiveNothing) {
    EXPECT_FALSE(isKnownSymbol("sparkles"));
    EXPECT_TRUE(symbolIcon("sparkles").isNull());
    EXPECT_TRUE(symbolPixmap("sparkles", 16, Qt::black).isNull());
    EXPECT_TRUE(tintedSymbolIcon("", Qt::black).isNull());
}

TEST_F(SymbolsTest, PrefersTheThemesIconAndFallsBackToOurs) {
    // A theme that has the trash can and nothing else.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString theme = dir.filePath(QStringLiteral("tulvo-test"));
    ASSERT_TRUE(QDir().mkpath(theme + QStringLiteral("/scalable/places")));
    QFile index(theme + QStringLiteral("/index.theme"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // Directories has to list the folder made above, as a folder that is not listed is not
    // searched. The range from 8 to 512 lets the one file serve any size in between.
    index.write(
        "[Icon Theme]\nName=tulvo-test\nDirectories=scalable/places\n\n"
        "[scalable/places]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    // Closing writes out what is still buffered, so the index is complete on disk before the theme
    // is looked up.
    index.close();
    // Any valid drawing will do under the trash can's name, since the test looks at the icon's
    // name and not at its picture.
    ASSERT_TRUE(QFile::copy(QStringLiteral(":/symbols/circle.svg"),
                            theme + QStringLiteral("/scalable/places/user-trash-symbolic.svg")));
    // The list is replaced, not extended, which keeps the themes installed on this machine out of
    // the result.
    QIcon::setThemeSearchPaths({dir.path()});
    QIcon::setThemeName(QStringLiteral("tulvo-test"));

    // The name tells the two sources apart: an icon found in the theme carries its theme name, one
    // made from our own drawing has none.
    EXPECT_EQ(symbolIcon("trash").name(), QStringLiteral("user-trash-symbolic"));
    const QIcon ours = symbolIcon("xmark");
    EXPECT_FALSE(ours.isNull());
    EXPECT_TRUE(ours.name().isEmpty());
}

TEST_F(SymbolsTest, TintedSymbolsAreOneColour) {
    const QColor tint(190, 30, 40);
    const QImage image = symbolPixmap("xmark.octagon.fill", 32, tint, 2.0).toImage();
    // 32 at a scale of 2.0 gives 64 pixels each way, and the coordinates below are in those
    // pixels.
    EXPECT_EQ(image.size(), QSize(64, 64));
    int opaque = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Edge pixels are blended, and reading their colour back from a low alpha can be off
            // by rounding, so only full ones are compared.
            if (c.alpha() < 255) continue;
            ++opaque;
            EXPECT_EQ(c.rgb(), tint.rgb());
        }
    // Without this the loop would pass on an image with no opaque pixel at all. 1000 is about a
    // quarter of the 4096 pixels.
    EXPECT_GT(opaque, 1000);
    // The cross is cut out of the octagon: its centre shows what lies behind.
    EXPECT_EQ(image.pixelColor(32, 32).alpha(), 0);

    // A disabled control's symbol fades.
    const QImage disabled =
        tintedSymbolIcon("xmark.octagon.fill", tint).pixmap(QSize(32, 32), 1.0, QIcon::Disabled).toImage();
    // Read near the top, above the cut-out cross, where the enabled symbol is solid; the centre
    // would be clear in either state.
    EXPECT_LT(disabled.pixelColor(16, 4).alpha(), 128);
}

// Every symbol in our drawing and in the desktop theme of this machine, side by side, for a
// person to compare.
TEST_F(SymbolsTest, RendersTheIconSet) {
    const int cell = 44;
    const auto names = symbolNames();
    const int columns = 3;
    // Three columns of 250 make 750 across. Each symbol takes a row of 44 below a heading of 30,
    // so ten symbols would need 470 down.
    QImage sheet(QSize(columns * 250, int(names.size()) * cell + 30), QImage::Format_ARGB32);
    sheet.fill(Qt::white);
    QPainter painter(&sheet);
    painter.setFont(QFont(QStringLiteral("DejaVu Sans"), 8));
    painter.drawText(8, 18, QStringLiteral("ours 16/24/32"));
    painter.drawText(258, 18, QStringLiteral("ours, dark"));
    painter.drawText(508, 18, QStringLiteral("theme (Adwaita)"));
    QIcon::setThemeSearchPaths({QStringLiteral("/usr/share/icons")});
    int row = 0;
    for (const SymbolName& symbol : names) {
        const int y = 30 + row++ * cell;
        int x = 8;
        for (const int size : {16, 24, 32}) {
            // Centres each size in a band of 32: the 16 is moved down by 8, the 24 by 4. The three
            // start at 8, 34 and 68, which leaves x at 110 for the name.
            painter.drawPixmap(x, y + (32 - size) / 2, symbolPixmap(symbol.name, size, QColor(30, 30, 30)));
            x += size + 10;
        }
        painter.drawText(x + 4, y + 20, QString::fromUtf8(symbol.name.data(), qsizetype(symbol.name.size())));
        painter.fillRect(250, y - 6, 250, cell, QColor(40, 40, 42));
        painter.drawPixmap(258, y, symbolPixmap(symbol.name, 24, QColor(230, 160, 70)));
        painter.drawPixmap(290, y, symbolPixmap(symbol.name, 24, QColor(235, 235, 235)));
        // Named only for the last column and cleared again at the end of the row. Left on, it
        // would make the next row's first columns show the theme's icons in place of ours.
        QIcon::setThemeName(QStringLiteral("Adwaita"));
        const QString theme = QString::fromUtf8(symbol.themeName.data(), qsizetype(symbol.themeName.size()));
        // On a machine without this theme or icon the place stays empty and only the name is
        // written, so a fallback drawing is not mistaken for the theme's.
        if (QIcon::hasThemeIcon(theme))
            painter.drawPixmap(508, y, symbolPixmap(symbol.name, 24, QColor(30, 30, 30)));
        painter.drawText(540, y + 20, theme);
        QIcon::setThemeName(QString());
    }
    // Painting has to end before the image is saved.
    painter.end();
    EXPECT_TRUE(sheet.save(testing::screenshotPath(QStringLiteral("components-symbols.png"))));
}

}  // namespace
}  // namespace tulvo::components
