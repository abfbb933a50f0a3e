/*
 * Checks where a layout that breaks its widgets into rows puts them, and what height it asks for
 * at a given width. The fixture holds one container with a spacing of 6, filled with boxes of
 * fixed size so that the expected rectangles can be worked out by hand. A last test nests such a
 * layout in a column and narrows the window.
 */
#include "Tulvo/components/FlowLayout.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::components {
namespace {

class FlowLayoutTest : public testing::WidgetTest {
  protected:
    QWidget* addBox(int width, int height) {
        auto* box = new QWidget;
        box->setFixedSize(width, height);
        flow->addWidget(box);
        return box;
    }

    QWidget container;
    // Must stay below `container`: members are initialised in declaration order, and this one
    // takes the container's address.
    FlowLayout* flow = new FlowLayout(6, &container);
};

TEST_F(FlowLayoutTest, WrapsAtTheWidthItIsGiven) {
    QWidget* a = addBox(40, 10);
    QWidget* b = addBox(40, 14);
    QWidget* c = addBox(30, 8);
    container.resize(100, flow->heightForWidth(100));
    container.show();
    QApplication::processEvents();
    // In 100 pixels, a ends at 40 and b runs from 46 to 86. A third box would run from 92 to 122,
    // so it wraps. The first row is as high as b, 14, which puts c at 14 + 6 = 20 and the total at
    // 20 + 8 = 28.
    EXPECT_EQ(a->geometry(), QRect(0, 0, 40, 10));
    EXPECT_EQ(b->geometry(), QRect(46, 0, 40, 14));
    EXPECT_EQ(c->geometry(), QRect(0, 20, 30, 8));
    EXPECT_EQ(flow->heightForWidth(100), 28);

    // Wider: one row.
    container.resize(200, flow->heightForWidth(200));
    QApplication::processEvents();
    EXPECT_EQ(c->geometry(), QRect(92, 0, 30, 8));
    EXPECT_EQ(flow->heightForWidth(200), 14);
    // Without a limit the layout wants its widest row.
    EXPECT_EQ(flow->sizeHint(), QSize(122, 14));
}

TEST_F(FlowLayoutTest, HiddenWidgetsTakeNoPlace) {
    addBox(40, 10);
    QWidget* hidden = addBox(40, 10);
    QWidget* last = addBox(40, 10);
    hidden->hide();
    container.resize(100, flow->heightForWidth(100));
    container.show();
    QApplication::processEvents();
    // 40 + 6 = 46: neither the hidden box nor a second gap is counted.
    EXPECT_EQ(last->geometry(), QRect(46, 0, 40, 10));
}

TEST_F(FlowLayoutTest, AChildWiderThanTheSpaceGetsTheSpace) {
    auto* label = new QLabel(QStringLiteral("a text that is a good deal wider than the space it is given"));
    label->setWordWrap(true);
    flow->addWidget(label);
    container.resize(120, flow->heightForWidth(120));
    container.show();
    QApplication::processEvents();
    EXPECT_EQ(label->geometry().x(), 0);
    EXPECT_LE(label->width(), 120);
    // It wraps onto more lines rather than being cut.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_GT(label->height(), 2 * label->fontMetrics().height());
}

TEST_F(FlowLayoutTest, ANarrowerParentMakesItTaller) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    column->setContentsMargins(0, 0, 0, 0);
    auto* holder = new QWidget;
    auto* inner = new FlowLayout(8, holder);
    for (int i = 0; i < 4; ++i) {
        auto* box = new QWidget;
        box->setFixedSize(50, 20);
        inner->addWidget(box);
    }
    column->addWidget(holder);
    // The stretch takes the spare height, so the holder keeps to the height its layout asks for.
    column->addStretch();
    window.resize(400, 300);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(holder->height(), 20);
    window.resize(120, 300);
    QApplication::processEvents();
    // Four boxes need 4 * 50 + 3 * 8 = 224 pixels, which fits in 400. In 120 two fit, at 108, and
    // a third would end at 166, so there are two rows.
    EXPECT_EQ(holder->height(), 20 + 8 + 20);
}

}  // namespace
}  // namespace tulvo::components
