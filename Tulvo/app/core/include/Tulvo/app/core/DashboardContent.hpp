#pragma once
// The decisions of the dashboard window and of the rows of its sidebar: which tunnel stays
// selected when the list changes, what the detail column shows, how the sidebar is divided into
// sections, when the add-tunnel bar and the Delete key are offered, the texts of the delete
// confirmation and of the load error, and what one sidebar row shows and offers.
//
// QtCore only (the texts are localised); DashboardView and the sidebar's delegate draw it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/appcore/TunnelStore.hpp"
#include "Tulvo/backend/Tunnel.hpp"
#include "TulvoKit/ManagedPolicy.hpp"
#include "TulvoKit/UUID.hpp"

namespace tulvo::app::core {

// The window's sizes, in logical pixels.
namespace dashboard_metrics {
inline constexpr int minimumWidth = 760;
inline constexpr int minimumHeight = 480;
inline constexpr int defaultWidth = 940;
inline constexpr int defaultHeight = 600;
inline constexpr int sidebarMinimumWidth = 210;
inline constexpr int sidebarIdealWidth = 240;
inline constexpr int sidebarMaximumWidth = 320;
// The outline shown while files are dragged over the window.
inline constexpr double dropOutlineRadius = 12;
inline constexpr double dropOutlineWidth = 3;
inline constexpr double dropOutlineInset = 6;
// Around the add-tunnel button at the foot of the sidebar.
inline constexpr int addBarPadding = 10;
}  // namespace dashboard_metrics

// The selection after the list of tunnels changed (and when the window first shows): kept while
// it names one of `ids`, else the first id in the store's order, else none.
std::optional<UUID> repairedSelection(const std::optional<UUID>& selection, const std::vector<UUID>& ids);

// The ids of the tunnels, in the store's order.
std::vector<UUID> tunnelIDs(const std::vector<backend::Tunnel>& tunnels);

// What the detail column shows: the selected tunnel, else the load error, else the empty state
// (also when tunnels exist but none is selected).
enum class DetailPane { tunnel, loadError, empty };
DetailPane detailPane(bool selectedTunnelFound, const std::optional<std::string>& loadError);

// The detail column after a failed load.
struct LoadErrorContent {
    std::string title;        // "Couldn’t Load Tunnels"
    std::string_view symbol;  // "exclamationmark.triangle"
    std::string description;  // the store's text as it is
    std::string actionTitle;  // "Try Again"
    friend bool operator==(const LoadErrorContent&, const LoadErrorContent&) = default;
};
LoadErrorContent loadErrorContent(const std::string& loadError);

// One line of the sidebar's list: a section header, or a tunnel's row.
struct SidebarLine {
    enum class Kind { header, tunnel };
    Kind kind = Kind::header;
    std::string title;                      // the header's text
    std::optional<std::string> group;       // the section's group name (none: the unnamed group)
    std::optional<backend::Tunnel> tunnel;  // the row's tunnel
    friend bool operator==(const SidebarLine&, const SidebarLine&) = default;
};
// The sidebar from the store's groups: each group a header ("Tunnels" for the tunnels without a
// group name) followed by its tunnels' rows, in the groups' order.
std::vector<SidebarLine> sidebarLines(const std::vector<appcore::TunnelGroup>& groups);

// The add-tunnel bar at the foot of the sidebar: only while there are tunnels and the computer
// is not managed (the empty state offers the same otherwise).
bool showsAddTunnelBar(bool hasTunnels, bool isManaged);

// The tunnel that the sidebar's Delete key would delete: the selected tunnel while the computer
// is not managed and no profile installed it; none otherwise.
std::optional<backend::Tunnel> deletableTunnel(const std::optional<backend::Tunnel>& selected,
                                               const ManagedPolicy& policy);

// The confirmation shown before a tunnel is deleted.
struct DeleteConfirmation {
    std::string title;        // "Delete “name”?"
    std::string actionTitle;  // "Delete Tunnel", destructive
    std::string message;
    friend bool operator==(const DeleteConfirmation&, const DeleteConfirmation&) = default;
};
DeleteConfirmation deleteConfirmation(std::string_view name);

// The import notice is shown as an alert unless the empty state shows it already (no tunnels,
// no load error).
bool suppressesImportAlert(bool hasTunnels, bool hasLoadError);

// Whether a drag over the window is highlighted: never on a managed computer.
bool highlightsDrag(bool isManaged);

// ---- one row of the sidebar ----

// An item of a row's context menu.
struct SidebarMenuItem {
    enum class Action { toggle, edit };
    Action action = Action::toggle;
    std::string title;  // "Connect", "Disconnect", "Edit…"
    friend bool operator==(const SidebarMenuItem&, const SidebarMenuItem&) = default;
};

struct SidebarRowContent {
    backend::DisplayHealth health = backend::DisplayHealth::off;
    std::string name;    // as it is
    std::string status;  // the tunnel's status line
    // A small live graph after the texts, only for a connected tunnel that the user manages.
    bool showsSparkline = false;
    // The row is one element for assistive technologies: "name, status".
    std::string accessibilityLabel;
    // Connect or Disconnect while the user may toggle; Edit… for a tunnel the user may edit.
    std::vector<SidebarMenuItem> menu;
    friend bool operator==(const SidebarRowContent&, const SidebarRowContent&) = default;
};
SidebarRowContent sidebarRow(const backend::Tunnel& tunnel, const ManagedPolicy& policy);

// Where the parts of a row go, from the row's width and the heights the texts need at the text
// width; in logical pixels, from the row's top-left corner.
struct SidebarRowGeometry {
    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        friend bool operator==(const Rect&, const Rect&) = default;
    };
    Rect dot;
    Rect name;
    Rect status;
    std::optional<Rect> sparkline;
    double height = 0;
    friend bool operator==(const SidebarRowGeometry&, const SidebarRowGeometry&) = default;
};

namespace sidebar_metrics {
inline constexpr double dotSize = 11;     // the status dot's symbol
inline constexpr double spacing = 8;      // between the dot, the texts and the graph
inline constexpr double lineSpacing = 1;  // between the name and the status line
inline constexpr double verticalPadding = 2;
inline constexpr double sparklineMinimumGap = 4;
inline constexpr double sparklineWidth = 44;
inline constexpr double sparklineHeight = 18;
}  // namespace sidebar_metrics

// The width left for the two texts in a row of `width` (never below 0).
double sidebarTextWidth(double width, bool showsSparkline);
// Each part centred vertically in the row; the texts stacked, the name first.
SidebarRowGeometry sidebarRowGeometry(double width, bool showsSparkline, double nameHeight,
                                      double statusHeight, double dotHeight);

}  // namespace tulvo::app::core
