#include "Tulvo/components/TokenField.hpp"

#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Tulvo/components/AccessibilityElement.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/FlowLayout.hpp"
#include "Tulvo/components/KeyboardOutline.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/PlainButton.hpp"
#include "Tulvo/components/Symbols.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::components {

namespace {

// One token: an invalid mark when the caller's rule rejects it, the text, and a remove button,
// on a capsule.
class TokenChip : public QWidget {
  public:
    TokenChip(const QString& token, bool valid, QWidget* parent) : QWidget(parent), valid_(valid) {
        setObjectName(QStringLiteral("tokenChip"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(8, 3, 8, 3);
        row->setSpacing(4);
        const QFont font = monospacedTextStyleFont(TextStyle::callout);
        const int symbolSide = QFontMetrics(font).ascent() * 4 / 5;
        if (!valid) {
            invalidMark_ = new QLabel(this);
            invalidMark_->setFixedSize(symbolSide, symbolSide);
            //: Spoken for the mark on a token that is not valid, such as an address that cannot be read.
            invalidMark_->setAccessibleName(QCoreApplication::translate("Tulvo", "Invalid"));
            makeAccessibilityElement(invalidMark_, QAccessible::Graphic);
            row->addWidget(invalidMark_, 0, Qt::AlignVCenter);
        }
        auto* text = new QLabel(token, this);
        text->setTextFormat(Qt::PlainText);
        text->setFont(font);
        text->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        row->addWidget(text, 0, Qt::AlignVCenter);
        remove_ = new PlainButton(this);
        remove_->setSymbol("xmark");
        remove_->setSymbolSize(symbolSide * 9 / 10);
        remove_->setPadding(QMargins(1, 1, 1, 1));
        remove_->setTitleShown(false);
        remove_->setInk(core::Ink::secondary);
        //: Spoken label of the button that removes one token from a list. The placeholder is the token.
        remove_->setText(QCoreApplication::translate("Tulvo", "Remove %1").arg(token));
        row->addWidget(remove_, 0, Qt::AlignVCenter);
        KeyboardOutline::attach(remove_);
        watchAppearance(this, [this, symbolSide] {
            if (invalidMark_)
                invalidMark_->setPixmap(symbolPixmap("exclamationmark.triangle.fill", symbolSide,
                                                     inkColor(core::Ink::error, this), devicePixelRatioF()));
            update();
        });
    }

    PlainButton* removeButton() const { return remove_; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF bounds = QRectF(rect());
        const double radius = bounds.height() / 2;
        QPainterPath capsule;
        capsule.addRoundedRect(bounds, radius, radius);
        painter.fillPath(capsule, systemColor(core::SystemColor::quaternaryFill, this));
        if (!valid_) {
            // A 1-pixel border inside the capsule's edge.
            const QRectF inner = bounds.adjusted(0.5, 0.5, -0.5, -0.5);
            painter.setPen(QPen(inkColor(core::Ink::error, this), 1));
            painter.drawRoundedRect(inner, inner.height() / 2, inner.height() / 2);
        }
    }

  private:
    bool valid_;
    QLabel* invalidMark_ = nullptr;
    PlainButton* remove_ = nullptr;
};

}  // namespace

TokenField::TokenField(const QString& title, const QString& prompt, QWidget* parent)
    : QWidget(parent), title_(title) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    chips_ = new QWidget(this);
    chipLayout_ = new FlowLayout(6, chips_);
    chips_->hide();
    column->addWidget(chips_);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText(prompt);
    field_->setAccessibleName(title);
    field_->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    field_->installEventFilter(this);
    column->addWidget(field_);
    // Given more height than it needs, the field keeps its chips and text together at the top.
    column->addStretch();
    setFocusProxy(field_);

    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        if (core::containsSeparator(text, isSeparator_)) commitDraft();
    });
    connect(field_, &QLineEdit::returnPressed, this, &TokenField::commitDraft);
}

void TokenField::setTokens(const QStringList& tokens) {
    if (tokens == tokens_) return;
    tokens_ = tokens;
    rebuildChips();
}

void TokenField::setError(const std::optional<QString>& error) {
    accessibilityErrorContent(field_, error);
}

