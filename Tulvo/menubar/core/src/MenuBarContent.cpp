#include "Tulvo/menubar/core/MenuBarContent.hpp"
#include "Tulvo/backend/CountedText.hpp"

#include <algorithm>
#include <cctype>

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::menubar::core {

// ---- the tray icon ----

MenuBarIcon menuBarIcon(backend::DisplayHealth overallHealth) {
    const auto symbol = [&]() -> std::string_view {
        switch (overallHealth) {
            case backend::DisplayHealth::off:
                return "circle";
            case backend::DisplayHealth::connecting:
                return "circle.dotted";
            case backend::DisplayHealth::healthy:
                return "checkmark.circle.fill";
            case backend::DisplayHealth::degraded:
            // The overall health is never error; should it be, it asks for attention as degraded.
            case backend::DisplayHealth::error:
                return "exclamationmark.triangle.fill";
        }
        return "circle";
    };
    return {symbol(), backend::menuBarAccessibilityLabel(overallHealth)};
}

TrayIconDrawing trayIconDrawing(bool hostDrawsThemeSymbols, bool themeHasSymbol) {
    return hostDrawsThemeSymbols && themeHasSymbol ? TrayIconDrawing::themeSymbol : TrayIconDrawing::outlined;
}

TrayStartPlan trayStartPlan(bool trayAvailable, bool alreadyTold) {
    if (trayAvailable) return {true, std::nullopt, false};
    TrayStartPlan plan{false, std::nullopt, true};
    if (!alreadyTold)
        //: Said once at start-up on a desktop without a system tray. The placeholder is the app’s name.
        plan.notice =
            backend::utf8(QCoreApplication::translate(
                              "Tulvo", "This desktop has no system tray, so %1 shows its dashboard instead.")
                              .arg(QString::fromUtf8(TulvoProduct::name)));
    return plan;
}

QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& workArea, const QPoint& pointer) {
    const QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
    int x = anchor.center().x() - panel.width() / 2;
    int y = anchor.center().y() < workArea.center().y() ? anchor.bottom() + 1 + panelGap
                                                        : anchor.top() - panelGap - panel.height();
    // Inside the work area; a panel larger than it keeps its top-left corner there.
    x = std::max(workArea.left(), std::min(x, workArea.right() + 1 - panel.width()));
    y = std::max(workArea.top(), std::min(y, workArea.bottom() + 1 - panel.height()));
    return {x, y};
}

QRect trayIconAnchor(const QRect& reported, const QPoint& pointer) {
    if (reported.isEmpty()) return {};
    if (reported.contains(pointer)) return reported;
    QRect around(QPoint(0, 0), reported.size());
    around.moveCenter(pointer);
    return around;
}

// ---- the panel ----

bool userMayToggle(const ManagedPolicy& policy) noexcept {
    return !policy.isManaged || policy.allowUserToggle;
}

bool switchEnabled(const backend::Tunnel& tunnel) noexcept {
    return tunnel.config.has_value() && tunnel.state != TunnelSummary::State::disconnecting;
}

std::string panelSummary(const std::vector<backend::Tunnel>& tunnels) {
    const auto connected = std::count_if(tunnels.begin(), tunnels.end(),
                                         [](const backend::Tunnel& tunnel) { return tunnel.isConnected(); });
    if (connected > 0) {
        const int count = static_cast<int>(connected);
        //: The tray panel’s header: how many tunnels are connected (or reconnecting).
        return backend::utf8(backend::countedText("%n tunnels connected",
                                                  QT_TRANSLATE_NOOP("Tulvo", "1 tunnel connected"), count));
    }
    //: The tray panel’s header while no tunnel is connected.
    return backend::utf8(QCoreApplication::translate("Tulvo", "Not connected"));
}

PanelSections panelSections(bool hasTunnels, bool hasExtensionNotice) {
    PanelSections sections;
    sections.showsExtensionNotice = hasTunnels && hasExtensionNotice;
    sections.showsEmptyState = !hasTunnels;
    sections.showsList = hasTunnels;
    sections.suppressesImportAlert = !hasTunnels;
    return sections;
}

bool acceptsDrop(const ManagedPolicy& policy) noexcept {
    return !policy.isManaged;
}

bool showsDropHighlight(bool dragOver, const ManagedPolicy& policy) noexcept {
    return dragOver && !policy.isManaged;
}

