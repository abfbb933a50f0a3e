#pragma once
// What the tray icon, its panel, the panel's tunnel rows and its footer show and offer, decided
// from the tunnel list, the policy and the update state. QtCore only (the texts are localised);
// the widgets of Tulvo/menubar/MenuBarExtra.hpp, Tulvo/menubar/MenuBarView.hpp,
// Tulvo/menubar/MenuBarTunnelRow.hpp and Tulvo/menubar/MenuBarFooter.hpp show it.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/components/core/Appearance.hpp"
#include "TulvoKit/ManagedPolicy.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::menubar::core {

// ---- the tray icon ----

// The icon of the overall health of all tunnels and what it says to assistive technologies.
struct MenuBarIcon {
    std::string_view symbol;
    std::string accessibilityLabel;  // "Tulvo: connected", …
    friend bool operator==(const MenuBarIcon&, const MenuBarIcon&) = default;
};
MenuBarIcon menuBarIcon(backend::DisplayHealth overallHealth);

// How the tray icon's symbol is drawn. A tray host that shows icons by their names (a status
// notifier host on the session bus) draws the icon theme's symbolic icons itself, in its panel's
// colours: the theme's icon is handed over where the theme has it. Any other tray shows the
// app's pixels as they are, on a panel of a colour the app cannot know: the symbol is drawn light
// inside a dark outline, which reads on light and dark panels alike.
enum class TrayIconDrawing { themeSymbol, outlined };
TrayIconDrawing trayIconDrawing(bool hostDrawsThemeSymbols, bool themeHasSymbol);

// What the app does at start-up about its tray icon. The window-opening actions are installed
// in either case (the rest of the app opens its windows through them).
struct TrayStartPlan {
    bool showsIcon = false;
    // Said to the user when there is no tray, the first time only.
    std::optional<std::string> notice;
    // Without a tray the dashboard is the app's only way in.
    bool opensDashboard = false;
    friend bool operator==(const TrayStartPlan&, const TrayStartPlan&) = default;
};
TrayStartPlan trayStartPlan(bool trayAvailable, bool alreadyTold);

// Where the panel opens: under an icon in the upper half of its work area, above one in the
// lower half, centred on it and kept inside the work area. An icon whose place the tray does not
// report (an empty rectangle) counts as being at the pointer.
QPoint panelPosition(const QRect& icon, const QSize& panel, const QRect& workArea, const QPoint& pointer);
// The gap between the icon and the panel.
inline constexpr int panelGap = 4;
// Where the icon that was just clicked is. A tray that embeds the icon's window in its own
// reports the icon's place inside that window, not on the screen; the pointer that clicked it is
// on the screen. The reported place counts when it holds the pointer; otherwise an icon of the
// reported size centred on the pointer, or (no size either) an empty rectangle: at the pointer.
QRect trayIconAnchor(const QRect& reported, const QPoint& pointer);

// ---- the panel ----

inline constexpr int panelWidth = 340;
inline constexpr int panelListMaximumHeight = 420;

// The list grows with its rows up to its maximum height and scrolls beyond.
constexpr int panelListHeight(int contentHeight) noexcept {
    return contentHeight < panelListMaximumHeight ? contentHeight : panelListMaximumHeight;
}

// The user may connect and disconnect: the computer is not managed, or the administrator lets
// users toggle.
bool userMayToggle(const ManagedPolicy& policy) noexcept;
// A tunnel's switch works: its configuration could be read and it is not disconnecting.
bool switchEnabled(const backend::Tunnel& tunnel) noexcept;

// "%n tunnels connected" (connected or reasserting tunnels; "1 tunnel connected" in English for
// one), else "Not connected".
std::string panelSummary(const std::vector<backend::Tunnel>& tunnels);

// Which parts of the panel are shown.
struct PanelSections {
    bool showsExtensionNotice = false;  // only above a list of tunnels
    bool showsEmptyState = false;
    bool showsList = false;
    // The empty state carries import problems itself; the alert stays away then.
    bool suppressesImportAlert = false;
    friend bool operator==(const PanelSections&, const PanelSections&) = default;
};
PanelSections panelSections(bool hasTunnels, bool hasExtensionNotice);

