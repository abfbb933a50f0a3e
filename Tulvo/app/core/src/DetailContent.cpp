/*
 * Decides what the detail pane shows for one tunnel: which controls appear, which are enabled, and
 * the texts of the toolbar, problem notice, live figures, status line and switch. Two questions
 * drive the controls, whether the tunnel is restricted and whether the policy lets the user toggle
 * it, and detailContent turns the answers into flags. toolbarItem describes a single action, and
 * moreMenuItems builds its menu from those descriptions. The current time is passed in by the
 * caller, and the functions keep no state between calls.
 */
#include "Tulvo/app/core/DetailContent.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <string_view>

#include "Tulvo/appcore/ProblemTexts.hpp"
#include "Tulvo/backend/Formatters.hpp"
#include "Tulvo/backend/Utf8.hpp"

namespace tulvo::app::core {

bool isRestricted(const backend::Tunnel& tunnel, const ManagedPolicy& policy) {
    return policy.isManaged || tunnel.isProfileInstalled;
}

bool togglingAllowed(const ManagedPolicy& policy) {
    // Only the policy is asked here, not whether a profile installed the tunnel, so a tunnel can
    // be restricted and still have its switch and Reconnect.
    return !policy.isManaged || policy.allowUserToggle;
}

DetailContent detailContent(const backend::Tunnel& tunnel, const ManagedPolicy& policy, bool hasIssue) {
    DetailContent c;
    c.restricted = isRestricted(tunnel, policy);
    const bool toggling = togglingAllowed(policy);
    c.showsSwitch = toggling;
    // While the tunnel is disconnecting, or when it has no config, the switch stays visible but
    // takes no input.
    c.switchEnabled = tunnel.state != TunnelSummary::State::disconnecting && tunnel.config.has_value();
    c.showsProblemNotice = hasIssue && !c.restricted;
    c.showsLiveStats = tunnel.isConnected() && !c.restricted;
    c.showsGraph = c.showsLiveStats;
    c.showsReconnect = toggling;
    c.reconnectEnabled = tunnel.isConnected();
    c.showsEdit = !c.restricted;
    c.showsMoreMenu = !c.restricted;
    // Diagnostics is otherwise an item of the More menu. A restricted tunnel has no such menu, so
    // it gets the button in its place.
    c.showsDiagnosticsButton = c.restricted;
    return c;
}

double graphPlotHeight(double paneHeight) {
    // Takes 270 off the pane's height and holds the rest between 160 and 420: a pane of 500 gives
    // 230, one of 400 gives 160 rather than 130, and one of 800 gives 420 rather than 530.
    return std::clamp(paneHeight - 270, 160.0, 420.0);
}

std::optional<ConfigIssue> shownIssue(const std::vector<ConfigIssue>& issues) {
    // Two passes let an error win wherever it stands: a warning followed by two errors gives the
    // first error. The second pass skips informational issues, so a list of nothing else gives no
    // issue.
    for (const ConfigIssue& issue : issues) {
        if (issue.severity == ConfigIssue::Severity::error) return issue;
    }
    for (const ConfigIssue& issue : issues) {
        if (!issue.isInformational()) return issue;
    }
    return std::nullopt;
}

ProblemNoticeContent problemNotice(const ConfigIssue& issue) {
    // Every severity other than error is presented as a warning, in symbol, colour and title
    // alike.
    const bool error = issue.severity == ConfigIssue::Severity::error;
    return ProblemNoticeContent{
        error ? "xmark.octagon.fill" : "exclamationmark.triangle.fill",
        error ? components::core::Ink::error : components::core::Ink::warning,
        error ? backend::utf8(QCoreApplication::translate("Tulvo", "Error"))
              : backend::utf8(QCoreApplication::translate("Tulvo", "Warning")),
        appcore::displayText(issue),
        //: Button beside a configuration problem that opens the tunnel in the editor.
        backend::utf8(QCoreApplication::translate("Tulvo", "Edit…")),
    };
}

ToolbarItem toolbarItem(ToolbarItem::Action action) {
    using A = ToolbarItem::Action;
    switch (action) {
        case A::reconnect:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Reconnect")),
                    "arrow.clockwise",
                    backend::utf8(
                        QCoreApplication::translate("Tulvo", "Re-resolve endpoints and handshake again")),
                    false};
        case A::edit:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Edit")), "pencil",
                    backend::utf8(QCoreApplication::translate("Tulvo", "Edit this tunnel")), false};
        case A::diagnostics:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Diagnostics")), "stethoscope",
                    backend::utf8(QCoreApplication::translate("Tulvo", "Show diagnostics for this tunnel")),
                    false};
        case A::more:
            //: The toolbar menu with the tunnel's other actions; shown as its symbol only.
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "More")), "ellipsis.circle",
                    "", false};
        case A::duplicate:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Duplicate")),
                    "plus.square.on.square", "", false};
        case A::exportFile:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Export…")),
                    "square.and.arrow.up", "", false};
        case A::deleteTunnel:
            return {action, backend::utf8(QCoreApplication::translate("Tulvo", "Delete…")), "trash", "",
                    true};
    }
    // Reached only when the action matches none of the cases above. The switch has no default, so
    // a compiler that warns about unhandled enumerators can point out an action that was added
    // without a case.
    return {};
}

