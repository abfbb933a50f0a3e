// The tray icon on a real X display with a real system tray: a virtual desktop (an Xvfb server
// and trayer), started and ended by the test. The icon is embedded in the tray and shown there; a real click
// on it opens the panel under it, Escape closes it, and so do a click outside and a second click on the icon.
// Without a tray on the display the app says so and opens the dashboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <memory>

#include "Tulvo/menubar/MenuBar.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"
#include "tests/support/desktop.hpp"

namespace tulvo::menubar {
namespace {

using ::testing::ElementsAre;

// The X display and the application on it; made before the app fixture, which would otherwise
// make an application on the offscreen platform, and ended after it.
class XDisplay {
  protected:
    explicit XDisplay(bool withTray) {
        // The tray protocol of the display itself, not a notifier item on a session bus.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        testsupport::DesktopOptions options;
        options.tray = withTray;
        options.sessionBus = false;
        options.keyring = false;
        options.trayLook = {"--height", "24", "--SetPartialStrut", "true", "--transparent", "false"};
        try {
            desktop_ = std::make_unique<testsupport::VirtualDesktop>(options);
        } catch (const std::exception& error) {
            error_ = error.what();
            return;
        }
        started_ = true;
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        ::setenv("XAUTHORITY", desktop_->authority().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("TZ", "UTC", 1);
        static int argc = 1;
        static char name[] = "tulvo-menubar-tray-tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<QApplication>(argc, argv);
        testsupport::qt::useTestLookAndFeel();
    }
    ~XDisplay() {
        // The application leaves the display before the display goes.
        app_.reset();
        desktop_.reset();
    }

    // Runs a command of the X utilities on the display and returns its standard output; `ok`
    // tells whether it exited with 0.
    std::string onDisplay(const std::vector<std::string>& argv, bool& ok) const {
        const testsupport::CommandResult result = desktop_->run(argv, std::chrono::seconds(30));
        ok = result.ok();
        return result.output;
    }

    std::unique_ptr<testsupport::VirtualDesktop> desktop_;
    std::string error_;
    bool started_ = false;
    std::unique_ptr<QApplication> app_;
};

class TrayFixture : public XDisplay, public testing::AppFixture {
  protected:
    explicit TrayFixture(bool withTray) : XDisplay(withTray) {}

    void SetUp() override { ASSERT_TRUE(started_) << error_; }
    void TearDown() override {
        made.reset();
        testing::AppFixture::TearDown();
    }

    // The tray icon and its panel as the app makes them, started.
    MenuBarExtra& extra() {
        made =
            makeMenuBarExtra(model(), MenuBarExtra::WindowActions{[this] { actions.push_back("dashboard"); },
                                                                  [this] { actions.push_back("settings"); }});
        return *made;
    }

    // Runs an X utility on the display; its output.
    std::string x(const std::vector<std::string>& argv) {
        bool ok = false;
        std::string out = onDisplay(argv, ok);
        EXPECT_TRUE(ok) << argv.front() << " failed: " << out;
        return out;
    }
    void click(const QPoint& at) {
        x({"xdotool", "mousemove", std::to_string(at.x()), std::to_string(at.y()), "click", "1"});
    }

    // The window the toolkit shows the tray icon in.
    QWidget* iconWindow() const {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (qstrcmp(widget->metaObject()->className(), "QSystemTrayIconSys") == 0) return widget;
        return nullptr;
    }
    // Whether the tray took the icon's window in (its parent is no longer the root window) and
    // shows it.
    bool embeddedAndViewable(WId window) {
        bool ok = false;
        const QString tree =
            QString::fromStdString(onDisplay({"xwininfo", "-tree", "-id", std::to_string(window)}, ok));
        const QString info =
            QString::fromStdString(onDisplay({"xwininfo", "-id", std::to_string(window)}, ok));
        const auto idAfter = [&](const QString& label) {
            const QRegularExpressionMatch m =
                QRegularExpression(label + QStringLiteral(":\\s*(0x[0-9a-f]+)")).match(tree);
            return m.hasMatch() ? m.captured(1) : QString();
        };
        const QString root = idAfter(QStringLiteral("Root window id"));
        const QString parent = idAfter(QStringLiteral("Parent window id"));
        return !root.isEmpty() && !parent.isEmpty() && parent != root &&
               info.contains(QStringLiteral("Map State: IsViewable"));
    }

    // A window's place on the screen, from the display.
    QRect screenGeometry(WId window) {
        bool ok = false;
        const QString info =
            QString::fromStdString(onDisplay({"xwininfo", "-id", std::to_string(window)}, ok));
        const auto number = [&](const char* label) {
            const QRegularExpressionMatch m =
                QRegularExpression(QLatin1String(label) + QStringLiteral(":\\s*(-?\\d+)")).match(info);
            return m.hasMatch() ? m.captured(1).toInt() : 0;
        };
        return QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"),
                     number("Height"));
    }

