/*
 * Turns a set of footer inputs into a column of dividers, notices and command buttons, and reports
 * a pressed button as one signal carrying its action. New inputs are first turned into items; the
 * column is rebuilt as a whole when those differ from the ones shown, and nothing is patched in
 * place. A keyboard shortcut clicks its button, so mouse and keyboard reach the listener by the
 * same path. The notice's colour is set apart from the build, because it must also follow a change
 * of appearance.
 */
#include "Tulvo/menubar/MenuBarFooter.hpp"

#include <QFrame>
#include <QLabel>
#include <QLayoutItem>
#include <QShortcut>
#include <QVBoxLayout>

#include "CommandButton.hpp"
#include "Divider.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::menubar {

MenuBarFooter::MenuBarFooter(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The column layout has to exist by now, since the rebuild that this starts fetches it through
    // layout().
    setInputs(core::FooterInputs{});
    components::watchAppearance(this, [this] { restyle(); });
}

void MenuBarFooter::setInputs(const core::FooterInputs& inputs) {
    std::vector<core::FooterItem> items = core::footerItems(inputs);
    // Without built_, a first list that came out empty would equal the initial items_ and the
    // first build would be skipped.
    if (built_ && items == items_) return;
    items_ = std::move(items);
    rebuild();
}

void MenuBarFooter::rebuild() {
    built_ = true;
    QLayout* column = layout();
    // The old buttons and shortcuts may be the ones running this change: they go later, and until
    // then they neither show nor answer.
    while (QLayoutItem* item = column->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        // takeAt hands over the layout item, which no longer has an owner, so it goes at once; the
        // widget it pointed to waits for the event loop.
        delete item;
    }
    // An old shortcut left enabled would share its keys with its successor in the same window, and
    // Qt reports such a clash as ambiguous instead of activating either.
    for (QShortcut* shortcut : shortcuts_) {
        shortcut->setEnabled(false);
        shortcut->deleteLater();
    }
    shortcuts_.clear();
    // The new items may hold no notice, and restyle must not reach the label that is about to be
    // deleted.
    notice_ = nullptr;

    for (const core::FooterItem& item : items_) {
        switch (item.kind) {
            case core::FooterItem::Kind::divider: {
                auto* holder = new QWidget(this);
                auto* around = new QVBoxLayout(holder);
                around->setContentsMargins(0, 4, 0, 4);
                around->addWidget(new menubar::Divider(holder));
                column->addWidget(holder);
                break;
            }
            case core::FooterItem::Kind::notice: {
                notice_ = new QLabel(backend::qs(item.title), this);
                notice_->setObjectName(QStringLiteral("administratorNotice"));
                notice_->setTextFormat(Qt::PlainText);
                notice_->setWordWrap(true);
                notice_->setFont(components::textStyleFont(components::TextStyle::caption));
                notice_->setContentsMargins(8, 4, 8, 4);
                column->addWidget(notice_);
                break;
            }
            case core::FooterItem::Kind::button: {
                // A button item must carry an action. It is copied out because the click handler
                // outlives this item, which the next setInputs replaces.
                const core::FooterAction action = *item.action;
                auto* button = new menubar::CommandButton(this);
                button->setText(backend::qs(item.title));
                button->setAccessibleName(backend::qs(item.title));
                button->setSymbol(item.symbol, 18);
                button->setHint(backend::qs(item.shortcutHint));
                button->setPadding(QMargins(8, 5, 8, 5));
                button->setHoverFill(6);
                button->setEnabled(item.enabled);
                components::accessibilityErrorContent(
                    button, item.accessibilityError
                                ? std::optional<QString>(backend::qs(*item.accessibilityError))
                                : std::nullopt);
                connect(button, &QAbstractButton::clicked, this,
                        [this, action] { Q_EMIT actionTriggered(action); });
                if (item.shortcut) {
                    // A shortcut of 'q' becomes "Q" and then the sequence Ctrl+Q, which Qt maps to
                    // the Command key on macOS.
                    const QString key = QString(QChar::fromLatin1(*item.shortcut)).toUpper();
                    auto* shortcut = new QShortcut(QKeySequence(QStringLiteral("Ctrl+") + key), this);
                    shortcut->setContext(Qt::WindowShortcut);
                    connect(shortcut, &QShortcut::activated, button, [button] {
                        if (button->isVisible() && button->isEnabled()) button->click();
                    });
                    shortcuts_.push_back(shortcut);
                }
                column->addWidget(button);
                break;
            }
        }
    }
    restyle();
}

void MenuBarFooter::restyle() {
    if (!notice_) return;
    components::setTextColor(notice_, components::inkColor(components::core::Ink::secondary, this));
}

}  // namespace tulvo::menubar