std::vector<std::optional<ToolbarItem>> moreMenuItems() {
    using A = ToolbarItem::Action;
    // toolbarItem returns by value, so the changes below touch only the menu's item and the
    // toolbar's own Diagnostics button keeps its title and help.
    ToolbarItem diagnostics = toolbarItem(A::diagnostics);
    diagnostics.title = backend::utf8(QCoreApplication::translate("Tulvo", "Diagnostics…"));
    diagnostics.help.clear();
    // The entry without a value sets the destructive delete apart from the rest, so code that
    // walks this list must check each entry before using it.
    return {toolbarItem(A::duplicate), toolbarItem(A::exportFile), diagnostics, std::nullopt,
            toolbarItem(A::deleteTunnel)};
}

std::string exportedText(const backend::Tunnel& tunnel, bool restricted) {
    // A restricted tunnel gives an empty text instead of its configuration, so a caller has to
    // take empty as nothing to export.
    return restricted ? std::string() : tunnel.wgQuick;
}

std::string exportFileName(const std::string& tunnelName) {
    constexpr std::string_view extension = ".conf";
    // The size is tested first because stepping back five characters from the end of a shorter
    // name would leave the string. Only the name's characters are lowered, as the extension is
    // lower case already: “Home.CONF” is kept as it is and “home” becomes “home.conf”. The cast is
    // needed because tolower is undefined for most negative values, which bytes of non-ASCII text
    // have where char is signed.
    const bool hasIt =
        tunnelName.size() >= extension.size() &&
        std::equal(extension.begin(), extension.end(), tunnelName.end() - extension.size(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    return hasIt ? tunnelName : tunnelName + std::string(extension);
}

std::string exportFailureText() {
    return backend::utf8(QCoreApplication::translate(
        "Tulvo", "Couldn’t export the tunnel. Choose a different location and try again."));
}

// ---- live figures ----

long long connectedSeconds(Date start, Date now) {
    // duration_cast truncates toward zero.
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(now - start).count());
}

namespace {

std::string byteTotalText(std::uint64_t total) {
    // The formatter is given a signed 64-bit count. Larger totals are capped at that type's
    // maximum, since a plain cast would turn them negative.
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return backend::sharedByteCountStyle().format(static_cast<std::int64_t>(std::min(total, largest)));
}

}  // namespace

std::vector<LiveStatCell> liveStatCells(const std::optional<TunnelRuntimeStatus>& runtime,
                                        std::uint64_t totalReceived, std::uint64_t totalSent,
                                        std::optional<std::uint64_t> lastHandshakeAge, Date now) {
    // Without a runtime status there are no cells at all, rather than four cells of zeros.
    if (!runtime) return {};
    const std::string handshake = lastHandshakeAge
                                      ? backend::relativeTimeText(*lastHandshakeAge)
                                      //: The Last Handshake figure before the first handshake.
                                      : backend::utf8(QCoreApplication::translate("Tulvo", "None yet"));
    // Whole seconds, with the fraction cut off: 90.9 seconds give 90. Both forms of the duration
    // below use this one value, so they agree.
    const long long seconds = connectedSeconds(runtime->startedAt, now);
    return {
        {backend::utf8(QCoreApplication::translate("Tulvo", "Received")), byteTotalText(totalReceived),
         backend::spokenByteCount(totalReceived)},
        {backend::utf8(QCoreApplication::translate("Tulvo", "Sent")), byteTotalText(totalSent),
         backend::spokenByteCount(totalSent)},
        {backend::utf8(QCoreApplication::translate("Tulvo", "Last Handshake")), handshake, handshake},
        {backend::utf8(QCoreApplication::translate("Tulvo", "Connected For")),
         backend::durationText(seconds, false), backend::durationText(seconds, true)},
    };
}

std::vector<LiveStatCell> liveStatCells(const backend::TunnelLive& live, Date now) {
    // The overload above does the work from plain values, so the figures can also be built without
    // a TunnelLive.
    return liveStatCells(live.runtime(), live.totalReceived(), live.totalSent(), live.lastHandshakeAge(),
                         now);
}

// ---- status line and switch ----

StatusLineContent statusLine(const backend::Tunnel& tunnel, const backend::TunnelLive& live) {
    // The text takes the live figures into account, while the colour depends on the tunnel's
    // health alone: error has its own ink, and the other values share the secondary one.
    return StatusLineContent{tunnel.statusText(live), tunnel.displayHealth() == backend::DisplayHealth::error
                                                          ? components::core::Ink::error
                                                          : components::core::Ink::secondary};
}

ConnectionSwitchContent connectionSwitch(const backend::Tunnel& tunnel) {
    // The switch follows isActive, as the sidebar's Connect and Disconnect item does; the live
    // figures and Reconnect go by isConnected instead.
    return ConnectionSwitchContent{
        tunnel.isActive(),
        //: Spoken label of the switch that connects and disconnects a tunnel; %1 is its name.
        backend::utf8(QCoreApplication::translate("Tulvo", "Connect %1").arg(backend::qs(tunnel.name))),
    };
}

}  // namespace tulvo::app::core
