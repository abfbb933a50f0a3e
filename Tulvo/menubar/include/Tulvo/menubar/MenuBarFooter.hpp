#pragma once
// The commands at the bottom of the tray panel: importing and pasting tunnels, opening the
// dashboard and the settings, updating and quitting, as full-width buttons with their symbols
// and, for three of them, a Ctrl shortcut shown at the trailing edge. Which items show comes from
// footerItems() (Tulvo/menubar/core/MenuBarContent.hpp); the footer reports a chosen command to the panel,
// which carries it out.

#include <QWidget>
#include <map>
#include <vector>

#include "Tulvo/menubar/core/MenuBarContent.hpp"

class QAbstractButton;
class QLabel;
class QShortcut;

namespace tulvo {

class MenuBarFooter : public QWidget {
    Q_OBJECT

  public:
    explicit MenuBarFooter(QWidget* parent = nullptr);

    void setInputs(const FooterInputs& inputs);
    const std::vector<FooterItem>& items() const noexcept { return items_; }

    // The button of a command, while it is shown.
    QAbstractButton* button(FooterAction action) const;
    // The administrator's notice, while it is shown.
    QLabel* notice() const noexcept { return notice_; }
    // The buttons in their order.
    std::vector<QAbstractButton*> buttons() const;

  Q_SIGNALS:
    void actionTriggered(tulvo::FooterAction action);

  private:
    void rebuild();
    void restyle();

    std::vector<FooterItem> items_;
    std::map<FooterAction, QAbstractButton*> buttons_;
    std::vector<QShortcut*> shortcuts_;
    QLabel* notice_ = nullptr;
    bool built_ = false;
};

}  // namespace tulvo
