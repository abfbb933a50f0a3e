/*
 * Shows the heading of the graph and reports clicks on its controls. Each GraphFrame enters at
 * GraphHeading::present, which hands the figures and the peak to their views, checks the matching
 * segment and updates the pause button; the views store what they were given and draw it in
 * paintEvent. Clicks go the other way, through the two callbacks given to the constructor.
 * HeadingLayout chooses between one row and a stack from the groups' preferred widths, so a view's
 * sizeHint has to agree with what its paintEvent draws.
 */
#include "GraphHeading.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QButtonGroup>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>

#include "GraphAccessibility.hpp"
#include "PlanPainter.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/FlowLayout.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::graph {

namespace {

// Looks up the scheme at each call, so a repaint after an appearance change picks the right shade
// without any stored colour.
components::core::Rgb seriesColour(core::TrafficSeries series, const QWidget* widget) {
    return core::color(series, components::appearanceOf(widget).isDark()
                                   ? components::core::ColorScheme::dark
                                   : components::core::ColorScheme::light);
}

// The large figure: 28 points for a body text of 13, semibold.
QFont figureFont() {
    // Scales with the body style instead of being fixed: a body size of 13 gives 28, one of 19.5
    // gives 42.
    QFont font = components::textStyleFont(components::TextStyle::body);
    font.setPointSizeF(font.pointSizeF() * 28 / 13);
    font.setWeight(QFont::DemiBold);
    return font;
}

constexpr double legendSpacing = 4;
constexpr double dashWidth = 4, dashHeight = 2, dashSpacing = 2;

}  // namespace

// --- RateFigureView

RateFigureView::RateFigureView(core::TrafficSeries series, QWidget* parent)
    : QWidget(parent), series_(series), figure_{series, title(series), std::nullopt, {}} {
    // Registers the factory before anything can ask this widget for its interface. Until the first
    // present, figure_ has no text and the view shows an en dash.
    installGraphAccessibility();
    setAccessibleName(backend::qs(figure_.title));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Built anew for each measurement and each paint; sizeHint and paintEvent both call it and so
// measure and draw with the same fonts.
RateFigureView::Fonts RateFigureView::fonts() const {
    return {components::withWeight(components::textStyleFont(components::TextStyle::caption), QFont::Medium),
            figureFont(),
            components::withWeight(components::textStyleFont(components::TextStyle::callout), QFont::Medium),
            components::withWeight(components::textStyleFont(components::TextStyle::caption), QFont::Bold)};
}

// series_ is not updated from the figure, so the caller has to pass a figure of the series given
// to the constructor; otherwise arrow, dashes and colour would belong to the other series. A
// missing text on either side counts as a change, which covers the move between the dash and a
// rate in both directions.
void RateFigureView::present(const core::RateFigure& figure) {
    const bool textChanged = !figure_.text || !figure.text || figure_.text->text != figure.text->text;
    const bool spokenChanged = figure_.accessibleValue != figure.accessibleValue;
    // Stored before the event is sent, because a listener may react by reading the value back
    // through figure() and has to find the new one.
    figure_ = figure;
    setAccessibleName(backend::qs(figure.title));
    // The rate updates frequently: assistive technologies hear of each new value.
    if (spokenChanged && QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, backend::qs(figure.accessibleValue));
        QAccessible::updateAccessibility(&event);
    }
    if (textChanged) {
        updateGeometry();
        update();
    }
}

// Adds up the same pieces that paintEvent draws: the legend row above the rate, the wider of the
// two setting the width. Rounding up keeps a fractional text width from being cut at the edge.
QSize RateFigureView::sizeHint() const {
    const Fonts f = fonts();
    const QFontMetricsF legend(f.legend), big(f.big), unit(f.unit), symbol(f.symbol);
    double legendWidth =
        symbol.height() + legendSpacing + legend.horizontalAdvance(backend::qs(figure_.title));
    if (series_ == core::TrafficSeries::upload) legendWidth += 2 * dashWidth + dashSpacing + legendSpacing;
    double rateWidth = 0;
    if (!figure_.text) {
        rateWidth = big.horizontalAdvance(QStringLiteral("\u2013"));
    } else {
        const std::string& text = figure_.text->text;
        // numberRange counts bytes of the std::string, so the cuts are made before the conversion
        // to QString. For "12.4 MB/s" with location 0 and length 4 the parts are an empty prefix,
        // "12.4" in the big font and " MB/s" in the unit font. A location beyond the end of the
        // text would make substr throw.
        const auto range = figure_.text->numberRange;
        if (range) {
            rateWidth = unit.horizontalAdvance(backend::qs(text.substr(0, range->location))) +
                        big.horizontalAdvance(backend::qs(text.substr(range->location, range->length))) +
                        unit.horizontalAdvance(backend::qs(text.substr(range->location + range->length)));
        } else {
            rateWidth = unit.horizontalAdvance(backend::qs(text));
        }
    }
    const double height = std::max(legend.height(), symbol.height()) + big.height();
    return {static_cast<int>(std::ceil(std::max(legendWidth, rateWidth))),
            static_cast<int>(std::ceil(height))};
}

