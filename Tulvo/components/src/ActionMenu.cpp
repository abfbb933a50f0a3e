/*
 * Opens a popup menu below a button when it is clicked; each click makes a new menu, lets the
 * caller's function fill it and has it deleted when it closes, so its items are as fresh as that
 * function makes them.
 */
#include "Tulvo/components/ActionMenu.hpp"

#include <QMenu>

#include "Tulvo/components/TextStyles.hpp"

namespace tulvo::components {

ActionMenu::ActionMenu(const QString& title, std::string_view symbol, Items items, QWidget* parent)
    : PlainButton(title, symbol, parent), items_(std::move(items)) {
    // The chevron in the bold caption-2 size.
    setTrailingSymbol("chevron.down");
    // Whole pixels: an ascent of 11 gives 33 / 4 = 8.
    setTrailingSymbolSize(QFontMetrics(textStyleFont(TextStyle::caption2)).ascent() * 3 / 4);
    setSpacing(4);
    connect(this, &QAbstractButton::clicked, this, &ActionMenu::showMenu);
}

QPoint ActionMenu::menuPosition() const {
    return mapToGlobal(QPoint(0, height()));
}

void ActionMenu::showMenu() {
    if (menu_) menu_->close();
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (items_) items_(*menu);
    menu_ = menu;
    menu->popup(menuPosition());
    Q_EMIT menuShown(menu);
}

}  // namespace tulvo::components
