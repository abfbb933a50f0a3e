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

namespace tulvo::appcore {
class TunnelStore;
}  // namespace tulvo::appcore

namespace tulvo::components {
class RateLabel;
class StatusDot;
class Switch;
}  // namespace tulvo::components

namespace tulvo::graph {
class LiveSparkline;
}  // namespace tulvo::graph

namespace tulvo::menubar {

class CommandButton;

class MenuBarTunnelRow : public QWidget {
    Q_OBJECT

  public:
    MenuBarTunnelRow(appcore::TunnelStore& store, const backend::Tunnel& tunnel, QWidget* parent = nullptr);

    const backend::Tunnel& tunnel() const noexcept { return tunnel_; }
    // The store's newer copy of the tunnel, or a new policy: the row shows it.
    void setTunnel(const backend::Tunnel& tunnel);
    void refresh();
    const core::TunnelRowContent& content() const noexcept { return content_; }

    // The outline of the switch that has the keyboard focus; the panel moves it.
    void setFocusOutlined(bool outlined);
    bool isFocusOutlined() const noexcept { return outlined_; }

    QAbstractButton* nameButton() const;
    components::Switch* connectSwitch() const noexcept { return switch_; }

    // The context menu as it would open now; the caller owns it.
    QMenu* makeContextMenu();
    // What a menu item, the name or the switch does.
    void perform(core::RowAction action);

  Q_SIGNALS:
    void showInDashboardRequested(const tulvo::backend::Tunnel& tunnel);
    void editRequested(const tulvo::backend::Tunnel& tunnel);
    // The switch took or lost the keyboard focus (by Tab, a click or the panel).
    void switchFocusChanged(bool focused);

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void restyle();

    appcore::TunnelStore& store_;
    backend::Tunnel tunnel_;
    core::TunnelRowContent content_;
    std::shared_ptr<backend::TunnelLive> live_;
    bool outlined_ = false;

    components::StatusDot* dot_ = nullptr;
    menubar::CommandButton* name_ = nullptr;
    QLabel* status_ = nullptr;
    components::RateLabel* rates_ = nullptr;
    graph::LiveSparkline* sparkline_ = nullptr;
    components::Switch* switch_ = nullptr;
};

}  // namespace tulvo::menubar