void RateFigureView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const Fonts f = fonts();
    const QFontMetricsF legend(f.legend), big(f.big), unit(f.unit), symbol(f.symbol);
    const QColor secondary = components::inkColor(components::core::Ink::secondary, this);
    const QColor primary = components::systemColor(components::core::SystemColor::label, this);
    const QColor colour = components::toQColor(seriesColour(series_, this));

    // Legend: the arrow, the dashes of the upload line, the series' name.
    const double legendHeight = std::max(legend.height(), symbol.height());
    const double symbolSize = symbol.height();
    double x = 0;
    // The pixmap is requested at the device pixel ratio so that the arrow stays sharp on
    // high-density screens; the positions go on in logical units with the unrounded size.
    const QPixmap arrow =
        components::symbolPixmap(series_ == core::TrafficSeries::download ? "arrow.down" : "arrow.up",
                                 static_cast<int>(std::round(symbolSize)), colour, devicePixelRatioF());
    painter.drawPixmap(QPointF(x, (legendHeight - symbolSize) / 2), arrow);
    x += symbolSize + legendSpacing;
    if (series_ == core::TrafficSeries::upload) {
        const double y = legendHeight / 2 - dashHeight / 2;
        painter.fillRect(QRectF(x, y, dashWidth, dashHeight), colour);
        painter.fillRect(QRectF(x + dashWidth + dashSpacing, y, dashWidth, dashHeight), colour);
        x += 2 * dashWidth + dashSpacing + legendSpacing;
    }
    painter.setFont(f.legend);
    painter.setPen(secondary);
    painter.drawText(QPointF(x, (legendHeight - legend.height()) / 2 + legend.ascent()),
                     backend::qs(figure_.title));

    // The rate on one baseline: the number large and primary, the unit small and secondary.
    const double baseline = legendHeight + big.ascent();
    x = 0;
    // Each call moves x on by the width of its text, so the parts must be drawn in reading order;
    // an empty text leaves x where it was.
    const auto draw = [&](const QFont& font, const QColor& pen, const QString& text) {
        painter.setFont(font);
        painter.setPen(pen);
        painter.drawText(QPointF(x, baseline), text);
        x += QFontMetricsF(font).horizontalAdvance(text);
    };
    if (!figure_.text) {
        draw(f.big, secondary, QStringLiteral("\u2013"));
        return;
    }
    const std::string& text = figure_.text->text;
    const auto range = figure_.text->numberRange;
    if (!range) {
        draw(f.unit, secondary, backend::qs(text));
        return;
    }
    draw(f.unit, secondary, backend::qs(text.substr(0, range->location)));
    draw(f.big, primary, backend::qs(text.substr(range->location, range->length)));
    draw(f.unit, secondary, backend::qs(text.substr(range->location + range->length)));
}

// --- PeakItemView

namespace {
constexpr double ringSize = 7, ringWidth = 1.5, peakSpacing = 5;
QFont peakFont() {
    return components::withWeight(components::textStyleFont(components::TextStyle::caption), QFont::Medium);
}
}  // namespace

