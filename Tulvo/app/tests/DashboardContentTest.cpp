// The dashboard's decisions by tables: the selection kept or repaired when tunnels come and go,
// the detail column's choice, the sidebar's sections, when deleting and adding are offered, and
// what one sidebar row shows and offers.
#include <gtest/gtest.h>

#include "Tulvo/app/core/CommandsContent.hpp"
#include "Tulvo/app/core/DashboardContent.hpp"
#include "Tulvo/app/testing/TestSupport.hpp"
#include "TunnelFixtures.hpp"

namespace tulvo::app::core {
namespace {

using State = TunnelSummary::State;
using testing::makeTunnel;
using testing::TunnelSpec;

class DashboardContentTest : public ::testing::Test {
  protected:
    void SetUp() override { testing::ensureApplication(); }
};

// The policies the tables run through. The two managed ones differ in the middle flag alone: with
// it a connected tunnel's menu still offers Disconnect, without it the menu is empty.
const ManagedPolicy unmanaged = ManagedPolicy::standalone;
const ManagedPolicy managedWithToggle{true, true, true};
const ManagedPolicy managedLocked{true, false, true};

TEST_F(DashboardContentTest, TheSelectionStaysWhileItsTunnelExistsAndOtherwiseMovesToTheFirst) {
    // The cases rely on default construction giving three different ids. Were two equal, a
    // selection that went could not be told from one that stayed.
    const UUID a, b, c;
    const struct {
        const char* what;
        std::optional<UUID> selection;
        std::vector<UUID> ids;
        std::optional<UUID> expected;
    } cases[] = {
        {"kept", b, {a, b, c}, b},
        {"nothing selected: the first in store order", std::nullopt, {c, a}, c},
        {"the selected tunnel went: the first remaining", b, {a, c}, a},
        {"the last tunnel went: none", a, {}, std::nullopt},
        {"none and no tunnels", std::nullopt, {}, std::nullopt},
    };
    // An EXPECT lets the remaining cases run after one fails, and the text of the case tells which
    // it was.
    for (const auto& k : cases) EXPECT_EQ(repairedSelection(k.selection, k.ids), k.expected) << k.what;
}

TEST_F(DashboardContentTest, TheDetailColumnShowsTheTunnelThenTheLoadErrorThenTheEmptyState) {
    // A tunnel to show outranks the error: with both, the pane is still the tunnel's. The error
    // decides once there is no tunnel, and with neither the pane is empty.
    EXPECT_EQ(detailPane(true, std::string("Couldn’t load your tunnels.")), DetailPane::tunnel);
    EXPECT_EQ(detailPane(false, std::string("Couldn’t load your tunnels.")), DetailPane::loadError);
    EXPECT_EQ(detailPane(false, std::nullopt), DetailPane::empty);

    const LoadErrorContent error = loadErrorContent("Couldn’t load your tunnels.");
    EXPECT_EQ(error.title, "Couldn’t Load Tunnels");
    EXPECT_EQ(error.description, "Couldn’t load your tunnels.");
    EXPECT_EQ(error.actionTitle, "Try Again");
    EXPECT_EQ(error.symbol, "exclamationmark.triangle");
}

TEST_F(DashboardContentTest, TheSidebarHasAHeaderForEveryGroupAndCallsTheUnnamedOneTunnels) {
    const backend::Tunnel home = makeTunnel({.name = "Home"});
    const backend::Tunnel lab = makeTunnel({.name = "Lab", .group = "Work"});
    const backend::Tunnel office = makeTunnel({.name = "Office", .group = "Work"});
    const auto lines = sidebarLines({{std::nullopt, {home}}, {std::string("Work"), {lab, office}}});
    // Two groups holding one and two tunnels give 2 headers + 3 rows = 5 lines. This is an ASSERT
    // because the checks below index into the lines.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].kind, SidebarLine::Kind::header);
    EXPECT_EQ(lines[0].title, "Tunnels");
    // The header is titled Tunnels but its group stays empty, so the title is display text and
    // cannot be used to find the group.
    EXPECT_EQ(lines[0].group, std::nullopt);
    EXPECT_EQ(lines[1].tunnel->name, "Home");
    EXPECT_EQ(lines[2].kind, SidebarLine::Kind::header);
    EXPECT_EQ(lines[2].title, "Work");
    EXPECT_EQ(lines[3].tunnel->name, "Lab");
    EXPECT_EQ(lines[4].tunnel->name, "Office");
    // Tunnel rows carry their group as well, not just the header above them.
    EXPECT_EQ(lines[4].group, "Work");
    EXPECT_TRUE(sidebarLines({}).empty());
}

TEST_F(DashboardContentTest, DeletingAndAddingAreOfferedOnlyWhereTheUserMayDoThem) {
    const backend::Tunnel own = makeTunnel({});
    const backend::Tunnel profile = makeTunnel({.profile = true});
    // The answer is the tunnel itself or nothing, so the caller gets what to delete and whether it
    // may in one value. Being allowed to toggle a managed tunnel does not make it deletable.
    EXPECT_EQ(deletableTunnel(own, unmanaged), own);
    EXPECT_EQ(deletableTunnel(std::nullopt, unmanaged), std::nullopt);
    EXPECT_EQ(deletableTunnel(own, managedWithToggle), std::nullopt);
    EXPECT_EQ(deletableTunnel(profile, unmanaged), std::nullopt);

    // The bar needs both conditions: each of the two refusals below changes one argument of this
    // case.
    EXPECT_TRUE(showsAddTunnelBar(true, false));
    EXPECT_FALSE(showsAddTunnelBar(false, false));
    EXPECT_FALSE(showsAddTunnelBar(true, true));

    // The empty state shows the import notice itself; with a load error it is not shown.
    EXPECT_TRUE(suppressesImportAlert(false, false));
    EXPECT_FALSE(suppressesImportAlert(false, true));
    EXPECT_FALSE(suppressesImportAlert(true, false));

    EXPECT_TRUE(highlightsDrag(false));
    EXPECT_FALSE(highlightsDrag(true));
}

TEST_F(DashboardContentTest, TheDeleteConfirmationNamesTheTunnelAndThisComputer) {
    // The name goes between the quotes as it is. An empty one leaves the quotes empty, with no
    // substitute text.
    const DeleteConfirmation c = deleteConfirmation("Office");
    EXPECT_EQ(c.title, "Delete “Office”?");
    EXPECT_EQ(c.actionTitle, "Delete Tunnel");
    EXPECT_EQ(c.message,
              "The configuration and its private key are removed from this computer. This cannot be undone.");
    EXPECT_EQ(deleteConfirmation("").title, "Delete “”?");
}

TEST_F(DashboardContentTest, ARowShowsItsSparklineAndMenuByStatePolicyAndOrigin) {
    using Action = SidebarMenuItem::Action;
    // Connect and Disconnect carry the same toggle action, so the title is what tells the user
    // which way it goes.
    const SidebarMenuItem connect{Action::toggle, "Connect"};
    const SidebarMenuItem disconnect{Action::toggle, "Disconnect"};
    const SidebarMenuItem edit{Action::edit, "Edit…"};
    const struct {
        const char* what;
        // Fields a case leaves out keep the defaults of the spec, so each row names just what
        // matters to it.
        TunnelSpec tunnel;
        ManagedPolicy policy;
        // The graph needs a connected or reasserting tunnel of the user's own on an unmanaged
        // computer. Connected alone is not enough: the last three cases are connected and have no
        // graph.
        bool sparkline;
        // Compared as a list, so the order counts: the toggle comes before Edit.
        std::vector<SidebarMenuItem> menu;
    } cases[] = {
        {"connected",
         {.state = State::connected, .health = TunnelHealth::healthy},
         unmanaged,
         true,
         {disconnect, edit}},
        {"reasserting counts as connected",
         {.state = State::reasserting},
         unmanaged,
         true,
         {disconnect, edit}},
        {"connecting offers Disconnect", {.state = State::connecting}, unmanaged, false, {disconnect, edit}},
        {"disconnected", {.state = State::disconnected}, unmanaged, false, {connect, edit}},
        {"disconnecting", {.state = State::disconnecting}, unmanaged, false, {connect, edit}},
        {"a profile's connected tunnel",
         {.state = State::connected, .profile = true},
         unmanaged,
         false,
         {disconnect}},
        {"managed, toggling allowed", {.state = State::connected}, managedWithToggle, false, {disconnect}},
        {"managed without toggling", {.state = State::connected}, managedLocked, false, {}},
    };
    for (const auto& k : cases) {
        const SidebarRowContent row = sidebarRow(makeTunnel(k.tunnel), k.policy);
        EXPECT_EQ(row.showsSparkline, k.sparkline) << k.what;
        EXPECT_EQ(row.menu, k.menu) << k.what;
    }
}

TEST_F(DashboardContentTest, ARowIsReadAsItsNameAndStatus) {
    // The spoken label is the name, a comma and the status line, so whatever replaces the status
    // is read out too, as the error is below.
    const SidebarRowContent healthy =
        sidebarRow(makeTunnel({.name = "Office", .state = State::connected, .health = TunnelHealth::healthy}),
                   unmanaged);
    EXPECT_EQ(healthy.status, "Connected");
    EXPECT_EQ(healthy.health, backend::DisplayHealth::healthy);
    EXPECT_EQ(healthy.accessibilityLabel, "Office, Connected");

    // A failed connect shows its error in the status line.
    const SidebarRowContent failed =
        sidebarRow(makeTunnel({.name = "Lab", .lastError = "Couldn’t connect. Try again."}), unmanaged);
    EXPECT_EQ(failed.status, "Couldn’t connect. Try again.");
    // No health was given to this tunnel: the stored error by itself turns the row's health to
    // error.
    EXPECT_EQ(failed.health, backend::DisplayHealth::error);
    EXPECT_EQ(failed.accessibilityLabel, "Lab, Couldn’t connect. Try again.");
}

TEST_F(DashboardContentTest, ARowPlacesItsPartsAndGrowsWithItsTexts) {
    // 240 wide with a sparkline: dot 16, gap 8, texts, gap 4, graph 44.
    const SidebarRowGeometry g = sidebarRowGeometry(240, true, 16, 14, 14);
    // The height is the name 16, a gap of 1, the status 14 and 4 of margin, 35 in all. The margin
    // is split in two, so the name starts at 2 and the status at 2 + 16 + 1 = 19.
    EXPECT_EQ(g.height, 16 + 1 + 14 + 4);
    // The dot is centred on the whole row: (35 - 14) / 2 = 10.5. Dividing by 2.0 keeps the half
    // that integer division would drop.
    EXPECT_EQ(g.dot, (SidebarRowGeometry::Rect{0, (35 - 14) / 2.0, 16, 14}));
    // The texts start at 16 + 8 = 24 and get 240 - 24 - 4 - 44 = 168. The graph then starts at 24
    // + 168 + 4 = 196 and ends exactly at 240.
    EXPECT_EQ(g.name, (SidebarRowGeometry::Rect{24, 2, 168, 16}));
    EXPECT_EQ(g.status, (SidebarRowGeometry::Rect{24, 19, 168, 14}));
    ASSERT_TRUE(g.sparkline);
    EXPECT_EQ(*g.sparkline, (SidebarRowGeometry::Rect{196, (35 - 18) / 2.0, 44, 18}));

    // Without the graph the texts take the rest of the row; a long name that wraps onto three
    // lines makes the row taller.
    EXPECT_EQ(sidebarTextWidth(240, false), 216);
    // Without the graph, its 44 and the gap of 4 go to the texts: 240 - 24 = 216. Three name lines
    // of 16 make 48, so the row grows to 48 + 1 + 14 + 4 = 67.
    const SidebarRowGeometry tall = sidebarRowGeometry(240, false, 48, 14, 14);
    EXPECT_EQ(tall.height, 48 + 1 + 14 + 4);
    EXPECT_FALSE(tall.sparkline);
    // Too narrow for anything: the texts get no width, never a negative one.
    EXPECT_EQ(sidebarTextWidth(40, true), 0);
}

TEST_F(DashboardContentTest, TheMenusOfferNewItemsOnlyWhenUnmanagedAndUpdatesOnlyWhenTheUsers) {
    const struct {
        // In these cases enabled follows canCheck whether or not the item is shown, so a caller
        // has to look at shown first: with updates off the absent item still reports enabled.
        bool userUpdates, canCheck, managed;
        bool showsCheck, checkEnabled, showsNew;
    } cases[] = {
        {true, true, false, true, true, true},
        {true, false, false, true, false, true},  // greyed while no check can start
        {false, true, false, false, true, true},  // updates off or managed: absent
        {false, true, true, false, true, false},  // managed: no New items at all
    };
    for (const auto& k : cases) {
        const AppCommandsContent c = appCommands(k.userUpdates, k.canCheck, k.managed);
        EXPECT_EQ(c.checkForUpdates.shown, k.showsCheck);
        EXPECT_EQ(c.checkForUpdates.enabled, k.checkEnabled);
        EXPECT_EQ(c.newTunnel.shown, k.showsNew);
        EXPECT_EQ(c.pasteTunnel.shown, k.showsNew);
        // The File items are left out, never greyed.
        EXPECT_TRUE(c.newTunnel.enabled && c.pasteTunnel.enabled);
    }
    const AppCommandsContent c = appCommands(true, true, false);
    EXPECT_EQ(c.checkForUpdates.title, "Check for Updates…");
    EXPECT_EQ(c.newTunnel.title, "New Empty Tunnel");
    EXPECT_EQ(c.newTunnel.shortcut, "Ctrl+N");
    EXPECT_EQ(c.pasteTunnel.title, "Paste Tunnel from Clipboard");
    EXPECT_EQ(c.pasteTunnel.shortcut, "Ctrl+Shift+V");
    EXPECT_EQ(c.quit.title, "Quit Tulvo");
}

}  // namespace
}  // namespace tulvo::app::core