    std::unique_ptr<MenuBarExtra> made;
    std::vector<std::string> actions;
};

class TrayTest : public TrayFixture {
  protected:
    TrayTest() : TrayFixture(true) {}
};

class NoTrayTest : public TrayFixture {
  protected:
    NoTrayTest() : TrayFixture(false) {}
};

TEST_F(TrayTest, TheIconSitsInTheTrayAndAClickOpensThePanelUnderIt) {
    addTunnel("Home");
    // trayer takes the tray's selection a moment after it starts.
    ASSERT_TRUE(testsupport::qt::waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
        << "no system tray on " << desktop_->display();

    MenuBarExtra& e = extra();
    EXPECT_TRUE(testing::trayIconOf(e)->isVisible());
    EXPECT_TRUE(actions.empty()) << "nothing opens at the start";
    EXPECT_EQ(testing::trayIconOf(e)->toolTip(), QStringLiteral("Tulvo: no tunnel connected"));

    // The toolkit may make the icon's window anew when the tray announces itself: the icon is
    // in place once one window has been seen embedded twice, across a round trip to the display.
    QPointer<QWidget> window;
    WId embedded = 0;
    ASSERT_TRUE(testsupport::qt::waitUntil([&] {
        window = iconWindow();
        if (!window || !window->isVisible() || !embeddedAndViewable(window->winId())) return false;
        if (embedded == window->winId()) return true;
        embedded = window->winId();
        return false;
    })) << "the tray did not take the icon in";
    // Where the icon is on the screen, as the display says: the toolkit knows the icon's place
    // only inside the tray's window.
    QRect icon;
    ASSERT_TRUE(testsupport::qt::waitUntil([&] {
        icon = screenGeometry(window->winId());
        return !icon.isEmpty();
    }));
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    EXPECT_TRUE(screen.contains(icon));
    EXPECT_LT(icon.top(), 24 + 1) << "the tray runs along the top edge";

    // A real click on the icon opens the panel below it, inside the screen.
    MenuBarPanel* panel = testing::trayPanel();
    click(icon.center());
    ASSERT_TRUE(testsupport::qt::waitUntil([&] { return panel->isVisible(); }))
        << "a click on the icon opened nothing";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_TRUE(testsupport::qt::waitUntil([&] {
        return panel->geometry().top() == icon.bottom() + 1 + core::panelGap;
    })) << "the panel opened at "
        << panel->geometry().top() << ", the icon ends at " << icon.bottom();
    EXPECT_TRUE(QGuiApplication::primaryScreen()->availableGeometry().contains(panel->geometry()));
    EXPECT_LE(panel->geometry().left(), icon.center().x());
    EXPECT_GE(panel->geometry().right(), icon.center().x());
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 1; }));
    // The top right of the display, the tray with the open panel under it, to be looked at.
    QGuiApplication::primaryScreen()
        ->grabWindow(0, screen.right() + 1 - 480, 0, 480, panel->geometry().bottom() + 9)
        .save(testsupport::qt::screenshotPath(QStringLiteral("tray-panel-open.png")));

    // Escape, typed on the display, closes it.
    x({"xdotool", "key", "Escape"});
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return !panel->isVisible(); }))
        << "Escape left the panel open";
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return store().visibleSurfaces() == 0; }));

    // So does a click outside it.
    click(icon.center());
    ASSERT_TRUE(testsupport::qt::waitUntil([&] { return panel->isVisible(); }));
    click(QPoint(screen.left() + 40, screen.bottom() - 40));
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return !panel->isVisible(); }))
        << "a click outside left the panel open";

    // And a second click on the icon closes it without opening it again.
    click(icon.center());
    ASSERT_TRUE(testsupport::qt::waitUntil([&] { return panel->isVisible(); }));
    click(icon.center());
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return !panel->isVisible(); }))
        << "a second click left the panel open";
    EXPECT_TRUE(actions.empty());
}

TEST_F(NoTrayTest, WithoutATrayTheAppSaysSoAndOpensTheDashboard) {
    EXPECT_FALSE(QSystemTrayIcon::isSystemTrayAvailable());
    MenuBarExtra& e = extra();
    EXPECT_FALSE(testing::trayIconOf(e)->isVisible());
    EXPECT_THAT(actions, ElementsAre("dashboard"));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(testsupport::qt::waitUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* b = qobject_cast<QMessageBox*>(widget); b && b->isVisible()) box = b;
        return box != nullptr;
    })) << "nobody was told";
    EXPECT_EQ(box->text(),
              QStringLiteral("This desktop has no system tray, so Tulvo shows its dashboard instead."));
    box->accept();
    EXPECT_FALSE(e.start());
    appcore::testing::settle();
    for (QWidget* widget : QApplication::topLevelWidgets())
        EXPECT_FALSE(qobject_cast<QMessageBox*>(widget) && widget->isVisible()) << "told twice";
}

}  // namespace
}  // namespace tulvo::menubar