PeakItemView::PeakItemView(QWidget* parent) : QWidget(parent) {
    installGraphAccessibility();
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PeakItemView::present(const core::PeakItem& item) {
    const QString text = backend::qs(item.text);
    // Set before the early return, since the spoken label can differ while the visible text stays
    // the same.
    setAccessibleName(backend::qs(item.accessibleLabel));
    if (text == text_) return;
    text_ = text;
    updateGeometry();
    update();
}

QSize PeakItemView::sizeHint() const {
    const QFontMetricsF metrics(peakFont());
    return {static_cast<int>(std::ceil(ringSize + peakSpacing + metrics.horizontalAdvance(text_))),
            static_cast<int>(std::ceil(std::max(ringSize, metrics.height())))};
}

void PeakItemView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QFontMetricsF metrics(peakFont());
    const double h = height();
    // The legend of the plot's peak ring, stroked inside its square.
    painter.setPen(QPen(components::toQColor(seriesColour(core::TrafficSeries::download, this)), ringWidth));
    painter.setBrush(Qt::NoBrush);
    // A pen is centred on its path, so the ellipse is moved in by 0.75 and made 5.5 wide; with the
    // stroke of 1.5 it then spans exactly the 7 of ringSize that sizeHint reserves.
    const double inset = ringWidth / 2;
    painter.drawEllipse(
        QRectF(inset, (h - ringSize) / 2 + inset, ringSize - ringWidth, ringSize - ringWidth));
    painter.setFont(peakFont());
    painter.setPen(components::systemColor(components::core::SystemColor::label, this));
    painter.drawText(QPointF(ringSize + peakSpacing, (h - metrics.height()) / 2 + metrics.ascent()), text_);
}

// --- SegmentButton

namespace {
constexpr double segmentRadius = 5;
QFont segmentFont() {
    return components::textStyleFont(components::TextStyle::caption);
}
}  // namespace

SegmentButton::SegmentButton(Position position, QWidget* parent)
    : QAbstractButton(parent), position_(position) {
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFont(segmentFont());
}

QSize SegmentButton::sizeHint() const {
    const QFontMetricsF metrics(font());
    // Every segment is as wide as the widest label would need, so the three are alike.
    const double labelWidth =
        std::max(metrics.horizontalAdvance(text()), metrics.horizontalAdvance(QStringLiteral("15 min")));
    return {static_cast<int>(std::ceil(labelWidth + 16)), static_cast<int>(std::ceil(metrics.height() + 6))};
}

void SegmentButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    // Half a unit in, so that the outline of width 1 lies within the widget instead of being
    // halved at its edge.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // The segment's outline: rounded on the picker's outer ends only.
    QPainterPath outline;
    const double r = segmentRadius;
    const bool roundLeft = position_ == Position::first, roundRight = position_ == Position::last;
    // Runs clockwise from the top left. Qt counts positive angles anticlockwise, so each corner
    // sweeps by -90: the top right one starts at 90 (its top) and ends at 0 (its right side),
    // where the next line begins. Square corners use an offset of 0 and skip the arc.
    outline.moveTo(box.left() + (roundLeft ? r : 0), box.top());
    outline.lineTo(box.right() - (roundRight ? r : 0), box.top());
    if (roundRight) outline.arcTo(box.right() - 2 * r, box.top(), 2 * r, 2 * r, 90, -90);
    outline.lineTo(box.right(), box.bottom() - (roundRight ? r : 0));
    if (roundRight) outline.arcTo(box.right() - 2 * r, box.bottom() - 2 * r, 2 * r, 2 * r, 0, -90);
    outline.lineTo(box.left() + (roundLeft ? r : 0), box.bottom());
    if (roundLeft) outline.arcTo(box.left(), box.bottom() - 2 * r, 2 * r, 2 * r, 270, -90);
    outline.lineTo(box.left(), box.top() + (roundLeft ? r : 0));
    if (roundLeft) outline.arcTo(box.left(), box.top(), 2 * r, 2 * r, 180, -90);
    outline.closeSubpath();

    QColor fill = isChecked()
                      ? components::systemColor(components::core::SystemColor::accent, this)
                      : components::systemColor(components::core::SystemColor::controlBackground, this);
    // Applied after the choice of fill, so pressing darkens a chosen and an unchosen segment
    // alike.
    if (isDown()) fill = fill.darker(115);
    painter.setPen(QPen(components::systemColor(components::core::SystemColor::separator, this), 1));
    painter.setBrush(fill);
    painter.drawPath(outline);

    QColor textColour = isChecked() ? components::systemColor(components::core::SystemColor::onAccent, this)
                                    : components::systemColor(components::core::SystemColor::label, this);
    if (!isEnabled()) textColour.setAlphaF(0.4f);
    painter.setPen(textColour);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

// --- HeadingLayout

namespace {
constexpr int rowSpacing = 28;
constexpr int stackSpacing = 10;

// The controls group wraps, so its height depends on the width it gets; sizeHint alone would give
// the height for its preferred width.
int heightFor(QLayoutItem* item, int width) {
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}
}  // namespace