// A drop of files imports them, except on a managed computer, which also shows no highlight.
bool acceptsDrop(const ManagedPolicy& policy) noexcept;
bool showsDropHighlight(bool dragOver, const ManagedPolicy& policy) noexcept;

// The tunnels whose switches can take the keyboard focus, in display order: none while the user
// may not toggle.
std::vector<UUID> focusCandidates(const std::vector<appcore::TunnelGroup>& groups,
                                  const ManagedPolicy& policy);
// The switch that has the focus when the panel opens: the first one that can take it.
std::optional<UUID> initialFocus(const std::vector<appcore::TunnelGroup>& groups,
                                 const ManagedPolicy& policy);

enum class FocusMove { up, down, left, right };
// Where an arrow key moves the focus from `focused` (none: no switch has it): the neighbouring
// candidate, without wrapping around; a focused tunnel that is no longer a candidate moves to the
// first one. None: the focus stays where it is.
std::optional<UUID> movedFocus(FocusMove move, const std::optional<UUID>& focused,
                               const std::vector<appcore::TunnelGroup>& groups, const ManagedPolicy& policy);

// ---- a tunnel row ----

struct TunnelRowContent {
    enum class StatusLine { none, liveRates, text };

    backend::DisplayHealth health = backend::DisplayHealth::off;
    std::string name;
    std::string nameAccessibilityLabel;  // "<name>, <status>"
    std::string nameHelp;                // the name button's tooltip
    StatusLine statusLine = StatusLine::none;
    std::string statusText;  // for StatusLine::text
    components::core::Ink statusInk = components::core::Ink::secondary;
    // Rates and the sparkline: a connected tunnel of an unmanaged computer that no profile
    // installed.
    bool showsTraffic = false;
    bool showsSwitch = false;
    bool switchEnabled = false;
    bool switchOn = false;
    std::string switchAccessibilityLabel;  // "Connect <name>"
    friend bool operator==(const TunnelRowContent&, const TunnelRowContent&) = default;
};
TunnelRowContent tunnelRow(const backend::Tunnel& tunnel, const ManagedPolicy& policy);

enum class RowAction { toggle, reconnect, showInDashboard, edit };
// One entry of a row's context menu; a separator has no action.
struct RowMenuItem {
    std::optional<RowAction> action;
    std::string title;
    friend bool operator==(const RowMenuItem&, const RowMenuItem&) = default;
};
std::vector<RowMenuItem> rowMenuItems(const backend::Tunnel& tunnel, const ManagedPolicy& policy);
// Showing and editing leave the panel for the dashboard; the panel closes first.
bool rowActionClosesPanel(RowAction action) noexcept;

// ---- the footer ----

struct FooterInputs {
    bool isManaged = false;
    bool hasTunnels = false;
    bool userUpdates = false;  // the update mode is the user's
    bool hasPendingInstall = false;
    bool reminding = false;
    bool canCheck = false;
    bool awaitsAdministrator = false;
    // The clipboard import's problem while there are no tunnels.
    std::optional<std::string> pasteError;
};

enum class FooterAction {
    importTunnel,
    paste,
    openDashboard,
    openSettings,
    installUpdate,
    checkForUpdates,
    quit
};

struct FooterItem {
    enum class Kind { button, notice, divider };
    Kind kind = Kind::button;
    std::optional<FooterAction> action;
    std::string title;
    std::string_view symbol;
    // With the Ctrl key.
    std::optional<char> shortcut;
    std::string shortcutHint;  // empty without a shortcut
    bool enabled = true;
    std::optional<std::string> accessibilityError;
    friend bool operator==(const FooterItem&, const FooterItem&) = default;
};
std::vector<FooterItem> footerItems(const FooterInputs& inputs);
// The hint beside a button: the modifier and the key in upper case ("Ctrl+D", "Ctrl+,").
std::string shortcutHint(char key);
// Every action but importing and pasting leaves the panel; the panel closes first.
bool footerActionClosesPanel(FooterAction action) noexcept;

}  // namespace tulvo::menubar::core
