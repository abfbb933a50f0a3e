// A tunnel's row in the tray panel over the store: what it shows and says for each state, its
// switch and its context menu, driven as a person would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

#include "Tulvo/components/RateLabel.hpp"
#include "Tulvo/components/StatusDot.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/graph/ThroughputSparkline.hpp"
#include "Tulvo/menubar/MenuBarTunnelRow.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::menubar {
namespace {

using backend::VPNStatus;
using ::testing::ElementsAre;

using components::testing::spokenName;

// Builds a MenuBarTunnelRow from a tunnel in the fixture's store and reads back its labels, switch
// and context menu. Changes start as a click, a status report or a new policy, go through the
// store, and reach the row through the connections that show() makes; the row is handed each new
// tunnel value by setTunnel(). A tunnel has to be in the store before show() is called for it.
// Work that finishes later is waited for or settled before the widgets are checked. Menus are
// compared as lists of titles in which a separator reads as a dash.
QStringList menuTitles(QMenu* menu) {
    QStringList titles;
    for (QAction* action : menu->actions())
        titles << (action->isSeparator() ? QStringLiteral("—") : action->text());
    return titles;
}

// The row's parts, by the names it gives them.
QLabel* statusLabel(const MenuBarTunnelRow* r) {
    return components::testing::namedChild<QLabel>(r, QStringLiteral("status"));
}
components::RateLabel* rates(const MenuBarTunnelRow* r) {
    return components::testing::namedChild<components::RateLabel>(r, QStringLiteral("rates"));
}
graph::LiveSparkline* sparkline(const MenuBarTunnelRow* r) {
    return components::testing::namedChild<graph::LiveSparkline>(r, QStringLiteral("sparkline"));
}

class MenuBarRowTest : public testing::AppFixture {
  protected:
    // A row in a window of its own, as the panel's list holds it.
    MenuBarTunnelRow* show(const UUID& id) {
        // The lookup is dereferenced unchecked, so the id must be known to the store. A row from
        // an earlier call is destroyed here.
        row = std::make_unique<MenuBarTunnelRow>(store(), *store().tunnel(id));
        row->resize(320, row->sizeHint().height());
        row->show();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(row.get()));
        // The id is copied, since the reference may not outlive the call. When the tunnel has left
        // the store, the row keeps what it last showed.
        const auto follow = [this, id] {
            if (auto t = store().tunnel(id)) row->setTunnel(*t);
        };
        // With the row as context object the connection ends when the row is destroyed, so follow
        // never runs on a dead row.
        QObject::connect(&store(), &appcore::TunnelStore::tunnelsChanged, row.get(), follow);
        // A policy can change what the row offers while the tunnel itself stays the same.
        QObject::connect(&store(), &appcore::TunnelStore::policyChanged, row.get(), follow);
        return row.get();
    }
    void TearDown() override {
        // The row works on the fixture's store, so it goes before the fixture takes that down.
        row.reset();
        testing::AppFixture::TearDown();
    }
    std::unique_ptr<MenuBarTunnelRow> row;
};

TEST_F(MenuBarRowTest, AnOffTunnelOffersItsSwitchAndSpeaksItsNameAndStatus) {
    const UUID id = addTunnel("Home");
    MenuBarTunnelRow* r = show(id);
    EXPECT_EQ(r->nameButton()->text(), QStringLiteral("Home"));
    // The spoken name carries the status even though the status label is hidden in this state.
    EXPECT_EQ(spokenName(r->nameButton()), QStringLiteral("Home, Off"));
    EXPECT_EQ(r->nameButton()->toolTip(), QStringLiteral("Show in Dashboard"));
    EXPECT_FALSE(statusLabel(r)->isVisible());
    EXPECT_FALSE(rates(r)->isVisible());
    EXPECT_FALSE(sparkline(r)->isVisible());
    ASSERT_TRUE(r->connectSwitch()->isVisible());
    EXPECT_TRUE(r->connectSwitch()->isEnabled());
    EXPECT_FALSE(r->connectSwitch()->isChecked());
    EXPECT_EQ(spokenName(r->connectSwitch()), QStringLiteral("Connect Home"));
    EXPECT_EQ(r->findChild<components::StatusDot*>()->health(), backend::DisplayHealth::off);
}

