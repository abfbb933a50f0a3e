// The tray icon and its panel on the offscreen platform: the start with and without a tray, the
// icon following the tunnels' health, and the panel opening at the icon and closing again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QPainter>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include "Tulvo/components/Palette.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"
#include "Tulvo/menubar/MenuBarExtra.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"

namespace tulvo::menubar {
namespace {

using backend::VPNStatus;
using ::testing::ElementsAre;

// Drives a MenuBarExtra whose surroundings the test decides: injected options say whether a tray
// exists and how the host draws symbols, and callbacks record in told and actions what would
// otherwise reach the desktop. extra() builds the object over the fixture's model, and start()
// follows before the tests look at its icon or panel. Tunnel states go in through report() and
// answerStatus(), pass through the store, and are read back as the label's symbol, the tool tip
// and the icon's pixels. The theme and the appearance are shared by the whole process, so the
// tests that change them put them back at their end.
class MenuBarExtraTest : public testing::AppFixture {
  protected:
    // The reference stays good until made is reset or extra() is called again, since either
    // destroys the object behind it.
    MenuBarExtra& extra(bool trayAvailable, bool hostDrawsThemeSymbols = false) {
        MenuBarExtra::Options options;
        // Both answers are captured by value, because the parameters are gone by the time start()
        // runs.
        options.trayAvailable = [trayAvailable] { return trayAvailable; };
        options.hostDrawsThemeSymbols = [hostDrawsThemeSymbols] { return hostDrawsThemeSymbols; };
        options.tellUser = [this](const QString& text) { told.push_back(text.toStdString()); };
        // No dialog opens and the callback is never called, so a file choice neither blocks nor
        // completes; quit likewise leaves the test process running.
        options.panel.chooseFiles = [](QWidget*, std::function<void(appcore::ImporterResult)>) {};
        options.panel.quit = [] {};
        made = std::make_unique<MenuBarExtra>(
            model(),
            MenuBarExtra::WindowActions{[this] { actions.push_back("dashboard"); },
                                        [this] { actions.push_back("settings"); }},
            options);
        return *made;
    }
    void TearDown() override {
        // The extra must go first. It works on the fixture's model, and its callbacks write to
        // told and actions, which are declared after made and would therefore be destroyed before
        // it.
        made.reset();
        testing::AppFixture::TearDown();
    }
    std::unique_ptr<MenuBarExtra> made;
    std::vector<std::string> told;
    std::vector<std::string> actions;
};

TEST_F(MenuBarExtraTest, WithoutATrayTheAppSaysSoOnceAndOpensTheDashboard) {
    MenuBarExtra& e = extra(false);
    EXPECT_FALSE(e.start());
    EXPECT_FALSE(testing::trayIconOf(e)->isVisible());
    EXPECT_THAT(told, ElementsAre("This desktop has no system tray, so Tulvo shows its dashboard instead."));
    // The window actions are the extra's now, and the dashboard opened through them.
    EXPECT_THAT(actions, ElementsAre("dashboard"));
    // A lower bound, so the test does not depend on how many activations one opening takes.
    EXPECT_GE(host->activations, 1);
    // openSettingsAction() returns a callable; the second pair of parentheses runs it and so
    // reaches the lambda given in WindowActions.
    model().openSettingsAction()();
    EXPECT_THAT(actions, ElementsAre("dashboard", "settings"));

    // The second start still reports the lack of a tray through its result, but told keeps its
    // single entry.
    EXPECT_FALSE(e.start());
    EXPECT_EQ(told.size(), 1u) << "said once";
}

TEST_F(MenuBarExtraTest, WithATrayTheIconFollowsTheHealthOfAllTunnels) {
    const UUID home = addTunnel("Home");
    const UUID office = addTunnel("Office", appcore::testing::validText(2));
    MenuBarExtra& e = extra(true);
    EXPECT_TRUE(e.start());
    EXPECT_TRUE(actions.empty()) << "nothing opens at the start";
    model().openDashboardAction()();
    EXPECT_THAT(actions, ElementsAre("dashboard"));

    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "circle");
    EXPECT_EQ(testing::trayIconOf(e)->toolTip(), QStringLiteral("Tulvo: no tunnel connected"));
    EXPECT_FALSE(testing::trayIconOf(e)->icon().isNull());

    // Home is still off, so one connecting tunnel is enough to change the icon for all of them.
    report(office, VPNStatus::connecting);
    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "circle.dotted");
    EXPECT_EQ(testing::trayIconOf(e)->toolTip(), QStringLiteral("Tulvo: connecting"));

    // The answer is set before the report, so it is already in place when home counts as
    // connected.
    answerStatus(TunnelHealth::healthy);
    report(home, VPNStatus::connected);
    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "circle.dotted") << "connecting wins over healthy";
    // With office off only home's health counts: a tunnel that is off does not hold back the check
    // mark.
    report(office, VPNStatus::disconnected);
    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "checkmark.circle.fill");
    EXPECT_EQ(testing::trayIconOf(e)->toolTip(), QStringLiteral("Tulvo: connected"));

    // No tunnel reports a new state here. The refresh makes the store ask again and take up the
    // changed answer.
    answerStatus(TunnelHealth::stale);
    run(store().refreshRunning());
    appcore::testing::settle();
    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "exclamationmark.triangle.fill");
    EXPECT_EQ(testing::trayIconOf(e)->toolTip(), QStringLiteral("Tulvo: connection needs attention"));
}