std::vector<UUID> focusCandidates(const std::vector<appcore::TunnelGroup>& groups,
                                  const ManagedPolicy& policy) {
    std::vector<UUID> ids;
    if (!userMayToggle(policy)) return ids;
    for (const appcore::TunnelGroup& group : groups)
        for (const backend::Tunnel& tunnel : group.tunnels)
            if (switchEnabled(tunnel)) ids.push_back(tunnel.id);
    return ids;
}

std::optional<UUID> initialFocus(const std::vector<appcore::TunnelGroup>& groups,
                                 const ManagedPolicy& policy) {
    // A disabled switch cannot take the focus: the first switch that can.
    const std::vector<UUID> candidates = focusCandidates(groups, policy);
    if (candidates.empty()) return std::nullopt;
    return candidates.front();
}

std::optional<UUID> movedFocus(FocusMove move, const std::optional<UUID>& focused,
                               const std::vector<appcore::TunnelGroup>& groups, const ManagedPolicy& policy) {
    if (!userMayToggle(policy) || !focused) return std::nullopt;
    if (move == FocusMove::left || move == FocusMove::right) return std::nullopt;
    const std::vector<UUID> candidates = focusCandidates(groups, policy);
    if (candidates.empty()) return std::nullopt;
    const auto found = std::find(candidates.begin(), candidates.end(), *focused);
    std::size_t index = 0;
    if (found != candidates.end()) {
        const auto at = static_cast<std::size_t>(found - candidates.begin());
        index = move == FocusMove::up ? (at == 0 ? 0 : at - 1) : std::min(at + 1, candidates.size() - 1);
    }
    return candidates[index];
}

// ---- a tunnel row ----

TunnelRowContent tunnelRow(const backend::Tunnel& tunnel, const ManagedPolicy& policy) {
    TunnelRowContent row;
    row.health = tunnel.displayHealth();
    row.name = tunnel.name;
    const std::string status = tunnel.statusText();
    //: Spoken name of a tunnel in the tray panel: its name and its status line.
    row.nameAccessibilityLabel = backend::utf8(
        QCoreApplication::translate("Tulvo", "%1, %2").arg(backend::qs(tunnel.name), backend::qs(status)));
    //: Tooltip of a tunnel’s name in the tray panel.
    row.nameHelp = backend::utf8(QCoreApplication::translate("Tulvo", "Show in Dashboard"));
    row.showsTraffic = tunnel.isConnected() && !policy.isManaged && !tunnel.isProfileInstalled;
    switch (row.health) {
        case backend::DisplayHealth::off:
            row.statusLine = TunnelRowContent::StatusLine::none;
            break;
        case backend::DisplayHealth::healthy:
            row.statusLine = row.showsTraffic ? TunnelRowContent::StatusLine::liveRates
                                              : TunnelRowContent::StatusLine::none;
            break;
        case backend::DisplayHealth::connecting:
        case backend::DisplayHealth::degraded:
        case backend::DisplayHealth::error:
            row.statusLine = TunnelRowContent::StatusLine::text;
            row.statusText = status;
            row.statusInk = row.health == backend::DisplayHealth::error ? components::core::Ink::error
                                                                        : components::core::Ink::secondary;
            break;
    }
    row.showsSwitch = userMayToggle(policy);
    row.switchEnabled = switchEnabled(tunnel);
    row.switchOn = tunnel.isActive();
    //: Spoken label of a tunnel’s switch in the tray panel. The placeholder is the tunnel’s name.
    row.switchAccessibilityLabel =
        backend::utf8(QCoreApplication::translate("Tulvo", "Connect %1").arg(backend::qs(tunnel.name)));
    return row;
}

std::vector<RowMenuItem> rowMenuItems(const backend::Tunnel& tunnel, const ManagedPolicy& policy) {
    std::vector<RowMenuItem> items;
    if (userMayToggle(policy)) {
        // Offered also while disconnecting or without a readable configuration: the store decides.
        items.push_back(
            {RowAction::toggle, tunnel.isActive()
                                    //: Context menu item of an active tunnel in the tray panel.
                                    ? backend::utf8(QCoreApplication::translate("Tulvo", "Disconnect"))
                                    //: Context menu item of an inactive tunnel in the tray panel.
                                    : backend::utf8(QCoreApplication::translate("Tulvo", "Connect"))});
        if (tunnel.isConnected())
            //: Context menu item of a connected tunnel in the tray panel.
            items.push_back(
                {RowAction::reconnect, backend::utf8(QCoreApplication::translate("Tulvo", "Reconnect"))});
        items.push_back({std::nullopt, {}});
    }
    //: Context menu item of a tunnel in the tray panel: opens the dashboard on it.
    items.push_back({RowAction::showInDashboard,
                     backend::utf8(QCoreApplication::translate("Tulvo", "Show in Dashboard"))});
    if (!policy.isManaged && !tunnel.isProfileInstalled)
        //: Context menu item of a tunnel in the tray panel: opens the editor on it.
        items.push_back({RowAction::edit, backend::utf8(QCoreApplication::translate("Tulvo", "Edit…"))});
    return items;
}