TEST_F(MenuBarRowTest, TheSwitchConnectsAndDisconnectsThroughTheStoreAndShowsItsState) {
    const UUID id = addTunnel("Home");
    MenuBarTunnelRow* r = show(id);
    // Saving handed the text over with a start and a stop of its own.
    service->starts.clear();
    // From here on a count of 1 can only come from the clicks below.
    service->stops.clear();

    QTest::mouseClick(r->connectSwitch(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return service->starts.size() == 1; }, testsupport::qt::waitDeadline, clock.get()));
    // The service being called and the store showing the new state are separate steps, so each has
    // its own wait; settling afterwards lets the row catch up.
    ASSERT_TRUE(waitUntil([&] { return store().tunnel(id)->state == TunnelSummary::State::connecting; },
                          testsupport::qt::waitDeadline, clock.get()));
    appcore::testing::settle();
    EXPECT_TRUE(r->connectSwitch()->isChecked());
    EXPECT_TRUE(statusLabel(r)->isVisible());
    EXPECT_EQ(statusLabel(r)->text(), QStringLiteral("Connecting"));
    EXPECT_EQ(spokenName(r->nameButton()), QStringLiteral("Home, Connecting"));

    // A connecting tunnel's switch is on and enabled; clicking it disconnects.
    QTest::mouseClick(r->connectSwitch(), Qt::LeftButton);
    ASSERT_TRUE(
        waitUntil([&] { return service->stops.size() == 1; }, testsupport::qt::waitDeadline, clock.get()));
    ASSERT_TRUE(waitUntil([&] { return store().tunnel(id)->state == TunnelSummary::State::disconnected; },
                          testsupport::qt::waitDeadline, clock.get()));
    appcore::testing::settle();
    EXPECT_FALSE(r->connectSwitch()->isChecked());
}

TEST_F(MenuBarRowTest, AConnectedTunnelShowsItsLiveRatesAndSparkline) {
    const UUID id = addTunnel("Home");
    // Set before the report, so the tunnel is healthy as soon as it is connected.
    answerStatus(TunnelHealth::healthy);
    report(id, VPNStatus::connected);
    MenuBarTunnelRow* r = show(id);
    // Checks the store first, so a wrong health is not mistaken for a fault in the row.
    ASSERT_EQ(store().tunnel(id)->displayHealth(), backend::DisplayHealth::healthy);
    EXPECT_FALSE(statusLabel(r)->isVisible());
    EXPECT_TRUE(rates(r)->isVisible());
    EXPECT_TRUE(sparkline(r)->isVisible());
    EXPECT_EQ(sparkline(r)->size(), QSize(52, 20));
    // Before the first sample the rate is unknown, which shows as a dash and not as zero.
    EXPECT_EQ(rates(r)->text(components::core::RateDirection::download), QString::fromUtf8("\u2013"));

    // Download comes first, then upload. 2048 / 1024 gives 2 KB/s, while 512 stays below 1024 and
    // is shown in bytes.
    addSample(id, 2048, 512);
    EXPECT_EQ(rates(r)->text(components::core::RateDirection::download), QStringLiteral("2 KB/s"));
    EXPECT_EQ(rates(r)->text(components::core::RateDirection::upload), QStringLiteral("512 bytes/s"));

    // Stale handshakes: the status text replaces the rates; the sparkline stays.
    answerStatus(TunnelHealth::stale);
    run(store().refreshRunning());
    appcore::testing::settle();
    EXPECT_TRUE(statusLabel(r)->isVisible());
    EXPECT_EQ(statusLabel(r)->text(), QStringLiteral("No recent handshake"));
    EXPECT_FALSE(rates(r)->isVisible());
    EXPECT_TRUE(sparkline(r)->isVisible());
}