// The share of the icon's drawn pixels that, drawn on the panel, stand out from it by at least
// 3:1, and the image of the icon on it.
double readableShare(const QImage& icon, const QColor& panel, QImage& shown) {
    // The icon is laid over the panel's colour first, so half-transparent pixels are judged by the
    // blend a person would see.
    shown = QImage(icon.size(), QImage::Format_ARGB32);
    shown.fill(panel);
    {
        // The inner block ends the painter before the pixels of shown are read.
        QPainter painter(&shown);
        painter.drawImage(0, 0, icon);
    }
    int drawn = 0, readable = 0;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            // Transparency is read from the icon, as shown is opaque throughout. Pixels less than
            // about half opaque, such as soft edges, count neither as drawn nor as readable.
            if (qAlpha(icon.pixel(x, y)) < 128) continue;
            ++drawn;
            if (components::testing::contrastRatio(QColor::fromRgb(shown.pixel(x, y)), panel) >= 3)
                ++readable;
        }
    }
    // With 200 drawn pixels of which 30 reach 3:1 the share is 0.15; without the cast the integer
    // division would give 0. An icon with nothing drawn gives 0 and so misses the caller's lower
    // bound.
    return drawn ? static_cast<double>(readable) / drawn : 0;
}

TEST_F(MenuBarExtraTest, TheTrayIconReadsOnLightAndDarkPanelsWhateverTheAppsAppearance) {
    const UUID home = addTunnel("Home");
    MenuBarExtra& e = extra(true);
    e.start();
    // Three light and three dark panels; a panel's place in this array is also its column on the
    // sheet.
    const QColor panels[] = {QColor(Qt::white),        QColor(0xF6, 0xF5, 0xF4), QColor(0xD6, 0xD6, 0xD6),
                             QColor(0x2B, 0x2B, 0x2B), QColor(0x31, 0x36, 0x3B), QColor(Qt::black)};
    // Every state on every panel at 22 pixels, four times as large, to be looked at.
    QImage sheet(4 * 22 * 6, 4 * 22 * 4, QImage::Format_ARGB32);
    int row = 0;
    // A failed ASSERT in here leaves only the lambda, not the test: the remaining sizes are
    // skipped and row stays where it was.
    const auto check = [&](const char* state) {
        for (const int size : {16, 22, 24, 32}) {
            const QImage icon = testing::trayIconOf(e)->icon().pixmap(QSize(size, size)).toImage();
            ASSERT_FALSE(icon.isNull()) << state;
            for (const QColor& panel : panels) {
                QImage shown;
                const double share = readableShare(icon, panel, shown);
                // A small share will do, 20 of 400 drawn pixels for example, since the parts in
                // the panel's own tone cannot stand out from it.
                EXPECT_GE(share, 0.05) << state << " at " << size << " px on " << panel.name().toStdString();
                EXPECT_GE(components::testing::symbolPixels(shown, shown.rect()).contrast, 3)
                    << state << " at " << size << " px on " << panel.name().toStdString();
                if (size == 22) {
                    QPainter painter(&sheet);
                    // The loop binds references into the array, so the address difference is the
                    // panel's index. The third panel in the second state lands at x = 2 * 88 = 176
                    // and y = 88.
                    painter.drawImage(QPoint(88 * static_cast<int>(&panel - panels), 88 * row),
                                      shown.scaled(88, 88));
                }
            }
        }
        ++row;
    };
    for (const components::core::Appearance appearance :
         {components::core::Appearance{},
          components::core::Appearance{components::core::ColorScheme::dark}}) {
        // The app's own light or dark look is no guide to the panel's colour.
        components::AppearanceSource::instance().setCurrent(appearance);
        // The second pass begins with the tunnel still stale from the first, so both are brought
        // to the same starting state.
        report(home, VPNStatus::disconnected);
        check("off");
        report(home, VPNStatus::connecting);
        check("connecting");
        answerStatus(TunnelHealth::healthy);
        report(home, VPNStatus::connected);
        check("connected");
        answerStatus(TunnelHealth::stale);
        run(store().refreshRunning());
        appcore::testing::settle();
        // Makes sure the stale state has arrived; otherwise the last row would check the connected
        // icon a second time.
        ASSERT_EQ(testing::trayLabelOf(e)->current().symbol, "exclamationmark.triangle.fill");
        check("degraded");
        // The sheet is reused without clearing, because each cell is painted over with an opaque
        // panel.
        sheet.save(testsupport::qt::screenshotPath(appearance.isDark()
                                                       ? QStringLiteral("tray-icons-app-dark.png")
                                                       : QStringLiteral("tray-icons-app-light.png")));
        // Without this the second pass would start at row 4, y = 352, which is just below the
        // sheet.
        row = 0;
    }
    components::AppearanceSource::instance().setCurrent(components::core::Appearance{});
    EXPECT_TRUE(testing::trayIconOf(e)->icon().name().isEmpty())
        << "drawn outlined, not handed over by a name";
}

