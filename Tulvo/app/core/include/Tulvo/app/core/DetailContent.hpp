#pragma once
// The decisions of the dashboard's detail pane for one tunnel: which parts and toolbar items it
// shows and which are enabled, the one configuration problem it points out, the height of the
// throughput graph, the four live figures of a connected tunnel, the status line under the name
// and the connect switch's state and spoken label.
//
// QtCore only (the texts are localised); TunnelDetailView draws it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tulvo/backend/Tunnel.hpp"
#include "Tulvo/components/core/Appearance.hpp"
#include "TulvoKit/ConfigIssue.hpp"
#include "TulvoKit/Date.hpp"
#include "TulvoKit/ManagedPolicy.hpp"

namespace tulvo::app::core {

// Restricted: the computer is managed or a profile installed the tunnel; the pane then shows no
// problem notice, statistics or graph, and offers neither editing nor the More menu.
bool isRestricted(const backend::Tunnel& tunnel, const ManagedPolicy& policy);
// The user may connect and disconnect tunnels: not managed, or managed with toggling allowed.
bool togglingAllowed(const ManagedPolicy& policy);

struct DetailContent {
    bool restricted = false;
    // The connect switch beside the name, and whether it can be used.
    bool showsSwitch = false;
    bool switchEnabled = false;
    // The problem notice, when there is a problem to show.
    bool showsProblemNotice = false;
    bool showsLiveStats = false;
    bool showsGraph = false;
    // The toolbar: Reconnect, Edit, and either the More menu or the Diagnostics button.
    bool showsReconnect = false;
    bool reconnectEnabled = false;
    bool showsEdit = false;
    bool showsMoreMenu = false;
    bool showsDiagnosticsButton = false;
    friend bool operator==(const DetailContent&, const DetailContent&) = default;
};
DetailContent detailContent(const backend::Tunnel& tunnel, const ManagedPolicy& policy, bool hasIssue);

// The graph's plot height for a pane of this height: 270 less, within 160 … 420.
double graphPlotHeight(double paneHeight);

// The problem the pane points out: the first error, else the first finding that is not merely
// informational, else none.
std::optional<ConfigIssue> shownIssue(const std::vector<ConfigIssue>& issues);

struct ProblemNoticeContent {
    std::string_view symbol;  // "xmark.octagon.fill" for an error, else "exclamationmark.triangle.fill"
    components::core::Ink ink = components::core::Ink::error;
    std::string symbolLabel;  // "Error" or "Warning"
    std::string text;         // the finding's sentence
    std::string editTitle;    // "Edit…"
    friend bool operator==(const ProblemNoticeContent&, const ProblemNoticeContent&) = default;
};
ProblemNoticeContent problemNotice(const ConfigIssue& issue);

// A button of the toolbar, or an item of the More menu.
struct ToolbarItem {
    enum class Action { reconnect, edit, diagnostics, more, duplicate, exportFile, deleteTunnel };
    Action action = Action::reconnect;
    std::string title;
    std::string_view symbol;
    std::string help;  // the tooltip; empty for menu items
    bool destructive = false;
    friend bool operator==(const ToolbarItem&, const ToolbarItem&) = default;
};
ToolbarItem toolbarItem(ToolbarItem::Action action);
// The More menu, in order; none stands for the separator.
std::vector<std::optional<ToolbarItem>> moreMenuItems();

// What an export writes: the tunnel's text, or nothing at all while restricted.
std::string exportedText(const backend::Tunnel& tunnel, bool restricted);
// The file name the save dialog proposes: the tunnel's name with the ".conf" extension, which the
// dialog does not add itself (a name that already ends in it keeps its own).
std::string exportFileName(const std::string& tunnelName);
std::string exportFailureText();

// ---- live figures ----

struct LiveStatCell {
    std::string label;
    std::string value;               // shown
    std::string accessibilityValue;  // spoken
    friend bool operator==(const LiveStatCell&, const LiveStatCell&) = default;
};
// Received, Sent, Last Handshake and Connected For; none without a runtime status. The connected
// time counts whole seconds from the status's start to `now` (a start in the future counts 0).
std::vector<LiveStatCell> liveStatCells(const std::optional<TunnelRuntimeStatus>& runtime,
                                        std::uint64_t totalReceived, std::uint64_t totalSent,
                                        std::optional<std::uint64_t> lastHandshakeAge, Date now);
std::vector<LiveStatCell> liveStatCells(const backend::TunnelLive& live, Date now);

// Whole seconds from `start` to `now`, truncated toward zero.
long long connectedSeconds(Date start, Date now);

// ---- status line and switch ----

struct StatusLineContent {
    std::string text;
    components::core::Ink ink = components::core::Ink::secondary;  // error while the tunnel's health is error
    friend bool operator==(const StatusLineContent&, const StatusLineContent&) = default;
};
StatusLineContent statusLine(const backend::Tunnel& tunnel, const backend::TunnelLive& live);

struct ConnectionSwitchContent {
    bool on = false;                 // connecting, connected or reasserting
    std::string accessibilityLabel;  // "Connect <name>"
    friend bool operator==(const ConnectionSwitchContent&, const ConnectionSwitchContent&) = default;
};
ConnectionSwitchContent connectionSwitch(const backend::Tunnel& tunnel);

}  // namespace tulvo::app::core