TEST_F(MenuBarRowTest, ATunnelThatDoesNotParseShowsItsErrorWithADisabledSwitch) {
    const UUID id = addTunnel("Home");
    // The configuration text in the keyring went bad.
    items->items.begin()->second.data = "[Interface]\nPrivateKey = nonsense\n";
    // The store still holds what it read when the tunnel was added; reloading makes it read the
    // damaged text.
    run(store().reload());
    appcore::testing::settle();
    MenuBarTunnelRow* r = show(id);
    EXPECT_EQ(store().tunnel(id)->displayHealth(), backend::DisplayHealth::error);
    EXPECT_TRUE(statusLabel(r)->isVisible());
    // Only the start is compared, as the rest depends on what the parser objects to.
    EXPECT_THAT(statusLabel(r)->text().toStdString(), ::testing::StartsWith("Invalid configuration: "));
    EXPECT_TRUE(r->connectSwitch()->isVisible());
    EXPECT_FALSE(r->connectSwitch()->isEnabled());
    // The caller owns the menu that makeContextMenu() returns, hence the unique_ptr.
    std::unique_ptr<QMenu> menu(r->makeContextMenu());
    EXPECT_EQ(menuTitles(menu.get()).first(), QStringLiteral("Connect"));
}

TEST_F(MenuBarRowTest, TheContextMenuConnectsReconnectsShowsAndEdits) {
    const UUID id = addTunnel("Home");
    answerStatus(TunnelHealth::healthy);
    report(id, VPNStatus::connected);
    MenuBarTunnelRow* r = show(id);
    std::unique_ptr<QMenu> menu(r->makeContextMenu());
    EXPECT_EQ(menuTitles(menu.get()),
              (QStringList{"Disconnect", "Reconnect", "—", "Show in Dashboard", "Edit…"}));

    QSignalSpy shows(r, &MenuBarTunnelRow::showInDashboardRequested);
    QSignalSpy edits(r, &MenuBarTunnelRow::editRequested);
    // The separator takes index 2, so Show in Dashboard is action 3 and Edit is action 4.
    menu->actions()[3]->trigger();
    menu->actions()[4]->trigger();
    EXPECT_EQ(shows.count(), 1);
    EXPECT_EQ(edits.count(), 1);
    // The name button shows the tunnel too.
    QTest::mouseClick(r->nameButton(), Qt::LeftButton);
    // The spy keeps counting: one from the menu and one from this click.
    EXPECT_EQ(shows.count(), 2);

    // Removes earlier requests, so that a reconnect found below was sent by the menu entry.
    service->messages.clear();
    menu->actions()[1]->trigger();
    ASSERT_TRUE(waitUntil(
        [&] {
            // Looks for the request among all messages instead of counting them, because others,
            // such as status queries, may arrive as well.
            return std::any_of(service->messages.begin(), service->messages.end(), [](const auto& m) {
                return WireCodec::decode<ProviderRequest>(m.text) == ProviderRequest::reconnect();
            });
        },
        testsupport::qt::waitDeadline, clock.get()));
}

TEST_F(MenuBarRowTest, OnAManagedComputerTheRowShowsNoTrafficAndOnlyWhatPolicyAllows) {
    policy->manage(/*allowUserToggle=*/false);
    // The tunnel is already connected, so the hidden sparkline is due to the management and not to
    // a lack of connection.
    const UUID id = addProfile("Corp", appcore::testing::validText(2), VPNStatus::connected);
    MenuBarTunnelRow* r = show(id);
    EXPECT_FALSE(r->connectSwitch()->isVisible());
    EXPECT_FALSE(sparkline(r)->isVisible());
    std::unique_ptr<QMenu> menu(r->makeContextMenu());
    EXPECT_EQ(menuTitles(menu.get()), QStringList{"Show in Dashboard"});

    // Toggling allowed: the switch comes back, still without traffic or editing.
    policy->manage(/*allowUserToggle=*/true);
    // Changing the policy object is not enough. The store has to read it again, and its signal
    // then updates the row.
    run(store().refreshPolicy());
    appcore::testing::settle();
    EXPECT_TRUE(r->connectSwitch()->isVisible());
    EXPECT_FALSE(sparkline(r)->isVisible());
    // A menu keeps the entries it was built with, so a new one is made under the new policy and
    // the old one is deleted.
    menu.reset(r->makeContextMenu());
    EXPECT_EQ(menuTitles(menu.get()), (QStringList{"Disconnect", "Reconnect", "—", "Show in Dashboard"}));
}

}  // namespace
}  // namespace tulvo::menubar