// The items are wrappers owned by this layout and deleted in its destructor; the widgets
// themselves get their parent through addChildWidget and are not deleted with the wrappers. Zero
// margins let the full width of the rectangle count in each calculation.
HeadingLayout::HeadingLayout(QWidget* rates, QWidget* controls, QWidget* parent)
    : QLayout(parent), rates_(new QWidgetItem(rates)), controls_(new QWidgetItem(controls)) {
    addChildWidget(rates);
    addChildWidget(controls);
    setContentsMargins(0, 0, 0, 0);
}

HeadingLayout::~HeadingLayout() {
    delete rates_;
    delete controls_;
}

// Both heightForWidth and setGeometry ask here, so the height promised for a width and the
// placement at that width follow the same choice.
bool HeadingLayout::inOneRow(int width) const {
    return core::headerFitsOneRow(rates_->sizeHint().width(), controls_->sizeHint().width(), width);
}

void HeadingLayout::addItem(QLayoutItem* item) {
    delete item;  // the two groups are fixed
}

int HeadingLayout::count() const {
    return 2;
}

QLayoutItem* HeadingLayout::itemAt(int index) const {
    return index == 0 ? rates_ : index == 1 ? controls_ : nullptr;
}

QLayoutItem* HeadingLayout::takeAt(int) {
    return nullptr;
}

// With rates 50 high and controls that need 24 in one row, the result is 50; stacked, with the
// controls wrapped to 60, it is 50 + 10 + 60 = 120.
int HeadingLayout::heightForWidth(int width) const {
    const int rates = rates_->sizeHint().height();
    if (inOneRow(width)) return std::max(rates, heightFor(controls_, controls_->sizeHint().width()));
    return rates + stackSpacing + heightFor(controls_, width);
}

QSize HeadingLayout::sizeHint() const {
    const QSize rates = rates_->sizeHint(), controls = controls_->sizeHint();
    const int width = rates.width() + rowSpacing + controls.width();
    return {width, heightForWidth(width)};
}

// The width is that of the wider group and not the sum, which lets the heading shrink far enough
// for the stack to take over.
QSize HeadingLayout::minimumSize() const {
    // The height follows the width (heightForWidth); the least it can be is that of one row.
    const int width = std::max(rates_->minimumSize().width(), controls_->minimumSize().width());
    return {width,
            std::max(rates_->sizeHint().height(), heightFor(controls_, controls_->sizeHint().width()))};
}

void HeadingLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    const QSize rates = rates_->sizeHint();
    if (inOneRow(rect.width())) {
        // The figures lead; the controls close the row, both standing on its bottom edge.
        const int controlsWidth = controls_->sizeHint().width();
        const int controlsHeight = heightFor(controls_, controlsWidth);
        const int rowHeight = std::max(rates.height(), controlsHeight);
        rates_->setGeometry(
            QRect(rect.left(), rect.top() + rowHeight - rates.height(), rates.width(), rates.height()));
        // QRect::right() is left + width - 1, hence the + 1. In a rectangle from 0 with width 600,
        // controls 250 wide start at 599 + 1 - 250 = 350 and end flush at 599.
        controls_->setGeometry(QRect(rect.right() + 1 - controlsWidth,
                                     rect.top() + rowHeight - controlsHeight, controlsWidth, controlsHeight));
        return;
    }
    rates_->setGeometry(
        QRect(rect.left(), rect.top(), std::min(rates.width(), rect.width()), rates.height()));
    controls_->setGeometry(QRect(rect.left(), rect.top() + rates.height() + stackSpacing, rect.width(),
                                 heightFor(controls_, rect.width())));
}

// --- GraphHeading

