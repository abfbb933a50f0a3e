#pragma once
// One tunnel in the tray panel: its status dot, its name (a button that shows the tunnel in the
// dashboard), its status line or live rates, a small live sparkline and its switch, with a
// context menu to connect, reconnect, show and edit it. What it shows comes from
// tunnelRow()/rowMenuItems() (Tulvo/menubar/core/MenuBarContent.hpp).
//
// The row connects, disconnects and reconnects through the tunnel store itself, in tasks of their
// own that outlive the panel; showing and editing leave the panel, so it reports those to its
// owner. The switch always shows the store's state.
//
// Its status line is named "status", its live rates "rates" and its sparkline "sparkline".

#include <QPointer>
#include <QWidget>
#include <memory>

#include "Tulvo/menubar/core/MenuBarContent.hpp"

class QAbstractButton;
class QLabel;
class QMenu;

namespace tulvo {

class RateLabel;
class StatusDot;
class Switch;
class TunnelStore;

namespace graph {
class LiveSparkline;
}

namespace menubar {
class CommandButton;
}

class MenuBarTunnelRow : public QWidget {
    Q_OBJECT

  public:
    MenuBarTunnelRow(TunnelStore& store, const Tunnel& tunnel, QWidget* parent = nullptr);

    const Tunnel& tunnel() const noexcept { return tunnel_; }
    // The store's newer copy of the tunnel, or a new policy: the row shows it.
    void setTunnel(const Tunnel& tunnel);
    void refresh();
    const TunnelRowContent& content() const noexcept { return content_; }

    // The outline of the switch that has the keyboard focus; the panel moves it.
    void setFocusOutlined(bool outlined);
    bool isFocusOutlined() const noexcept { return outlined_; }

    QAbstractButton* nameButton() const;
    Switch* connectSwitch() const noexcept { return switch_; }

    // The context menu as it would open now; the caller owns it.
    QMenu* makeContextMenu();
    // What a menu item, the name or the switch does.
    void perform(RowAction action);

  Q_SIGNALS:
    void showInDashboardRequested(const tulvo::Tunnel& tunnel);
    void editRequested(const tulvo::Tunnel& tunnel);
    // The switch took or lost the keyboard focus (by Tab, a click or the panel).
    void switchFocusChanged(bool focused);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void restyle();

    TunnelStore& store_;
    Tunnel tunnel_;
    TunnelRowContent content_;
    std::shared_ptr<TunnelLive> live_;
    bool outlined_ = false;

    StatusDot* dot_ = nullptr;
    menubar::CommandButton* name_ = nullptr;
    QLabel* status_ = nullptr;
    RateLabel* rates_ = nullptr;
    graph::LiveSparkline* sparkline_ = nullptr;
    Switch* switch_ = nullptr;
};

}  // namespace tulvo
