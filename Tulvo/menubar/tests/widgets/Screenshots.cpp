// Renders the tray panel and the settings panes in their main states into
// build/<preset>/screenshots/menubar-*.png and settings-*.png, to be looked at.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QFile>
#include <QTabWidget>
#include <QTest>
#include <cmath>
#include <filesystem>

#include <QScrollArea>
#include <QScrollBar>
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"

#include "Tulvo/graph/ThroughputSparkline.hpp"
#include "Tulvo/menubar/MenuBarExtra.hpp"
#include "Tulvo/menubar/MenuBarTunnelRow.hpp"
#include "Tulvo/menubar/MenuBarView.hpp"
#include "Tulvo/menubar/SettingsWindow.hpp"

namespace tulvo::menubar {
namespace {

using backend::VPNStatus;

// Brings the model into one state per test and saves pictures of the window that shows it. The
// assertions guard the set-up and the window's exposure, not the look of the pictures. render()
// opens a new panel for each picture, so the state has to be complete before the call, and one
// test calls it twice with a change of policy in between. The settings test instead keeps one
// window and saves it again as it moves through its panes.
class Screenshots : public testing::AppFixture {
  protected:
    // The panel as its popup shows it.
    void render(const QString& name) {
        MenuBarView::Options options;
        // Nobody operates the panel here, so choosing files and quitting do nothing.
        options.chooseFiles = [](QWidget*, std::function<void(appcore::ImporterResult)>) {};
        options.quit = [] {};
        MenuBarPanel panel(model(), options);
        panel.show();
        // The assertion returns from render() alone: the picture is skipped and the test is marked
        // as failed, but the calling test goes on.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        appcore::testing::settle();
        components::testing::saveScreenshotsInAppearances(&panel, name);
    }
    // A minute of traffic that rises and falls, one sample a second up to now.
    void traffic(const UUID& id) {
        std::vector<backend::RateSample> samples;
        const Date now = clock->now();
        // With 61 samples, i = 0 lies 60 seconds back and i = 60 falls on now. The sine keeps the
        // first rate between 40000 and 320000 and the cosine keeps the second between 12000 and
        // 36000, so neither drops to zero.
        for (int i = 0; i < 61; ++i)
            samples.push_back({now - std::chrono::seconds(60 - i), 180000 + 140000 * std::sin(i / 6.0),
                               24000 + 12000 * std::cos(i / 9.0)});
        store().live(id)->setSamples(std::move(samples));
    }
};

TEST_F(Screenshots, PanelWithoutTunnels) {
    render(QStringLiteral("menubar-empty"));
}

TEST_F(Screenshots, PanelWithOneConnectedTunnel) {
    const UUID home = addTunnel("Home");
    answerStatus(TunnelHealth::healthy);
    report(home, VPNStatus::connected);
    traffic(home);
    allowUpdates();
    render(QStringLiteral("menubar-connected"));
}

TEST_F(Screenshots, PanelWithSeveralTunnelsOneFailing) {
    const UUID home = addTunnel("Home");
    addTunnel("Lab", appcore::testing::validText(2), "Work");
    const UUID office =
        addTunnel("Office VPN with a rather long name that wraps", appcore::testing::validText(1), "Work");
    const UUID broken = addTunnel("Travel");
    // Finds Travel's stored item by the tunnel's id in its key and replaces the text with one that
    // does not parse.
    for (auto& [key, item] : items->items)
        if (key.second == broken.uuidString()) item.data = "[Interface]\nPrivateKey = nonsense\n";
    // The store learns of the damaged text only by reading again. This comes before the statuses
    // and the traffic, which then apply to the reloaded list.
    run(store().reload());
    answerStatus(TunnelHealth::healthy);
    report(home, VPNStatus::connected);
    traffic(home);
    report(office, VPNStatus::connecting);
    extensionNeedsApproval = true;
    model().activator()->startMonitoring();
    model().activator()->activate();
    appcore::testing::settle();
    render(QStringLiteral("menubar-several-one-failing"));
}

TEST_F(Screenshots, PanelOnAManagedComputer) {
    policy->manage(/*allowUserToggle=*/true);
    const UUID corp = addProfile("Corp", appcore::testing::validText(2), VPNStatus::connected);
    addProfile("Branch Office", appcore::testing::validText(1));
    answerStatus(TunnelHealth::healthy);
    // Corp is already connected in its profile and no status is reported for it here, so the store
    // is told to look for running tunnels itself.
    run(store().refreshRunning());
    appcore::testing::settle();
    (void)corp;
    render(QStringLiteral("menubar-managed"));

    policy->manage(/*allowUserToggle=*/false);
    // The changed policy has to be read by the store before the second panel is drawn without
    // switches.
    run(store().refreshPolicy());
    appcore::testing::settle();
    render(QStringLiteral("menubar-managed-no-toggle"));
}

TEST_F(Screenshots, PanelOnAManagedComputerWithoutTunnels) {
    policy->manage();
    render(QStringLiteral("menubar-managed-empty"));
}

TEST_F(Screenshots, SettingsPanes) {
    const std::string tool = folder.filePath("prefix/libexec/tulvo/tulvo").toStdString();
    std::filesystem::create_directories(std::filesystem::path(tool).parent_path());
    // An empty file is enough as the tool, since the pane only has to find it and nothing here
    // runs it.
    QFile file(QString::fromStdString(tool));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    ::chmod(tool.c_str(), 0755);
    allowUpdates();

    SettingsView::Options options;
    options.general.toolCandidates = std::vector<std::string>{tool};
    // The folder for the link is never created, so the click on install further down fails and the
    // pane shows the command to run by hand.
    options.general.linkPath = folder.filePath("missing/bin/tulvo").toStdString();
    // The file made above belongs to the user running the test, so that user is named as the
    // trusted owner.
    options.general.trustedToolOwner = ::geteuid();
    options.about.openURL = [](const QUrl&) {};
    SettingsView view(model(), options);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    appcore::testing::settle();
    components::testing::saveScreenshotsInAppearances(&view, QStringLiteral("settings-general"));

    components::testing::namedChild<QAbstractButton>(&view, QStringLiteral("install"))->click();
    // The login item's error is put straight into the settings, so one picture shows it together
    // with the tool's command.
    model().settings().setLaunchAtLoginError(
        "Couldn’t change the login item. Check your desktop’s autostart settings.");
    appcore::testing::settle();
    components::testing::saveScreenshotsInAppearances(&view, QStringLiteral("settings-general-command"));

    auto* tabs = components::testing::namedChild<QTabWidget>(&view, QStringLiteral("tabs"));
    tabs->setCurrentIndex(1);
    appcore::testing::settle();
    components::testing::saveScreenshotsInAppearances(&view, QStringLiteral("settings-about"));

    // The end of the pane: the last acknowledgements and the trademark notice.
    auto* scroll = qobject_cast<QScrollArea*>(tabs->currentWidget());
    ASSERT_NE(scroll, nullptr);
    // The scroll bar's maximum depends on the pane's layout, so it is read after the tab has been
    // shown and settled.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    appcore::testing::settle();
    components::testing::saveScreenshot(&view, QStringLiteral("settings-about-end"));
}

}  // namespace
}  // namespace tulvo::menubar
