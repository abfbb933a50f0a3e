#pragma once
// A button that opens a real menu just below itself, its left edge at the button's: a title with
// a symbol and a small chevron. The menu is built afresh from the caller's items each time it
// opens; choosing an item runs that item's own action.

#include <QMenu>
#include <QPointer>
#include <functional>
#include <string_view>

#include "Tulvo/components/PlainButton.hpp"

namespace tulvo::components {

class ActionMenu : public PlainButton {
    Q_OBJECT

  public:
    // Fills the menu with its items (actions, separators).
    using Items = std::function<void(QMenu& menu)>;

    ActionMenu(const QString& title, std::string_view symbol, Items items, QWidget* parent = nullptr);

    // Opens the menu (the button's click does this).
    void showMenu();
    // Where the menu opens, in global coordinates: the button's bottom-left corner.
    QPoint menuPosition() const;
    // The open menu, while it is open.
    QMenu* menu() const { return menu_; }

  Q_SIGNALS:
    void menuShown(QMenu* menu);

  private:
    Items items_;
    QPointer<QMenu> menu_;
};

}  // namespace tulvo::components
