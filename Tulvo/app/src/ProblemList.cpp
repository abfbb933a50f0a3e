/*
 * Shows the editor's problems as rows of icon and wrapped text inside a scroll area, and fixes its
 * own height to fit them. setRows() rebuilds the rows and then calls fitHeight(), which measures
 * them at the current width and lets the session decide on the height and on scrolling. A change
 * of width wraps the texts differently, so resizeEvent() measures again.
 */
#include <QHBoxLayout>
#include <QLabel>
#include <QResizeEvent>
#include <QScrollBar>
#include <QVBoxLayout>

#include "EditorWidgets.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::app {

namespace {

constexpr int iconSize = 14;

QWidget* makeRow(const core::EditorSession::ProblemRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // Any icon other than error gets the warning symbol, colour and label.
    const bool error = row.icon == core::EditorSession::ProblemRow::Icon::error;
    auto* icon = new QLabel(widget);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setFixedSize(iconSize, iconSize);
    icon->setAlignment(Qt::AlignTop);
    auto* text = new QLabel(backend::qs(row.text), widget);
    text->setObjectName(QStringLiteral("text"));
    text->setWordWrap(true);
    // Keeps text that looks like markup from being interpreted; it appears literally.
    text->setTextFormat(Qt::PlainText);
    text->setFont(components::textStyleFont(components::TextStyle::callout));
    // Read after setWordWrap(), which is what sets the height-for-width flag on the policy. A
    // freshly made policy would lack it, and wrapped rows would be measured wrongly.
    QSizePolicy policy = text->sizePolicy();  // keeps the height for width of wrapped text
    policy.setHorizontalPolicy(QSizePolicy::Expanding);
    text->setSizePolicy(policy);
    layout->addWidget(icon, 0, Qt::AlignTop);
    layout->addWidget(text, 1);
    // The pixmap has its colour baked in, so drawing it belongs in the callback rather than once
    // beside the label.
    components::watchAppearance(icon, [icon, error] {
        icon->setPixmap(components::symbolPixmap(
            error ? "xmark.octagon.fill" : "exclamationmark.triangle.fill", iconSize,
            components::inkColor(error ? components::core::Ink::error : components::core::Ink::warning, icon),
            icon->devicePixelRatioF()));
    });
    // One element for assistive technologies: the icon's label, then the text.
    const QString iconLabel = error ? QCoreApplication::translate("Tulvo", "Error")
                                    : QCoreApplication::translate("Tulvo", "Warning");
    components::makeAccessibilityElement(widget, QAccessible::StaticText);
    widget->setAccessibleName(iconLabel + QStringLiteral(", ") + backend::qs(row.text));
    return widget;
}

}  // namespace

ProblemList::ProblemList(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("scroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Makes the list follow the viewport's width, so that texts wrap instead of running off to the
    // side, where no scroll bar is offered.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    scroll_->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(scroll_);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setRows({});
}

void ProblemList::setRows(const std::vector<core::EditorSession::ProblemRow>& rows) {
    // The null test matters for the constructor's call: empty rows equal the initial rows_, and
    // without it no list would be created.
    if (rows == rows_ && list_ != nullptr) return;
    rows_ = rows;
    // Needs no parent, because setWidget() below takes ownership and deletes the previous list.
    // Pointers to earlier row widgets are invalid after that.
    list_ = new QWidget;
    list_->setAutoFillBackground(false);
    auto* layout = new QVBoxLayout(list_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    for (const auto& row : rows_) layout->addWidget(makeRow(row, list_));
    // Takes up spare height, so the rows stay together at the top.
    layout->addStretch(1);
    scroll_->setWidget(list_);
    fitHeight();
}

QSize ProblemList::sizeHint() const {
    // fitHeight() fixes the height, which makes the maximum height the current one.
    return {QWidget::sizeHint().width(), maximumHeight()};
}

void ProblemList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // fitHeight() changes the height and so causes another resize event; reacting to width alone
    // stops that from repeating.
    if (event->oldSize().width() != event->size().width()) fitHeight();
}

void ProblemList::fitHeight() {
    const int width = std::max(1, this->width());
    // An empty list counts as 0. A layout without height for width answers -1, which the clamp
    // below also turns into 0.
    const int plain = rows_.empty() ? 0 : list_->layout()->heightForWidth(width);
    const auto layout = core::EditorSession::problemListLayout(std::max(0, plain));
    scroll_->setVerticalScrollBarPolicy(layout.scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
    setFixedHeight(layout.height);
}

}  // namespace tulvo::app