GraphHeading::GraphHeading(std::function<void()> togglePause,
                           std::function<void(core::GraphWindow)> chooseWindow, QWidget* parent)
    : QWidget(parent) {
    auto* rates = new QWidget(this);
    auto* ratesLayout = new QHBoxLayout(rates);
    ratesLayout->setContentsMargins(0, 0, 0, 0);
    ratesLayout->setSpacing(rowSpacing);
    for (core::TrafficSeries series : core::allTrafficSeries) {
        auto* figure = new RateFigureView(series, rates);
        ratesLayout->addWidget(figure, 0, Qt::AlignBottom);
        // Index 0 is download and 1 is the other series, whatever the order of allTrafficSeries.
        // present pairs these slots with frame.figures by index, so frames need the same order.
        figures_[series == core::TrafficSeries::download ? 0 : 1] = figure;
    }
    ratesLayout->addStretch(1);

    auto* controls = new QWidget(this);
    auto* flow = new components::FlowLayout(14, controls);
    flow->setContentsMargins(0, 0, 0, 0);

    peak_ = new PeakItemView(controls);
    flow->addWidget(peak_);

    picker_ = new QWidget(controls);
    //: Accessibility label of the throughput graph's choice of time window.
    picker_->setAccessibleName(QCoreApplication::translate("Tulvo", "Time window"));
    auto* pickerLayout = new QHBoxLayout(picker_);
    pickerLayout->setContentsMargins(0, 0, 0, 0);
    pickerLayout->setSpacing(0);
    windows_ = new QButtonGroup(picker_);
    windows_->setExclusive(true);
    for (std::size_t i = 0; i < core::allGraphWindows.size(); ++i) {
        const core::GraphWindow window = core::allGraphWindows[i];
        const auto position = i == 0                                  ? SegmentButton::Position::first
                              : i + 1 == core::allGraphWindows.size() ? SegmentButton::Position::last
                                                                      : SegmentButton::Position::middle;
        auto* button = new SegmentButton(position, picker_);
        button->setText(backend::qs(shortLabel(window)));
        button->setAccessibleName(backend::qs(spokenLabel(window)));
        components::KeyboardOutline::attach(button);
        // The window's raw value serves as the button's id: the click handler turns it back into a
        // window and present finds the button by it, so the values must differ.
        windows_->addButton(button, rawValue(window));
        pickerLayout->addWidget(button);
        windowButtons_[i] = button;
    }
    // idClicked is sent for clicks, not for setChecked, so present can check a segment without
    // calling chooseWindow back.
    connect(windows_, &QButtonGroup::idClicked, this, [chooseWindow](int id) {
        if (const auto window = core::graphWindow(id)) chooseWindow(*window);
    });
    flow->addWidget(picker_);

    pause_ = new QToolButton(controls);
    pause_->setAutoRaise(true);
    pause_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    pause_->setFocusPolicy(Qt::TabFocus);
    connect(pause_, &QToolButton::clicked, this, [togglePause] { togglePause(); });
    components::KeyboardOutline::attach(pause_);
    flow->addWidget(pause_);

    layout_ = new HeadingLayout(rates, controls, this);
    components::watchAppearance(this, [this] { applyAppearance(); });
}

void GraphHeading::present(const core::GraphFrame& frame) {
    for (std::size_t i = 0; i < figures_.size(); ++i) figures_[i]->present(frame.figures[i]);
    if (frame.peak) peak_->present(*frame.peak);
    peak_->setVisible(frame.peak.has_value());
    // The group is exclusive, so checking this one unchecks the former choice; if no button has
    // the id, the choice stays as it was.
    if (QAbstractButton* chosen = windows_->button(rawValue(frame.window)); chosen && !chosen->isChecked()) {
        chosen->setChecked(true);
    }
    const QString title = backend::qs(frame.pauseButton.title);
    pause_->setAccessibleName(title);
    pause_->setToolTip(title);
    pause_->setEnabled(frame.pauseButton.enabled);
    const QString symbol = backend::qs(frame.pauseButton.symbol);
    if (symbol != pauseSymbol_) {
        pauseSymbol_ = symbol;
        applyAppearance();
    }
}

// The icon has its tint baked in, unlike the views that look up colours while painting, so it must
// be rebuilt on an appearance change as well as on a new symbol. Before the first present there is
// no symbol to draw.
void GraphHeading::applyAppearance() {
    if (pauseSymbol_.isEmpty()) return;
    pause_->setIcon(components::tintedSymbolIcon(
        pauseSymbol_.toStdString(), components::systemColor(components::core::SystemColor::label, this)));
}

bool GraphHeading::event(QEvent* e) {
    if (e->type() == QEvent::FontChange) {
        // The figures derive their fonts from text styles, so their hints may have changed size;
        // this makes the layout ask again.
        for (auto* figure : figures_) figure->updateGeometry();
    }
    return QWidget::event(e);
}

QAbstractButton* GraphHeading::pauseButton() const noexcept {
    return pause_;
}

QAbstractButton* GraphHeading::windowButton(core::GraphWindow window) const noexcept {
    return windows_->button(rawValue(window));
}

QSize GraphHeading::minimumSizeHint() const {
    return layout_->minimumSize();
}

bool GraphHeading::inOneRow() const {
    return layout_->inOneRow(width());
}

}  // namespace tulvo::graph
