// The tray icon, the panel, its rows and its footer: what each shows and offers for a tunnel list,
// a policy and an update state.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Tulvo/menubar/core/MenuBarContent.hpp"

namespace tulvo::menubar::core {
namespace {

using ::testing::ElementsAre;
using State = TunnelSummary::State;

const ManagedPolicy unmanaged = ManagedPolicy::standalone;
// The two managed policies differ in their second field alone, so where a test expects different
// results from them, that field is the cause.
const ManagedPolicy managedWithToggle{true, true, true};
const ManagedPolicy managedWithoutToggle{true, false, true};

// The cases fill this by position, so the order of the fields matters: name, state, health,
// parses, profile, last error. The defaults describe a disconnected tunnel with a readable
// configuration, no profile and no error, which is why {"Home"} is enough for the plain case.
struct TunnelSpec {
    std::string name;
    State state = State::disconnected;
    std::optional<TunnelHealth> health = std::nullopt;
    bool parses = true;
    bool profile = false;
    std::optional<std::string> lastError = std::nullopt;
};

// Sets either a configuration or a parse error, not both, so parses = false gives a tunnel without
// a configuration. The id is left to the Tunnel itself. The focus tests compare ids and depend on
// those being distinct.
backend::Tunnel make(const TunnelSpec& spec) {
    backend::Tunnel t;
    t.name = spec.name;
    t.state = spec.state;
    t.runtimeHealth = spec.health;
    if (spec.parses) {
        t.config = TunnelConfig{
            spec.name, InterfaceConfig{WGKey(WGKey::Bytes{}), {}, std::nullopt, std::nullopt, {}, {}}, {}};
    } else {
        // The row test expects this text word for word after "Invalid configuration: ", so the two
        // have to change together.
        t.parseError = "Line 2: Expected a key and a value.";
    }
    t.isProfileInstalled = spec.profile;
    t.lastError = spec.lastError;
    return t;
}

// An item without an action is a divider and becomes a dash. One comparison of lists thus covers
// the items, their order and the place of the divider.
std::vector<std::string> titles(const std::vector<RowMenuItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.action ? item.title : "—");
    return out;
}

// ---- the tray icon ----

TEST(MenuBarIconTest, FollowsTheOverallHealthWithASpokenLabel) {
    // The symbol and the label are chosen separately. Degraded and error share the triangle, while
    // error shares its label with off, since no tunnel is connected in either. A test of just one
    // of them would miss a mix-up.
    const struct {
        backend::DisplayHealth health;
        std::string_view symbol;
        std::string label;
    } cases[] = {
        {backend::DisplayHealth::off, "circle", "Tulvo: no tunnel connected"},
        {backend::DisplayHealth::connecting, "circle.dotted", "Tulvo: connecting"},
        {backend::DisplayHealth::healthy, "checkmark.circle.fill", "Tulvo: connected"},
        {backend::DisplayHealth::degraded, "exclamationmark.triangle.fill",
         "Tulvo: connection needs attention"},
        {backend::DisplayHealth::error, "exclamationmark.triangle.fill", "Tulvo: no tunnel connected"},
    };
    // The health is printed as a number because a scoped enum has no stream output of its own.
    for (const auto& c : cases) {
        EXPECT_EQ(menuBarIcon(c.health), (MenuBarIcon{c.symbol, c.label})) << static_cast<int>(c.health);
    }
}

// Covers the four combinations of the two flags; just the pair of true and true leads to the
// theme's symbol.
TEST(MenuBarIconTest, OnlyATrayThatDrawsThemeSymbolsGetsTheThemesIcon) {
    const struct {
        bool hostDraws;
        bool themeHas;
        TrayIconDrawing drawing;
    } cases[] = {
        {true, true, TrayIconDrawing::themeSymbol},
        {true, false, TrayIconDrawing::outlined},
        // The toolkit shows the theme's pixels as they are: dark grey, whatever the panel.
        {false, true, TrayIconDrawing::outlined},
        {false, false, TrayIconDrawing::outlined},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trayIconDrawing(c.hostDraws, c.themeHas), c.drawing) << c.hostDraws << c.themeHas;
}

// The first argument says whether there is a tray, the second whether the user has already been
// told. With no tray the dashboard opens in both cases, and the second flag removes the notice
// alone.
TEST(MenuBarIconTest, WithoutATrayTheUserIsToldOnceAndTheDashboardOpens) {
    EXPECT_EQ(trayStartPlan(true, false), (TrayStartPlan{true, std::nullopt, false}));
    const TrayStartPlan first = trayStartPlan(false, false);
    EXPECT_FALSE(first.showsIcon);
    EXPECT_TRUE(first.opensDashboard);
    EXPECT_EQ(first.notice, "This desktop has no system tray, so Tulvo shows its dashboard instead.");
    EXPECT_EQ(trayStartPlan(false, true), (TrayStartPlan{false, std::nullopt, true}));
}

// The panel is centred on the icon and then moved into the work area. QRect's centre rounds down:
// an icon at x 1000, 24 wide, spans 1000 to 1023 and has its centre at 1011, so a panel of width
// 340 starts at 1011 - 170 = 841. The gap goes below an icon in a top panel and above one in a
// bottom panel.
TEST(MenuBarIconTest, ThePanelOpensAtTheIconInsideTheWorkArea) {
    // A 1920 × 1080 screen whose work area leaves out a 28-pixel panel at the top or the bottom.
    const QRect belowTopPanel(0, 28, 1920, 1052);
    // Here the work area ends at y 1052. For the icon at the left edge, 1056 - 500 less a gap of 4
    // gives the expected 552, so this literal also pins the size of the gap.
    const QRect aboveBottomPanel(0, 0, 1920, 1052);
    const QSize panel(340, 500);
    // Matters for the null icon alone. Centring on x 5 gives 5 - 170 = -165, which is moved to 0,
    // and a y near the pointer is above the work area, so it becomes 28.
    const QPoint pointer(5, 5);
    // For the icon at the right edge the centre is 1905, so the panel would span 1735 to 2075. It
    // is moved left until it ends at 1920, which gives 1580. On the second screen, 2909 - 170 =
    // 2739 already fits between 1920 and 3200 and stays as it is.
    const struct {
        const char* what;
        QRect icon;
        QRect workArea;
        QPoint expected;
    } cases[] = {
        {"under an icon in a top panel, centred on it", QRect(1000, 2, 24, 24), belowTopPanel,
         QPoint(1011 - 170, 26 + panelGap)},
        // The work area starts below the gap; the panel keeps to it.
        {"never above the work area", QRect(1000, 0, 20, 20), belowTopPanel, QPoint(839, 28)},
        {"above an icon in a bottom panel", QRect(600, 1056, 20, 20), aboveBottomPanel,
         QPoint(609 - 170, 1056 - panelGap - 500)},
        {"an icon at the right edge: the panel's right edge at the work area's", QRect(1896, 4, 20, 20),
         belowTopPanel, QPoint(1920 - 340, 28)},
        {"an icon at the left edge", QRect(2, 1056, 20, 20), aboveBottomPanel, QPoint(0, 552)},
        {"an icon on a second screen to the right", QRect(2900, 4, 20, 20), QRect(1920, 28, 1280, 996),
         QPoint(2909 - 170, 28)},
        {"no place reported: at the pointer", QRect(), belowTopPanel, QPoint(0, 28)},
    };
    // The icon, not the pointer, decides the place in the cases that have one, although the
    // pointer is passed in each of them.
    for (const auto& c : cases) {
        EXPECT_EQ(panelPosition(c.icon, panel, c.workArea, pointer), c.expected) << c.what;
    }
    // A panel taller than the work area keeps its top edge in it.
    EXPECT_EQ(panelPosition(QRect(600, 1056, 20, 20), QSize(340, 1200), aboveBottomPanel, pointer),
              QPoint(439, 0));
}

// A reported rectangle that contains the pointer is kept. Otherwise its size is kept and it is
// centred on the pointer: for 22 by 22 and a pointer at (1267, 11), the offset is 21 / 2 = 10,
// rounded down, which gives (1257, 1). A null rectangle stays null, and panelPosition then falls
// back to the pointer.
TEST(MenuBarLabelTest, TheClickedIconIsWhereThePointerIsWhenTheTrayReportsItElsewhere) {
    // The edge case is exact: a rectangle at 1250 with width 24 ends at pixel 1273, and one with
    // height 24 ends at 23, so (1273, 23) is the last point still inside.
    const struct {
        const char* what;
        QRect reported;
        QPoint pointer;
        QRect expected;
    } cases[] = {
        {"reported on the screen", QRect(1250, 0, 24, 24), QPoint(1260, 10), QRect(1250, 0, 24, 24)},
        {"on its edge", QRect(1250, 0, 24, 24), QPoint(1273, 23), QRect(1250, 0, 24, 24)},
        // An embedded icon's place inside the tray's window: its size holds, its place does not.
        {"inside the tray's window", QRect(0, 0, 22, 22), QPoint(1267, 11), QRect(1257, 1, 22, 22)},
        {"not reported", QRect(), QPoint(700, 5), QRect()},
    };
    for (const auto& c : cases) EXPECT_EQ(trayIconAnchor(c.reported, c.pointer), c.expected) << c.what;
}

// ---- the panel ----

TEST(MenuBarPanelTest, TheSummaryCountsConnectedAndReassertingTunnels) {
    // The last case has two connected, one reasserting and one connecting tunnel: 2 + 1 = 3, and
    // the connecting one is left out. A count of one uses the singular.
    const struct {
        std::vector<State> states;
        std::string summary;
    } cases[] = {
        {{}, "Not connected"},
        {{State::connecting, State::disconnected}, "Not connected"},
        {{State::disconnecting, State::invalid}, "Not connected"},
        {{State::connected}, "1 tunnel connected"},
        {{State::connected, State::connected, State::reasserting, State::connecting}, "3 tunnels connected"},
    };
    for (const auto& c : cases) {
        std::vector<backend::Tunnel> tunnels;
        // The tunnels share a name on purpose; the summary depends on their states and not on what
        // they are called.
        for (State s : c.states) tunnels.push_back(make({"t", s}));
        EXPECT_EQ(panelSummary(tunnels), c.summary) << c.states.size();
    }
}

TEST(MenuBarPanelTest, SectionsForAnEmptyListAndAList) {
    // With an empty list the second argument makes no difference, so both calls expect the same
    // sections. With tunnels present it decides the first section and leaves the other three
    // alone.
    EXPECT_EQ(panelSections(false, true), (PanelSections{false, true, false, true}));
    EXPECT_EQ(panelSections(false, false), (PanelSections{false, true, false, true}));
    EXPECT_EQ(panelSections(true, true), (PanelSections{true, false, true, false}));
    EXPECT_EQ(panelSections(true, false), (PanelSections{false, false, true, false}));
}

TEST(MenuBarPanelTest, DropsAndTheirHighlightOnlyOnAnUnmanagedComputer) {
    EXPECT_TRUE(acceptsDrop(unmanaged));
    EXPECT_FALSE(acceptsDrop(managedWithToggle));
    // The highlight needs both a drag over the panel and a policy that accepts drops. Leaving out
    // either one turns it off.
    EXPECT_TRUE(showsDropHighlight(true, unmanaged));
    EXPECT_FALSE(showsDropHighlight(false, unmanaged));
    EXPECT_FALSE(showsDropHighlight(true, managedWithToggle));
}

// Up to the limit the content's own height is used, with 420 itself still unchanged. Thirty rows
// of 44 would need 1320 and are cut to 420.
TEST(MenuBarPanelTest, TheListGrowsUpToItsMaximumHeight) {
    EXPECT_EQ(panelListHeight(120), 120);
    EXPECT_EQ(panelListHeight(420), 420);
    EXPECT_EQ(panelListHeight(30 * 44), 420);
}

// Two groups: the unnamed one with a broken and a disconnecting tunnel first, then "Work".
class FocusTest : public ::testing::Test {
  protected:
    // These members must be declared before groups, which copies them while it is initialised. The
    // copies carry the same ids, so tests can compare a result with home.id and the like.
    backend::Tunnel broken = make({"Broken", State::disconnected, std::nullopt, false});
    // Its configuration is readable; the switch is disabled because of the state. Together with
    // the broken tunnel this covers two separate reasons for being passed over.
    backend::Tunnel leaving = make({"Leaving", State::disconnecting});
    backend::Tunnel home = make({"Home", State::connected, TunnelHealth::healthy});
    backend::Tunnel office = make({"Office"});
    backend::Tunnel lab = make({"Lab", State::connecting});
    // The switches that can take the focus are, in order, home, office and lab. The last two are
    // in another group, so the tests also show that the order runs across the groups.
    std::vector<appcore::TunnelGroup> groups{{std::nullopt, {broken, leaving, home}},
                                             {"Work", {office, lab}}};
};

TEST_F(FocusTest, TheFirstEnabledSwitchTakesTheFocusWhenThePanelOpens) {
    // The first tunnel's switch is disabled (no readable configuration) and cannot take the focus.
    EXPECT_EQ(initialFocus(groups, unmanaged), home.id);
    // A managed computer that lets users toggle gives the same result as an unmanaged one. Without
    // toggling, the next line expects no focus although the list holds enabled tunnels.
    EXPECT_EQ(initialFocus(groups, managedWithToggle), home.id);
    EXPECT_EQ(initialFocus(groups, managedWithoutToggle), std::nullopt);
    EXPECT_EQ(initialFocus({}, unmanaged), std::nullopt);
    // A list can have tunnels and still offer nothing to focus. The result is then empty and not
    // the first tunnel.
    EXPECT_EQ(initialFocus({{std::nullopt, {broken, leaving}}}, unmanaged), std::nullopt);
    // The broken and the leaving tunnel are missing here, and the group borders leave no trace in
    // the flat list.
    EXPECT_THAT(focusCandidates(groups, unmanaged), ElementsAre(home.id, office.id, lab.id));
}

// Two empty results have to be told apart from staying put. At either end of the list the move
// returns the switch it started from, while left, right and a focus outside the switches return
// nullopt, so there is no switch to move to.
TEST_F(FocusTest, ArrowKeysMoveAlongTheEnabledSwitchesWithoutWrapping) {
    const struct {
        const char* what;
        FocusMove move;
        // Empty when no switch has the focus. An id that is set but no longer among the candidates
        // is a different case: it leads to the first candidate, home, whichever way the move goes.
        std::optional<UUID> from;
        std::optional<UUID> to;
    } cases[] = {
        {"down into the next group", FocusMove::down, home.id, office.id},
        {"down", FocusMove::down, office.id, lab.id},
        {"down on the last stays", FocusMove::down, lab.id, lab.id},
        {"up", FocusMove::up, lab.id, office.id},
        {"up on the first stays", FocusMove::up, home.id, home.id},
        {"a focused switch that became disabled: down goes to the first", FocusMove::down, leaving.id,
         home.id},
        {"the same going up", FocusMove::up, broken.id, home.id},
        {"left does nothing", FocusMove::left, office.id, std::nullopt},
        {"right does nothing", FocusMove::right, office.id, std::nullopt},
        {"no switch has the focus (a footer button has it)", FocusMove::down, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(movedFocus(c.move, c.from, groups, unmanaged), c.to) << c.what;
    }
    // The policy is applied to the move as well as to the first focus, so without toggling even a
    // switch that was focused before has no neighbour.
    EXPECT_EQ(movedFocus(FocusMove::down, home.id, groups, managedWithoutToggle), std::nullopt);
    EXPECT_EQ(movedFocus(FocusMove::down, home.id, groups, managedWithToggle), office.id);
    // The starting id is not in this list and the one tunnel in it cannot be focused. With no
    // first candidate to fall back on, the result is empty.
    EXPECT_EQ(movedFocus(FocusMove::down, home.id, {{std::nullopt, {broken}}}, unmanaged), std::nullopt);
}

// ---- a tunnel row ----

TEST(MenuBarRowTest, WhatARowShowsForEachKindOfTunnel) {
    using Line = TunnelRowContent::StatusLine;
    // The cases are filled by position, from the tunnel and its policy to the expected content.
    // The four flags at the end are, in order, traffic, switch shown, switch enabled and switch
    // on, so take care when adding a field between them.
    const struct {
        const char* what;
        TunnelSpec tunnel;
        ManagedPolicy policy;
        backend::DisplayHealth health;
        Line line;
        // Stays empty unless the line is Line::text. In the healthy case the rates take the line,
        // so there is no text even though the tunnel is connected.
        std::string status;
        // Follows the two error cases; the other rows expect the secondary ink, also where there
        // is no text to colour.
        components::core::Ink ink;
        // Independent of the status line: with stale handshakes the line turns to text while the
        // traffic stays. A profile or a managed computer turns the traffic off even for a healthy
        // tunnel.
        bool traffic;
        bool showsSwitch;
        // False for an unreadable configuration and while disconnecting. In the last case it is
        // true although the switch is not shown, so code that looks for a usable switch has to
        // check both flags.
        bool switchEnabled;
        // Already on while connecting, and off as soon as the tunnel disconnects. The switch thus
        // shows where the tunnel is heading, not whether it is up at this moment.
        bool switchOn;
    } cases[] = {
        {"off",
         {"Home"},
         unmanaged,
         backend::DisplayHealth::off,
         Line::none,
         "",
         components::core::Ink::secondary,
         false,
         true,
         true,
         false},
        {"a configuration that does not parse",
         {"Home", State::disconnected, std::nullopt, false},
         unmanaged,
         backend::DisplayHealth::error,
         Line::text,
         "Invalid configuration: Line 2: Expected a key and a value.",
         components::core::Ink::error,
         false,
         true,
         false,
         false},
        {"off with a last error",
         {"Home", State::disconnected, std::nullopt, true, false, "Couldn’t connect. Try again."},
         unmanaged,
         backend::DisplayHealth::error,
         Line::text,
         "Couldn’t connect. Try again.",
         components::core::Ink::error,
         false,
         true,
         true,
         false},
        {"disconnecting: off, the switch off and disabled",
         {"Home", State::disconnecting},
         unmanaged,
         backend::DisplayHealth::off,
         Line::none,
         "",
         components::core::Ink::secondary,
         false,
         true,
         false,
         false},
        {"connecting: on and enabled",
         {"Home", State::connecting},
         unmanaged,
         backend::DisplayHealth::connecting,
         Line::text,
         "Connecting",
         components::core::Ink::secondary,
         false,
         true,
         true,
         true},
        {"connected and healthy: the live rates and the sparkline",
         {"Home", State::connected, TunnelHealth::healthy},
         unmanaged,
         backend::DisplayHealth::healthy,
         Line::liveRates,
         "",
         components::core::Ink::secondary,
         true,
         true,
         true,
         true},
        {"stale handshakes: the status text replaces the rates, the sparkline stays",
         {"Home", State::connected, TunnelHealth::stale},
         unmanaged,
         backend::DisplayHealth::degraded,
         Line::text,
         "No recent handshake",
         components::core::Ink::secondary,
         true,
         true,
         true,
         true},
        {"installed by a profile: no rates and no sparkline",
         {"Home", State::connected, TunnelHealth::healthy, true, true},
         unmanaged,
         backend::DisplayHealth::healthy,
         Line::none,
         "",
         components::core::Ink::secondary,
         false,
         true,
         true,
         true},
        {"a managed computer that lets users toggle: no traffic",
         {"Home", State::reasserting, TunnelHealth::healthy},
         managedWithToggle,
         backend::DisplayHealth::healthy,
         Line::none,
         "",
         components::core::Ink::secondary,
         false,
         true,
         true,
         true},
        {"a managed computer without toggling: no switch",
         {"Home", State::connected, TunnelHealth::healthy},
         managedWithoutToggle,
         backend::DisplayHealth::healthy,
         Line::none,
         "",
         components::core::Ink::secondary,
         false,
         false,
         true,
         true},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports the differing fields of the
    // whole table, and the text in what tells the cases apart.
    for (const auto& c : cases) {
        const TunnelRowContent row = tunnelRow(make(c.tunnel), c.policy);
        EXPECT_EQ(row.health, c.health) << c.what;
        EXPECT_EQ(row.statusLine, c.line) << c.what;
        EXPECT_EQ(row.statusText, c.status) << c.what;
        EXPECT_EQ(row.statusInk, c.ink) << c.what;
        EXPECT_EQ(row.showsTraffic, c.traffic) << c.what;
        EXPECT_EQ(row.showsSwitch, c.showsSwitch) << c.what;
        EXPECT_EQ(row.switchEnabled, c.switchEnabled) << c.what;
        EXPECT_EQ(row.switchOn, c.switchOn) << c.what;
    }
}

TEST(MenuBarRowTest, TheNameAndTheSwitchSpeakTheTunnel) {
    const TunnelRowContent row = tunnelRow(make({"Home", State::connecting}), unmanaged);
    EXPECT_EQ(row.name, "Home");
    // The state is appended to the name after a comma, so a screen reader gets both from the one
    // label.
    EXPECT_EQ(row.nameAccessibilityLabel, "Home, Connecting");
    EXPECT_EQ(row.nameHelp, "Show in Dashboard");
    // The label keeps the word "Connect" while the tunnel is already connecting. The switch's own
    // on or off state tells the rest.
    EXPECT_EQ(row.switchAccessibilityLabel, "Connect Home");
}

// Reconnect appears for connected and reasserting tunnels. Edit needs an unmanaged computer and a
// tunnel that no profile installed. Where toggling is not allowed, the divider goes along with the
// actions above it, so the menu does not start with a line.
TEST(MenuBarRowTest, TheContextMenuFollowsStateAndPolicy) {
    const struct {
        const char* what;
        TunnelSpec tunnel;
        ManagedPolicy policy;
        // In the form that titles() returns, where a dash stands for the divider.
        std::vector<std::string> items;
    } cases[] = {
        {"off", {"Home"}, unmanaged, {"Connect", "—", "Show in Dashboard", "Edit…"}},
        {"no readable configuration: Connect is still offered",
         {"Home", State::disconnected, std::nullopt, false},
         unmanaged,
         {"Connect", "—", "Show in Dashboard", "Edit…"}},
        {"connecting",
         {"Home", State::connecting},
         unmanaged,
         {"Disconnect", "—", "Show in Dashboard", "Edit…"}},
        {"connected",
         {"Home", State::connected, TunnelHealth::healthy},
         unmanaged,
         {"Disconnect", "Reconnect", "—", "Show in Dashboard", "Edit…"}},
        {"reasserting",
         {"Home", State::reasserting},
         unmanaged,
         {"Disconnect", "Reconnect", "—", "Show in Dashboard", "Edit…"}},
        {"disconnecting",
         {"Home", State::disconnecting},
         unmanaged,
         {"Connect", "—", "Show in Dashboard", "Edit…"}},
        {"installed by a profile",
         {"Home", State::disconnected, std::nullopt, true, true},
         unmanaged,
         {"Connect", "—", "Show in Dashboard"}},
        {"managed, toggling allowed",
         {"Home", State::connected},
         managedWithToggle,
         {"Disconnect", "Reconnect", "—", "Show in Dashboard"}},
        {"managed without toggling", {"Home", State::connected}, managedWithoutToggle, {"Show in Dashboard"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(rowMenuItems(make(c.tunnel), c.policy)), c.items) << c.what;
    }
    // A connected tunnel on an unmanaged computer has the longest menu of the table, so the four
    // actions can be checked on one list.
    const auto items = rowMenuItems(make({"Home", State::connected}), unmanaged);
    EXPECT_EQ(items[0].action, RowAction::toggle);
    EXPECT_EQ(items[1].action, RowAction::reconnect);
    // Index 2 is the divider, which has no action; that is why the checks go from 1 to 3.
    EXPECT_EQ(items[3].action, RowAction::showInDashboard);
    EXPECT_EQ(items[4].action, RowAction::edit);
    // Toggling and reconnecting leave the panel open, while the two actions that lead to the
    // dashboard or the editor close it.
    EXPECT_FALSE(rowActionClosesPanel(RowAction::toggle));
    EXPECT_FALSE(rowActionClosesPanel(RowAction::reconnect));
    EXPECT_TRUE(rowActionClosesPanel(RowAction::showInDashboard));
    EXPECT_TRUE(rowActionClosesPanel(RowAction::edit));
}

// ---- the footer ----

std::vector<std::string> footerTitles(const FooterInputs& inputs) {
    // Folds the kind and the enabled state into the text, so that one comparison of strings checks
    // order, kind, title and state together. A disabled button differs from an enabled one by its
    // suffix and a notice from a button by its prefix.
    std::vector<std::string> out;
    for (const FooterItem& item : footerItems(inputs)) {
        // There is no default branch, so a compiler that checks enum switches can point out a kind
        // that is added later.
        switch (item.kind) {
            case FooterItem::Kind::divider:
                out.push_back("—");
                break;
            case FooterItem::Kind::notice:
                out.push_back("notice: " + item.title);
                break;
            case FooterItem::Kind::button:
                out.push_back(item.enabled ? item.title : item.title + " (disabled)");
                break;
        }
    }
    return out;
}

TEST(MenuBarFooterTest, ItemsForPolicyTunnelsAndUpdates) {
    // Each set of inputs is a copy of an earlier one with a few fields changed, so two
    // neighbouring cases differ in just those fields. A change to noUpdates reaches all the sets
    // below it.
    FooterInputs noUpdates;
    noUpdates.hasTunnels = true;
    FooterInputs user = noUpdates;
    user.userUpdates = true;
    user.canCheck = true;
    FooterInputs cannotCheck = user;
    cannotCheck.canCheck = false;
    // Starts from the set in which no check is possible. The expected "Update Available…" has no
    // "(disabled)" suffix, so a reminder makes the button usable even while canCheck is false.
    FooterInputs reminding = cannotCheck;
    reminding.reminding = true;
    // Sets the pending install and the reminder together, and also allows a check, to show which
    // one wins: the footer offers the install and neither of the other two.
    FooterInputs pending = user;
    pending.hasPendingInstall = true;
    pending.reminding = true;
    FooterInputs empty = noUpdates;
    empty.hasTunnels = false;
    // hasTunnels is still true here, so it is the management that removes the import and not an
    // empty list.
    FooterInputs managed = noUpdates;
    managed.isManaged = true;
    FooterInputs administrator = managed;
    administrator.awaitsAdministrator = true;

    const std::string paste = "Paste Tunnel from Clipboard";
    // Begins with the prefix that footerTitles puts before a notice, so the case fails if the text
    // turns up as a button.
    const std::string notice = "notice: An update is available. Your administrator installs it.";
    const struct {
        const char* what;
        FooterInputs inputs;
        // In the update cases one slot changes its title, from the check to the reminder to the
        // install. The footer does not show two of them side by side.
        std::vector<std::string> titles;
    } cases[] = {
        {"updates off",
         noUpdates,
         {"Import Tunnel…", paste, "Open Dashboard", "Settings…", "—", "Quit Tulvo"}},
        {"no tunnels: the empty state offers the import",
         empty,
         {paste, "Open Dashboard", "Settings…", "—", "Quit Tulvo"}},
        {"the user's updates",
         user,
         {"Import Tunnel…", paste, "Open Dashboard", "Settings…", "Check for Updates…", "—", "Quit Tulvo"}},
        {"a check is not possible now: shown disabled",
         cannotCheck,
         {"Import Tunnel…", paste, "Open Dashboard", "Settings…", "Check for Updates… (disabled)", "—",
          "Quit Tulvo"}},
        {"reminding of an update found in the background",
         reminding,
         {"Import Tunnel…", paste, "Open Dashboard", "Settings…", "Update Available…", "—", "Quit Tulvo"}},
        {"an update waits to be installed",
         pending,
         {"Import Tunnel…", paste, "Open Dashboard", "Settings…", "Install Update and Relaunch", "—",
          "Quit Tulvo"}},
        {"managed: no import and no paste", managed, {"Open Dashboard", "Settings…", "—", "Quit Tulvo"}},
        {"managed, an update left to the administrator",
         administrator,
         {"Open Dashboard", "Settings…", notice, "—", "Quit Tulvo"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(footerTitles(c.inputs), c.titles) << c.what;
    }
}

TEST(MenuBarFooterTest, SymbolsShortcutsAndWhatClosesThePanel) {
    FooterInputs inputs;
    inputs.hasTunnels = true;
    inputs.userUpdates = true;
    inputs.canCheck = true;
    const std::vector<FooterItem> items = footerItems(inputs);
    // ASSERT and not EXPECT, because the checks below index up to items[6] and must not run on a
    // shorter list.
    ASSERT_EQ(items.size(), 7u);
    const struct {
        FooterAction action;
        std::string_view symbol;
        // The key and its hint are separate fields that must agree: 'd' goes with "Ctrl+D" and ','
        // with "Ctrl+,". An item without a key has an empty hint.
        std::optional<char> shortcut;
        std::string hint;
        // Import and paste leave the panel open; the dashboard, the settings and the update check
        // close it.
        bool closes;
    } expected[] = {
        {FooterAction::importTunnel, "square.and.arrow.down", std::nullopt, "", false},
        {FooterAction::paste, "doc.on.clipboard", std::nullopt, "", false},
        {FooterAction::openDashboard, "macwindow", 'd', "Ctrl+D", true},
        {FooterAction::openSettings, "gearshape", ',', "Ctrl+,", true},
        {FooterAction::checkForUpdates, "arrow.down.circle", std::nullopt, "", true},
    };
    // The table has five entries for items 0 to 4. Item 5 is the divider and is left out, and item
    // 6, quitting, is checked after the loop.
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(items[i].action, expected[i].action) << i;
        EXPECT_EQ(items[i].symbol, expected[i].symbol) << i;
        EXPECT_EQ(items[i].shortcut, expected[i].shortcut) << i;
        EXPECT_EQ(items[i].shortcutHint, expected[i].hint) << i;
        EXPECT_EQ(footerActionClosesPanel(expected[i].action), expected[i].closes) << i;
    }
    EXPECT_EQ(items[6].action, FooterAction::quit);
    EXPECT_EQ(items[6].symbol, "power");
    EXPECT_EQ(items[6].shortcutHint, "Ctrl+Q");
    // This action does not occur in the list built above, so it is asked for directly.
    EXPECT_TRUE(footerActionClosesPanel(FooterAction::installUpdate));

    // The item keeps its place at index 4, and the reminder changes its symbol to the filled form.
    inputs.reminding = true;
    EXPECT_EQ(footerItems(inputs)[4].symbol, "arrow.down.circle.fill");
    // The reminder is still set, so this checks again that a pending install takes precedence. The
    // symbol is the same for both, and the action tells them apart.
    inputs.hasPendingInstall = true;
    EXPECT_EQ(footerItems(inputs)[4].action, FooterAction::installUpdate);
    EXPECT_EQ(footerItems(inputs)[4].symbol, "arrow.down.circle.fill");
}

TEST(MenuBarFooterTest, ThePasteButtonCarriesTheClipboardProblem) {
    FooterInputs inputs;
    // With the default inputs there are no tunnels and so no import item, which puts the paste
    // button at index 0. The other checks on index 0 rest on the same order.
    EXPECT_EQ(footerItems(inputs)[0].accessibilityError, std::nullopt);
    inputs.pasteError = "No configuration on the clipboard";
    EXPECT_EQ(footerItems(inputs)[0].action, FooterAction::paste);
    EXPECT_EQ(footerItems(inputs)[0].accessibilityError, "No configuration on the clipboard");
    // The problem must stay with the paste button. The loop goes through the rest of the footer,
    // the divider included, and expects no error there.
    for (const FooterItem& item : footerItems(inputs))
        if (item.action != FooterAction::paste) {
            EXPECT_EQ(item.accessibilityError, std::nullopt) << item.title;
        }
}

}  // namespace
}  // namespace tulvo::menubar::core
