#pragma once
// The commands at the bottom of the tray panel: importing and pasting tunnels, opening the
// dashboard and the settings, updating and quitting, as full-width buttons with their symbols
// and, for three of them, a Ctrl shortcut shown at the trailing edge. Which items show comes from
// footerItems() (Tulvo/menubar/core/MenuBarContent.hpp); the footer reports a chosen command to the panel,
// which carries it out.
//
// Each button speaks its command's title; the administrator's notice is named
// "administratorNotice".

#include <QWidget>
#include <vector>

#include "Tulvo/menubar/core/MenuBarContent.hpp"

class QLabel;
class QShortcut;

namespace tulvo::menubar {

class MenuBarFooter : public QWidget {
    Q_OBJECT

  public:
    explicit MenuBarFooter(QWidget* parent = nullptr);

    void setInputs(const core::FooterInputs& inputs);

  Q_SIGNALS:
    void actionTriggered(tulvo::menubar::core::FooterAction action);

  private:
    void rebuild();
    void restyle();

    std::vector<core::FooterItem> items_;
    std::vector<QShortcut*> shortcuts_;
    QLabel* notice_ = nullptr;
    bool built_ = false;
};

}  // namespace tulvo::menubar
