/*
 * Shows download and upload rates as two symbol-and-text rows that wrap when the width runs short.
 * setSample() keeps the sample, and display() writes the texts and accessible names from
 * core::rateRows(). restyle() then redraws symbols and colours, and also runs alone when the
 * appearance changes.
 */
#include "Tulvo/components/RateLabel.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/FlowLayout.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::components {

RateLabel::RateLabel(QWidget* parent) : QWidget(parent) {
    auto* flow = new FlowLayout(8, this);
    // Tabular digits: the caption font's figures all have one width, so the rates do not jitter.
    const QFont caption = textStyleFont(TextStyle::caption);
    for (Row& row : rows_) {
        row.widget = new QWidget(this);
        auto* line = new QHBoxLayout(row.widget);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(2);
        row.symbol = new QLabel(row.widget);
        // The row widget is the accessible element and carries the spoken label, so the symbol
        // would only be a redundant second one.
        setAccessibilityHidden(row.symbol, true);
        row.text = new QLabel(row.widget);
        row.text->setFont(caption);
        line->addWidget(row.symbol, 0, Qt::AlignVCenter);
        line->addWidget(row.text, 0, Qt::AlignVCenter);
        makeAccessibilityElement(row.widget, QAccessible::StaticText);
        flow->addWidget(row.widget);
    }
    display(core::rateRows(sample_));
    watchAppearance(this, [this] { restyle(); });
}

void RateLabel::setSample(const std::optional<backend::RateSample>& sample) {
    if (sample == sample_) return;
    sample_ = sample;
    display(core::rateRows(sample_));
}

QWidget* RateLabel::row(core::RateDirection direction) const {
    // Index 0 is download and 1 is anything else; display() copies the rateRows() result by index,
    // so its order has to agree.
    return rows_[direction == core::RateDirection::download ? 0 : 1].widget;
}

QString RateLabel::text(core::RateDirection direction) const {
    return rows_[direction == core::RateDirection::download ? 0 : 1].text->text();
}

void RateLabel::display(const std::array<core::RateRow, 2>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows_[i].text->setText(QString::fromStdString(rows[i].text));
        rows_[i].widget->setAccessibleName(QString::fromStdString(rows[i].accessibilityLabel));
    }
    restyle();
}

void RateLabel::restyle() {
    const QColor color = inkColor(core::Ink::secondary, this);
    // Scales the symbol to the text: an ascent of 15 gives a side of 12.
    const int side = rows_[0].text->fontMetrics().ascent() * 4 / 5;
    // Computed again because an appearance change arrives without new rows, and display() does not
    // store the symbol names.
    const auto rows = core::rateRows(sample_);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        setTextColor(rows_[i].text, color);
        rows_[i].symbol->setPixmap(symbolPixmap(rows[i].symbol, side, color, devicePixelRatioF()));
    }
}

}  // namespace tulvo::components