TEST_F(MenuBarExtraTest, ATrayThatDrawsThemeSymbolsGetsTheThemesSymbolicIcon) {
    // An icon theme of the test's own with one symbolic icon.
    QTemporaryDir themes;
    // The folders have to exist first, as opening a QFile for writing does not create them.
    QDir(themes.path()).mkpath(QStringLiteral("tulvo-test/scalable/status"));
    const auto write = [&](const char* name, const QByteArray& bytes) {
        QFile file(themes.filePath(QStringLiteral("tulvo-test/") + QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << name;
        file.write(bytes);
    };
    // The theme is found by its index, and Directories has to name both the section and the
    // folder. The range from 8 to 512 lets the one scalable file serve the usual icon sizes.
    write("index.theme",
          "[Icon Theme]\nName=tulvo-test\nDirectories=scalable/status\n\n"
          "[scalable/status]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    write("scalable/status/radio-symbolic.svg",
          "<svg xmlns='http://www.w3.org/2000/svg' width='16' height='16'><circle cx='8' cy='8' r='6' "
          "fill='#2e3436'/></svg>");
    // Kept to be put back at the end, as the icon theme belongs to the whole process.
    const QStringList searchPaths = QIcon::themeSearchPaths();
    const QString themeName = QIcon::themeName();
    // The theme is in place before the extra is built, so its very first icon can already come
    // from it.
    QIcon::setThemeSearchPaths({themes.path()});
    QIcon::setThemeName(QStringLiteral("tulvo-test"));

    const UUID home = addTunnel("Home");
    MenuBarExtra& e = extra(true, /*hostDrawsThemeSymbols=*/true);
    e.start();
    EXPECT_EQ(testing::trayLabelOf(e)->current().symbol, "circle");
    EXPECT_EQ(testing::trayIconOf(e)->icon().name(), QStringLiteral("radio-symbolic"))
        << "handed over by its name";
    // A symbol the theme lacks is drawn outlined.
    report(home, VPNStatus::connecting);
    // An icon taken from a theme carries its name and a drawn one has none, so the empty name
    // shows which way was taken.
    EXPECT_TRUE(testing::trayIconOf(e)->icon().name().isEmpty());

    // The extra goes while its theme is still set and its files still exist; the temporary folder
    // is removed only when the test returns.
    made.reset();
    QIcon::setThemeSearchPaths(searchPaths);
    QIcon::setThemeName(themeName);
}

TEST_F(MenuBarExtraTest, ThePanelOpensAtTheIconInsideTheScreenAndClosesAgain) {
    addTunnel("Home");
    MenuBarExtra& e = extra(true);
    e.start();
    MenuBarPanel* panel = testing::trayPanel();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // An icon at the top right corner.
    const QRect icon(screen.right() - 30, screen.top(), 24, 24);
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::Popup));
    // QRect::bottom() is the last row inside the rectangle, so 1 is added to get below it. On a
    // screen that starts at 0 the icon ends at row 23 and the panel starts at 24 plus the gap.
    EXPECT_EQ(panel->geometry().top(), icon.bottom() + 1 + core::panelGap);
    // The icon ends 7 pixels before the edge (-30 + 24 - 1), and the wider panel is kept on the
    // screen by ending at the edge itself.
    EXPECT_EQ(panel->geometry().right(), screen.right());
    EXPECT_TRUE(screen.contains(panel->geometry()));
    EXPECT_EQ(panel->findChild<MenuBarView*>()->width(), core::panelWidth);
    // The store's count may follow the window a little later, so it is waited for instead of read
    // at once.
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 1; }));

    // A click on the icon while it is open closes it.
    e.togglePanel();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 0; }));

    // Escape closes it too; a click outside it does as well.
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // Keys go to the widget with the focus, as real ones would, or to the panel itself when
    // nothing has it.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : panel, Qt::Key_Escape);
    EXPECT_FALSE(panel->isVisible());

    QWidget elsewhere;
    // The bottom left corner, away from the panel at the top right, so the click below lands
    // outside the panel.
    elsewhere.setGeometry(screen.left() + 10, screen.bottom() - 110, 100, 100);
    elsewhere.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&elsewhere));
    panel->openAt(icon);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // An open popup receives the clicks made outside it. The event therefore goes to the panel,
    // with the other window's centre converted to panel coordinates, which fall outside its
    // rectangle.
    QTest::mouseClick(panel, Qt::LeftButton, Qt::NoModifier,
                      panel->mapFromGlobal(elsewhere.geometry().center()));
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return !panel->isVisible(); }));
}

}  // namespace
}  // namespace tulvo::menubar