void TokenField::setValidator(Validator isValid) {
    isValid_ = std::move(isValid);
    rebuildChips();
}

void TokenField::setSeparator(core::TokenSeparator isSeparator) {
    isSeparator_ = isSeparator ? std::move(isSeparator) : core::TokenSeparator(core::isDefaultTokenSeparator);
}

void TokenField::commitDraft() {
    if (committing_) return;
    committing_ = true;
    const QStringList committed = tulvo::components::core::commitDraft(tokens_, field_->text(), isSeparator_);
    field_->clear();
    committing_ = false;
    if (committed != tokens_) edit(committed);
}

QList<QAbstractButton*> TokenField::removeButtons() const {
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < chipLayout_->count(); ++i)
        if (auto* chip = dynamic_cast<TokenChip*>(chipLayout_->itemAt(i)->widget()))
            buttons.append(chip->removeButton());
    return buttons;
}

bool TokenField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::FocusOut) commitDraft();
    if (watched == field_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        const bool isReturn = key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
        // Return with a draft makes it a token and ends there; the line edit would pass the key on
        // to the window, whose default button (an editor's Save) would take it too.
        if (isReturn && !field_->text().isEmpty()) {
            commitDraft();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void TokenField::hideEvent(QHideEvent* event) {
    commitDraft();
    QWidget::hideEvent(event);
}

void TokenField::edit(const QStringList& tokens) {
    tokens_ = tokens;
    rebuildChips();
    Q_EMIT tokensEdited(tokens_);
}

void TokenField::remove(qsizetype index) {
    const std::optional<QStringList> remaining = core::removeToken(tokens_, index);
    if (!remaining) return;
    const QList<QAbstractButton*> before = removeButtons();
    const bool hadFocus = index < before.size() && before[index]->hasFocus();
    edit(*remaining);
    if (!hadFocus) return;
    const QList<QAbstractButton*> after = removeButtons();
    if (const auto next = core::focusAfterRemoval(after.size(), index))
        after[*next]->setFocus(Qt::TabFocusReason);
    else
        field_->setFocus(Qt::TabFocusReason);
}

void TokenField::rebuildChips() {
    // The old chips leave at once and go on a later turn: one of them may be running its remove
    // button's click.
    while (QLayoutItem* item = chipLayout_->takeAt(0)) {
        if (QWidget* old = item->widget()) {
            old->hide();
            old->setParent(nullptr);
            old->deleteLater();
        }
        delete item;
    }
    QList<QWidget*> buttons;
    for (qsizetype i = 0; i < tokens_.size(); ++i) {
        const QString& token = tokens_[i];
        auto* chip = new TokenChip(token, !isValid_ || isValid_(token), chips_);
        chipLayout_->addWidget(chip);
        chip->show();  // at once, not on the layout's next turn: the keyboard may reach it now
        connect(chip->removeButton(), &QAbstractButton::clicked, this, [this, i] { remove(i); });
        buttons.append(chip->removeButton());
    }
    chips_->setVisible(!tokens_.isEmpty());
    placeInFocusOrder(buttons);
}

void TokenField::placeInFocusOrder(const QList<QWidget*>& buttons) {
    // New widgets join the end of their window's focus chain; the remove buttons belong just
    // before the text field, in list order. They go after the nearest widget before the field
    // that takes focus; without one, the field moves after them.
    if (buttons.isEmpty()) return;
    QWidget* anchor = nullptr;
    for (QWidget* w = field_->previousInFocusChain(); w && w != field_; w = w->previousInFocusChain()) {
        if (w->focusPolicy() != Qt::NoFocus && !buttons.contains(w)) {
            anchor = w;
            break;
        }
    }
    if (anchor) {
        QWidget* previous = anchor;
        for (QWidget* button : buttons) {
            QWidget::setTabOrder(previous, button);
            previous = button;
        }
    } else {
        for (qsizetype i = 1; i < buttons.size(); ++i) QWidget::setTabOrder(buttons[i - 1], buttons[i]);
        QWidget::setTabOrder(buttons.last(), field_);
    }
}

}  // namespace tulvo::components