bool rowActionClosesPanel(RowAction action) noexcept {
    return action == RowAction::showInDashboard || action == RowAction::edit;
}

// ---- the footer ----

std::string shortcutHint(char key) {
    std::string hint = "⌘";
    hint += static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
    return onThisPlatform(hint);
}

std::vector<FooterItem> footerItems(const FooterInputs& inputs) {
    std::vector<FooterItem> items;
    const auto button = [&](FooterAction action, std::string title, std::string_view symbol,
                            std::optional<char> shortcut = std::nullopt) -> FooterItem& {
        FooterItem item;
        item.action = action;
        item.title = std::move(title);
        item.symbol = symbol;
        item.shortcut = shortcut;
        if (shortcut) item.shortcutHint = shortcutHint(*shortcut);
        return items.emplace_back(std::move(item));
    };
    if (!inputs.isManaged && inputs.hasTunnels)
        //: Tray panel command that opens the file chooser to import tunnels.
        button(FooterAction::importTunnel,
               backend::utf8(QCoreApplication::translate("Tulvo", "Import Tunnel…")),
               "square.and.arrow.down");
    if (!inputs.isManaged)
        //: Tray panel command that imports the configuration text on the clipboard.
        button(FooterAction::paste,
               backend::utf8(QCoreApplication::translate("Tulvo", "Paste Tunnel from Clipboard")),
               "doc.on.clipboard")
            .accessibilityError = inputs.pasteError;
    //: Tray panel command that opens the dashboard window.
    button(FooterAction::openDashboard, backend::utf8(QCoreApplication::translate("Tulvo", "Open Dashboard")),
           "macwindow", 'd');
    //: Tray panel command that opens the settings window.
    button(FooterAction::openSettings, backend::utf8(QCoreApplication::translate("Tulvo", "Settings…")),
           "gearshape", ',');
    if (inputs.userUpdates && inputs.hasPendingInstall) {
        button(FooterAction::installUpdate,
               //: Tray panel command that installs a downloaded update and restarts the app.
               backend::utf8(QCoreApplication::translate("Tulvo", "Install Update and Relaunch")),
               "arrow.down.circle.fill");
    } else if (inputs.userUpdates) {
        FooterItem& check =
            inputs.reminding
                //: Tray panel command while an update was found in the background.
                ? button(FooterAction::checkForUpdates,
                         backend::utf8(QCoreApplication::translate("Tulvo", "Update Available…")),
                         "arrow.down.circle.fill")
                //: Tray panel command that checks for a new version of the app.
                : button(FooterAction::checkForUpdates,
                         backend::utf8(QCoreApplication::translate("Tulvo", "Check for Updates…")),
                         "arrow.down.circle");
        check.enabled = inputs.canCheck || inputs.reminding;
    }
    if (inputs.awaitsAdministrator) {
        FooterItem notice;
        notice.kind = FooterItem::Kind::notice;
        //: Tray panel note on a managed computer when an update waits for the administrator.
        notice.title = backend::utf8(
            QCoreApplication::translate("Tulvo", "An update is available. Your administrator installs it."));
        items.push_back(std::move(notice));
    }
    FooterItem divider;
    divider.kind = FooterItem::Kind::divider;
    items.push_back(std::move(divider));
    //: Tray panel command that quits the app; running tunnels stay up. The placeholder is the app’s name.
    button(FooterAction::quit,
           backend::utf8(
               QCoreApplication::translate("Tulvo", "Quit %1").arg(QString::fromUtf8(TulvoProduct::name))),
           "power", 'q');
    return items;
}

bool footerActionClosesPanel(FooterAction action) noexcept {
    return action != FooterAction::importTunnel && action != FooterAction::paste;
}

}  // namespace tulvo::menubar::core
