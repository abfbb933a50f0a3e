/*
 * Works out what the dashboard shows from the tunnel list, the managed policy and the load state,
 * and returns it as plain values without touching a widget. The functions share no state: they
 * take their inputs as arguments and build a fresh result, so a caller asks again after a change.
 * sidebarLines flattens the groups into lines, sidebarRow fills in one tunnel's texts and menu,
 * and sidebarRowGeometry places the parts of that row, with sidebarTextWidth giving the room left
 * for the text. Texts are translated during the call, so a result keeps the language it was built
 * in.
 */
#include "Tulvo/app/core/DashboardContent.hpp"

#include <algorithm>

#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/components/core/StatusMarks.hpp"
#include "TulvoKit/PlatformTexts.hpp"

namespace tulvo::app::core {

std::optional<UUID> repairedSelection(const std::optional<UUID>& selection, const std::vector<UUID>& ids) {
    // A selection that is no longer listed falls through to the first tunnel: with ids A, B and C,
    // a selected B stays, while a deleted D becomes A. An empty list gives no selection, even if
    // one was passed in.
    if (selection && std::find(ids.begin(), ids.end(), *selection) != ids.end()) return selection;
    if (ids.empty()) return std::nullopt;
    return ids.front();
}

std::vector<UUID> tunnelIDs(const std::vector<backend::Tunnel>& tunnels) {
    std::vector<UUID> ids;
    ids.reserve(tunnels.size());
    for (const backend::Tunnel& tunnel : tunnels) ids.push_back(tunnel.id);
    return ids;
}

DetailPane detailPane(bool selectedTunnelFound, const std::optional<std::string>& loadError) {
    // The order matters: a selected tunnel that was found wins over a load error, so a failed load
    // does not hide it.
    if (selectedTunnelFound) return DetailPane::tunnel;
    if (loadError) return DetailPane::loadError;
    return DetailPane::empty;
}

LoadErrorContent loadErrorContent(const std::string& loadError) {
    return LoadErrorContent{
        //: Title of the dashboard's detail pane when the tunnels could not be loaded.
        backend::utf8(QCoreApplication::translate("Tulvo", "Couldn’t Load Tunnels")),
        "exclamationmark.triangle",
        loadError,
        //: Button that loads the tunnels again after a failed load.
        backend::utf8(QCoreApplication::translate("Tulvo", "Try Again")),
    };
}

std::vector<SidebarLine> sidebarLines(const std::vector<appcore::TunnelGroup>& groups) {
    std::vector<SidebarLine> lines;
    for (const appcore::TunnelGroup& group : groups) {
        // A group gets its header even when it holds no tunnels, so two groups with 3 and 0
        // tunnels give 5 lines.
        SidebarLine header;
        header.kind = SidebarLine::Kind::header;
        // The group's own title is kept beside the shown text, so the group without a title can
        // still be told from one that a user named “Tunnels”.
        header.group = group.title;
        //: Section header of the dashboard's sidebar for the tunnels without a group.
        header.title =
            group.title ? *group.title : backend::utf8(QCoreApplication::translate("Tulvo", "Tunnels"));
        lines.push_back(header);
        for (const backend::Tunnel& tunnel : group.tunnels) {
            SidebarLine row;
            row.kind = SidebarLine::Kind::tunnel;
            row.group = group.title;
            row.tunnel = tunnel;
            lines.push_back(std::move(row));
        }
    }
    return lines;
}

bool showsAddTunnelBar(bool hasTunnels, bool isManaged) {
    return hasTunnels && !isManaged;
}

std::optional<backend::Tunnel> deletableTunnel(const std::optional<backend::Tunnel>& selected,
                                               const ManagedPolicy& policy) {
    // Either the policy or the tunnel itself can rule deletion out; an empty result covers both
    // cases as well as a missing selection.
    if (!selected || policy.isManaged || selected->isProfileInstalled) return std::nullopt;
    return selected;
}

DeleteConfirmation deleteConfirmation(std::string_view name) {
    return DeleteConfirmation{
        //: Title of the confirmation before a tunnel is deleted; %1 is the tunnel's name.
        backend::utf8(QCoreApplication::translate("Tulvo", "Delete “%1”?").arg(backend::qs(name))),
        //: The destructive button of the delete confirmation.
        backend::utf8(QCoreApplication::translate("Tulvo", "Delete Tunnel")),
        onThisPlatform(backend::utf8(QCoreApplication::translate(
            "Tulvo",
            "The configuration and its private key are removed from this Mac. This cannot be undone."))),
    };
}

bool suppressesImportAlert(bool hasTunnels, bool hasLoadError) {
    return !hasTunnels && !hasLoadError;
}

bool highlightsDrag(bool isManaged) {
    return !isManaged;
}

// ---- sidebar rows ----

SidebarRowContent sidebarRow(const backend::Tunnel& tunnel, const ManagedPolicy& policy) {
    SidebarRowContent row;
    row.health = tunnel.displayHealth();
    row.name = tunnel.name;
    row.status = tunnel.statusText();
    // The same conditions as for the live figures in the detail pane: connected, not managed and
    // not installed by a profile.
    row.showsSparkline = tunnel.isConnected() && !policy.isManaged && !tunnel.isProfileInstalled;
    //: What a screen reader says for a tunnel's row in the sidebar: its name, then its status.
    row.accessibilityLabel = backend::utf8(
        QCoreApplication::translate("Tulvo", "%1, %2").arg(backend::qs(row.name), backend::qs(row.status)));
    // Toggling and editing are decided apart. A managed policy that allows toggling gives Connect
    // or Disconnect but no Edit, and one that forbids it leaves the menu empty; a
    // profile-installed tunnel without a managed policy keeps only the toggle.
    if (!policy.isManaged || policy.allowUserToggle) {
        row.menu.push_back({SidebarMenuItem::Action::toggle,
                            tunnel.isActive()
                                ? backend::utf8(QCoreApplication::translate("Tulvo", "Disconnect"))
                                : backend::utf8(QCoreApplication::translate("Tulvo", "Connect"))});
    }
    if (!policy.isManaged && !tunnel.isProfileInstalled) {
        //: Context menu item that opens the tunnel in the editor.
        row.menu.push_back(
            {SidebarMenuItem::Action::edit, backend::utf8(QCoreApplication::translate("Tulvo", "Edit…"))});
    }
    return row;
}

double sidebarTextWidth(double width, bool showsSparkline) {
    using namespace sidebar_metrics;
    double used = components::core::statusDotWidth(dotSize) + spacing;
    if (showsSparkline) used += sparklineMinimumGap + sparklineWidth;
    // A row narrower than its dot and sparkline gets a text width of 0 instead of a negative one.
    return std::max(0.0, width - used);
}

SidebarRowGeometry sidebarRowGeometry(double width, bool showsSparkline, double nameHeight,
                                      double statusHeight, double dotHeight) {
    using namespace sidebar_metrics;
    SidebarRowGeometry g;
    const double textHeight = nameHeight + lineSpacing + statusHeight;
    // The tallest part plus the padding on both sides sets the row's height, and the parts are
    // then centred on its middle. Without a sparkline, a text of 30, a dot of 8 and a padding of 6
    // give a height of 42 and a middle of 21, so the text starts at 6 and the dot at 17.
    double content = std::max(textHeight, dotHeight);
    if (showsSparkline) content = std::max(content, sparklineHeight);
    g.height = content + 2 * verticalPadding;
    const double middle = g.height / 2;

    const double dotWidth = components::core::statusDotWidth(dotSize);
    g.dot = {0, middle - dotHeight / 2, dotWidth, dotHeight};
    const double textX = dotWidth + spacing;
    const double textWidth = sidebarTextWidth(width, showsSparkline);
    const double textTop = middle - textHeight / 2;
    g.name = {textX, textTop, textWidth, nameHeight};
    g.status = {textX, textTop + nameHeight + lineSpacing, textWidth, statusHeight};
    if (showsSparkline) {
        // The sparkline sits at the right edge, but in a very narrow row its left edge stops where
        // the text begins, so it does not cover the dot.
        g.sparkline = SidebarRowGeometry::Rect{std::max(textX, width - sparklineWidth),
                                               middle - sparklineHeight / 2, sparklineWidth, sparklineHeight};
    }
    return g;
}

}  // namespace tulvo::app::core
