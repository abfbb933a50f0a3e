// The tray icon and its panel on the offscreen platform: the start with and without a tray, the
// icon following the tunnels' health, and the panel opening at the icon and closing again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "MenuBarTestSupport.hpp"
#include "Tulvo/MenuBarExtra.hpp"

namespace tulvo::testing {
namespace {

using ne::VPNStatus;
using ::testing::ElementsAre;

class MenuBarExtraTest : public AppFixture {
  protected:
    MenuBarExtra& extra(bool trayAvailable) {
        MenuBarExtra::Options options;
        options.trayAvailable = [trayAvailable] { return trayAvailable; };
        options.tellUser = [this](const QString& text) { told.push_back(text.toStdString()); };
        options.panel.chooseFiles = [](QWidget*, std::function<void(ImporterResult)>) {};
        options.panel.quit = [] {};
        made = std::make_unique<MenuBarExtra>(
            model(),
            MenuBarExtra::WindowActions{[this] { actions.push_back("dashboard"); },
                                        [this] { actions.push_back("settings"); }},
            options);
        return *made;
    }
    void TearDown() override {
        made.reset();
        AppFixture::TearDown();
    }
    std::unique_ptr<MenuBarExtra> made;
    std::vector<std::string> told;
    std::vector<std::string> actions;
};

TEST_F(MenuBarExtraTest, WithoutATrayTheAppSaysSoOnceAndOpensTheDashboard) {
    MenuBarExtra& e = extra(false);
    EXPECT_FALSE(e.start());
    EXPECT_FALSE(e.trayIcon()->isVisible());
    EXPECT_THAT(told, ElementsAre("This desktop has no system tray, so Tulvo shows its dashboard instead."));
    // The window actions are the extra's now, and the dashboard opened through them.
    EXPECT_THAT(actions, ElementsAre("dashboard"));
    EXPECT_GE(host->activations, 1);
    model().openSettingsAction()();
    EXPECT_THAT(actions, ElementsAre("dashboard", "settings"));

    EXPECT_FALSE(e.start());
    EXPECT_EQ(told.size(), 1u) << "said once";
}

TEST_F(MenuBarExtraTest, WithATrayTheIconFollowsTheHealthOfAllTunnels) {
    const UUID home = addTunnel("Home");
    const UUID office = addTunnel("Office", validText(2));
    MenuBarExtra& e = extra(true);
    EXPECT_TRUE(e.start());
    EXPECT_TRUE(actions.empty()) << "nothing opens at the start";
    model().openDashboardAction()();
    EXPECT_THAT(actions, ElementsAre("dashboard"));

    EXPECT_EQ(e.label()->current().symbol, "circle");
    EXPECT_EQ(e.trayIcon()->toolTip(), QStringLiteral("Tulvo: no tunnel connected"));
    EXPECT_FALSE(e.trayIcon()->icon().isNull());

    report(office, VPNStatus::connecting);
    EXPECT_EQ(e.label()->current().symbol, "circle.dotted");
    EXPECT_EQ(e.trayIcon()->toolTip(), QStringLiteral("Tulvo: connecting"));

    answerStatus(TunnelHealth::healthy);
    report(home, VPNStatus::connected);
    EXPECT_EQ(e.label()->current().symbol, "circle.dotted") << "connecting wins over healthy";
    report(office, VPNStatus::disconnected);
    EXPECT_EQ(e.label()->current().symbol, "checkmark.circle.fill");
    EXPECT_EQ(e.trayIcon()->toolTip(), QStringLiteral("Tulvo: connected"));

    answerStatus(TunnelHealth::stale);
    run(store().refreshRunning());
    settle();
    EXPECT_EQ(e.label()->current().symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(e.trayIcon()->toolTip(), QStringLiteral("Tulvo: connection needs attention"));
}

TEST_F(MenuBarExtraTest, ThePanelOpensAtTheIconInsideTheScreenAndClosesAgain) {
    addTunnel("Home");
    MenuBarExtra& e = extra(true);
    e.start();
    MenuBarPanel* panel = e.panel();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // An icon at the top right corner.
    const QRect icon(screen.right() - 30, screen.top(), 24, 24);
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Popup));
    EXPECT_EQ(panel->geometry().top(), icon.bottom() + 1 + panelGap);
    EXPECT_EQ(panel->geometry().right(), screen.right());
    EXPECT_TRUE(screen.contains(panel->geometry()));
    EXPECT_EQ(panel->view()->width(), panelWidth);
    EXPECT_TRUE(waitFor([&] { return store().visibleSurfaces() == 1; }));

    // A click on the icon while it is open closes it.
    e.togglePanel();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(waitFor([&] { return store().visibleSurfaces() == 0; }));

    // Escape closes it too; a click outside it does as well.
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());

    QWidget elsewhere;
    elsewhere.setGeometry(screen.left() + 10, screen.bottom() - 110, 100, 100);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier,
                      panel->mapFromGlobal(elsewhere.geometry().center()));
    EXPECT_TRUE(waitFor([&] { return !panel->isVisible(); }));
}

}  // namespace
}  // namespace tulvo::testing
