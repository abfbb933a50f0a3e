// The settings window over the app model: the login item, the taskbar entry, the update options
// for each update mode, the command-line tool's link on real files, and the About
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QFile>
#include <QLabel>
#include <QTabWidget>
#include <QTest>
#include <filesystem>

#include "Tulvo/appcore/Diagnostics.hpp"
#include "Tulvo/components/ErrorAccessibility.hpp"
#include "Tulvo/components/Switch.hpp"
#include "Tulvo/menubar/SettingsWindow.hpp"
#include "Tulvo/menubar/core/ToolLink.hpp"
#include "Tulvo/menubar/testing/MenuBarTestSupport.hpp"
#include "Tulvo/menubar/testing/ToolScratch.hpp"

namespace tulvo::menubar {
namespace {

namespace fs = std::filesystem;

using components::testing::spokenName;

// Clicks the controls of one SettingsView and checks each effect where it lands: in the model's
// settings, the autostart entry, the link on disk, the clipboard or the recorded announcements.
// settings() builds the window on first use and the helpers for its parts go through it, so files
// that the window should find have to exist before the first lookup. The tool and its link lie in
// a scratch folder, and the options point the window there. The announcer is shared beyond the
// fixture, so SetUp puts a recorder in its place and TearDown takes it out again.
class SettingsTest : public testing::AppFixture {
  protected:
    void SetUp() override {
        appcore::setSharedAnnouncer(said);
        tools.requireTrusted(::geteuid());
    }
    void TearDown() override {
        // The window goes first, while the recorder and the model it was built over are still in
        // place.
        window.reset();
        appcore::setSharedAnnouncer(nullptr);
        testing::AppFixture::TearDown();
    }
    SettingsView& settings() {
        // The window is kept for the whole test, and a test that needs it to meet changed files
        // resets it first.
        if (window) return *window;
        SettingsView::Options options;
        // The scratch tool is the only candidate, so a copy installed on the computer running the
        // tests cannot change the result.
        options.general.toolCandidates = std::vector<std::string>{tool()};
        options.general.linkPath = linkPath;
        options.general.trustedToolOwner = ::geteuid();
        // Links are recorded instead of being opened in a browser.
        options.about.openURL = [this](const QUrl& url) { openedURLs.push_back(url); };
        window = std::make_unique<SettingsView>(model(), options);
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        appcore::testing::settle();
        return *window;
    }
    // The window's parts, by the names it gives them.
    template <class W>
    W* part(const char* name) {
        // Goes through settings(), so the first lookup of a part also builds and shows the window.
        return components::testing::namedChild<W>(&settings(), QString::fromLatin1(name));
    }
    components::Switch* openAtLoginSwitch() { return part<components::Switch>("openAtLogin"); }
    QLabel* loginErrorLabel() { return part<QLabel>("loginError"); }
    components::Switch* showInDockSwitch() { return part<components::Switch>("showInDock"); }
    QWidget* updatesSection() { return part<QWidget>("updates"); }
    components::Switch* automaticChecksSwitch() { return part<components::Switch>("automaticChecks"); }
    components::Switch* automaticInstallsSwitch() { return part<components::Switch>("automaticInstalls"); }
    QAbstractButton* checkButton() { return part<QAbstractButton>("checkForUpdates"); }
    QWidget* toolSection() { return part<QWidget>("tool"); }
    QLabel* toolLabel() { return part<QLabel>("toolLabel"); }
    QAbstractButton* installButton() { return part<QAbstractButton>("install"); }
    QLabel* toolExplanation() { return part<QLabel>("toolExplanation"); }
    QLabel* toolCommandLabel() { return part<QLabel>("toolCommand"); }
    QAbstractButton* copyCommandButton() { return part<QAbstractButton>("copyCommand"); }
    QTabWidget* tabs() { return part<QTabWidget>("tabs"); }
    std::string tool() const { return tools.filePath("prefix/libexec/tulvo/tulvo").toStdString(); }
    void makeTool(mode_t mode = 0755) {
        fs::create_directories(fs::path(tool()).parent_path());
        QFile file(QString::fromStdString(tool()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
        file.close();
        // The mode is set explicitly because creating the file gives it no execute bit, and the
        // umask does not limit chmod. A mode of 0775 thus keeps its write bit for the group.
        ASSERT_EQ(::chmod(tool().c_str(), mode), 0);
    }

    // Shared with the announcer's place in the app, while the test keeps its own pointer to read
    // what was said.
    std::shared_ptr<appcore::testing::RecordingAnnouncer> said =
        std::make_shared<appcore::testing::RecordingAnnouncer>();
    testing::ToolScratch tools;
    // Initialised from tools, so it has to be declared after it: members are initialised in the
    // order of their declaration.
    std::string linkPath = tools.filePath("bin/tulvo").toStdString();
    std::vector<QUrl> openedURLs;
    std::unique_ptr<SettingsView> window;
};

TEST_F(SettingsTest, TheWindowHasAGeneralAndAnAboutTab) {
    SettingsView& view = settings();
    ASSERT_EQ(tabs()->count(), 2);
    EXPECT_EQ(tabs()->tabText(0), QStringLiteral("General"));
    EXPECT_EQ(tabs()->tabText(1), QStringLiteral("About"));
    EXPECT_FALSE(tabs()->tabIcon(0).isNull());
    EXPECT_EQ(view.width(), 520);
    // The General pane may be lower than 560, which is the limit that the longer About pane
    // reaches below.
    EXPECT_LE(view.height(), 560);
    tabs()->setCurrentIndex(1);
    appcore::testing::settle();
    EXPECT_EQ(view.height(), 560) << "the long About pane scrolls within the largest height";
    EXPECT_TRUE(testsupport::qt::waitUntil([&] { return spokenName(&view) == QStringLiteral("Tulvo"); }));
}

TEST_F(SettingsTest, OpenAtLoginAndShowInTaskbarChangeTheSettings) {
    settings();
    EXPECT_EQ(spokenName(openAtLoginSwitch()), QStringLiteral("Open at login"));
    EXPECT_EQ(spokenName(showInDockSwitch()), QStringLiteral("Show in Taskbar"));
    EXPECT_FALSE(openAtLoginSwitch()->isChecked());
    const QString entry = folder.filePath("autostart/org.tulvo.Tulvo.desktop");

    QTest::mouseClick(openAtLoginSwitch(), Qt::LeftButton);
    EXPECT_TRUE(openAtLoginSwitch()->isChecked());
    // The switch works on a real file: turning it on creates the autostart entry before the click
    // returns, and turning it off removes the entry.
    EXPECT_TRUE(QFile::exists(entry));
    QTest::mouseClick(openAtLoginSwitch(), Qt::LeftButton);
    EXPECT_FALSE(openAtLoginSwitch()->isChecked());
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(loginErrorLabel()->isVisible());

    QTest::mouseClick(showInDockSwitch(), Qt::LeftButton);
    EXPECT_TRUE(model().settings().showInDock());
    EXPECT_TRUE(showInDockSwitch()->isChecked());
    // back() on an empty vector is undefined, so the test stops here if no policy was recorded.
    ASSERT_FALSE(host->policies.empty());
    EXPECT_EQ(host->policies.back(), appcore::ApplicationHost::ActivationPolicy::regular);
}

TEST_F(SettingsTest, AFailedLoginItemChangeIsShownSpokenAndAnnouncedOnce) {
    // The autostart folder cannot be made: a file is in its place.
    QFile blocker(folder.filePath("autostart"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    settings();
    QTest::mouseClick(openAtLoginSwitch(), Qt::LeftButton);
    appcore::testing::settle();
    const QString message =
        QStringLiteral("Couldn’t change the login item. Check your desktop’s autostart settings.");
    EXPECT_TRUE(loginErrorLabel()->isVisible());
    EXPECT_EQ(loginErrorLabel()->text(), message);
    // The click asked for on, but the entry could not be written, so the switch has to go back to
    // off.
    EXPECT_FALSE(openAtLoginSwitch()->isChecked()) << "the toggle shows the login item's real status";
    EXPECT_EQ(accessibilityError(openAtLoginSwitch()), message);
    // One failure gives one announcement, with the same words as the label and the switch's
    // accessible error.
    EXPECT_THAT(said->said, ::testing::ElementsAre(message.toStdString()));
    // The switch is off again, so this click repeats the same failed change and produces the same
    // message.
    QTest::mouseClick(openAtLoginSwitch(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_EQ(said->said.size(), 1u) << "the same error again is not announced again";
}

TEST_F(SettingsTest, TheUpdateOptionsShowOnlyWhileUpdatesAreTheUsers) {
    settings();
    EXPECT_FALSE(updatesSection()->isVisible()) << "updates off";

    // The window is already open, so the section has to appear in answer to the change of mode.
    allowUpdates();
    appcore::testing::settle();
    ASSERT_TRUE(updatesSection()->isVisible());
    EXPECT_FALSE(automaticChecksSwitch()->isChecked());
    EXPECT_FALSE(automaticInstallsSwitch()->isEnabled()) << "no automatic downloads without automatic checks";
    EXPECT_TRUE(checkButton()->isEnabled());

    QTest::mouseClick(automaticChecksSwitch(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_TRUE(automaticChecksSwitch()->isChecked());
    EXPECT_TRUE(automaticInstallsSwitch()->isEnabled());
    // This click can work only because automatic checks were turned on just before, which enabled
    // the switch.
    QTest::mouseClick(automaticInstallsSwitch(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_TRUE(automaticInstallsSwitch()->isChecked());
    // The choice has to reach the updater's stored settings and not only the switch on screen.
    EXPECT_EQ(updaterSettings->booleans[appcore::updater::SettingKey::downloadsAutomatically], true);

    // A change made elsewhere shows at once; the download toggle keeps its value while disabled.
    model().updates().controller()->updater().setAutomaticallyChecksForUpdates(false);
    appcore::testing::settle();
    EXPECT_FALSE(automaticChecksSwitch()->isChecked());
    EXPECT_FALSE(automaticInstallsSwitch()->isEnabled());
    // Disabled is not the same as off: the stored choice stays, so it is there again when
    // automatic checks come back.
    EXPECT_TRUE(automaticInstallsSwitch()->isChecked());

    const int activations = host->activations;
    QTest::mouseClick(checkButton(), Qt::LeftButton);
    // A check asked for by hand brings the application to the front exactly once.
    EXPECT_EQ(host->activations, activations + 1);

    // The administrator's updates: no section.
    model().updates().applyPolicy(true, true);
    appcore::testing::settle();
    // Under an applied policy the section disappears from the open window, as it had appeared when
    // updates were allowed.
    EXPECT_FALSE(updatesSection()->isVisible());
}

TEST_F(SettingsTest, WithoutATrustedToolThereIsNoCommandLineToolSection) {
    EXPECT_FALSE(toolSection()->isVisible()) << "no tool at all";
    // The first lookup built a window while there was no tool. The next one has to build another,
    // which then meets the tool made in between.
    window.reset();
    // The mode 0775 adds write permission for the group to the usual 0755, and that alone keeps
    // the section away.
    makeTool(0775);
    EXPECT_FALSE(toolSection()->isVisible()) << "a tool its group could change";
}

TEST_F(SettingsTest, InstallLinksTheToolAndReinstallReplacesTheLink) {
    makeTool();
    // The folder has to exist for the link to be made, as installing does not create it.
    fs::create_directories(tools.filePath("bin").toStdString());
    // A link to another copy counts as not installed.
    fs::create_symlink("/opt/elsewhere/libexec/tulvo/tulvo", linkPath);
    settings();
    ASSERT_TRUE(toolSection()->isVisible());
    EXPECT_EQ(toolLabel()->text(), QStringLiteral("Use tulvo in a terminal"));
    // Install, not Reinstall, shows that a link to some other target does not count, even though
    // something is at the link's path.
    EXPECT_EQ(installButton()->text(), QStringLiteral("Install"));
    EXPECT_FALSE(toolCommandLabel()->isVisible());

    QTest::mouseClick(installButton(), Qt::LeftButton);
    // The old link was in the way, so installing has to replace it and not merely create a new
    // one.
    EXPECT_TRUE(core::isToolLinked(linkPath, tool()));
    // The label names /usr/local/bin although this link lies in the scratch folder, so its text
    // does not follow linkPath.
    EXPECT_EQ(toolLabel()->text(), QStringLiteral("tulvo is installed in /usr/local/bin"));
    EXPECT_EQ(installButton()->text(), QStringLiteral("Reinstall"));
    EXPECT_FALSE(toolExplanation()->isVisible());

    // A second install runs over the link that the first one made and must leave a correct link
    // again.
    QTest::mouseClick(installButton(), Qt::LeftButton);
    EXPECT_TRUE(core::isToolLinked(linkPath, tool()));
}

TEST_F(SettingsTest, WhenTheLinkCannotBeMadeTheCommandIsShownAndCopied) {
    makeTool();
    // No folder for the link.
    settings();
    QTest::mouseClick(installButton(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_TRUE(toolExplanation()->isVisible());
    EXPECT_EQ(toolExplanation()->text(),
              QStringLiteral("Tulvo could not write to /usr/local/bin. Run this in a terminal instead:"));
    ASSERT_TRUE(toolCommandLabel()->isVisible());
    // The expected command comes from the same core function, so this checks that the pane shows
    // and copies it unchanged, not how it is worded.
    const std::string command = core::toolLinkCommand(tool(), linkPath);
    EXPECT_EQ(toolCommandLabel()->text().toStdString(), command);
    EXPECT_EQ(spokenName(copyCommandButton()), QStringLiteral("Copy Command"));
    QTest::mouseClick(copyCommandButton(), Qt::LeftButton);
    EXPECT_EQ(clipboard->contents, command);

    // Once the folder is there, installing succeeds and the command goes.
    fs::create_directories(tools.filePath("bin").toStdString());
    // The same window tries again after its failure, so the explanation and the command have to be
    // cleared by the success.
    QTest::mouseClick(installButton(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_FALSE(toolCommandLabel()->isVisible());
    EXPECT_FALSE(toolExplanation()->isVisible());
    EXPECT_TRUE(core::isToolLinked(linkPath, tool()));
}

TEST_F(SettingsTest, AFileInTheLinksPlaceIsLeftAloneAndTheTextSaysSo) {
    makeTool();
    fs::create_directories(tools.filePath("bin").toStdString());
    // An ordinary file takes the link's place. Unlike a link to another copy, it must not be
    // replaced.
    QFile theirs(QString::fromStdString(linkPath));
    ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
    theirs.write("theirs");
    theirs.close();
    settings();
    QTest::mouseClick(installButton(), Qt::LeftButton);
    appcore::testing::settle();
    EXPECT_EQ(
        toolExplanation()->text(),
        QStringLiteral("/usr/local/bin/tulvo is not a link, so Tulvo left it alone. Move it away, then run "
                       "this in a terminal:"));
    ASSERT_TRUE(toolCommandLabel()->isVisible());
    EXPECT_EQ(toolCommandLabel()->text().toStdString(), core::toolLinkCommand(tool(), linkPath));
    EXPECT_FALSE(core::isToolLinked(linkPath, tool()));
    // Opened afresh from the disk, so the comparison shows that the content survived the attempt
    // and not only that something is still there.
    QFile kept(QString::fromStdString(linkPath));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("theirs"));
    testsupport::qt::saveScreenshotsInAppearances(window.get(), QStringLiteral("settings-tool-occupied"));
}

TEST_F(SettingsTest, TheAboutPaneShowsTheVersionAndOpensEachLink) {
    auto* about = part<AboutSettings>("about");
    EXPECT_EQ(part<QLabel>("version")->text().toStdString(), appcore::appVersion());
    // Each acknowledgement's source, then its licence.
    const QList<QAbstractButton*> links = about->findChildren<QAbstractButton*>(QStringLiteral("link"));
    // Two links for each library, so the list reads in pairs: index 0 is the source of the first
    // library and index 1 its licence.
    ASSERT_EQ(static_cast<std::size_t>(links.size()),
              2 * core::aboutContent(appcore::appVersion()).libraries.size());
    EXPECT_EQ(spokenName(links[0]), QStringLiteral("Source code for Qt"));
    EXPECT_EQ(spokenName(links[1]), QStringLiteral("Qt license"));
    links[0]->click();
    links[1]->click();
    // Stops the test before the two entries are read by index, and also shows that each click
    // opened exactly one address.
    ASSERT_EQ(openedURLs.size(), 2u);
    EXPECT_EQ(openedURLs[0], QUrl(QStringLiteral("https://code.qt.io/cgit/qt/qtbase.git/")));
    EXPECT_EQ(openedURLs[1], QUrl(QStringLiteral("https://www.gnu.org/licenses/lgpl-3.0.html")));
    for (QAbstractButton* link : links) {
        EXPECT_FALSE(link->toolTip().isEmpty());
        // The policy is a set of flags and may allow more than Tab, so only the Tab flag is
        // compared.
        EXPECT_EQ(link->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << spokenName(link).toStdString();
    }
    // Only the beginning is compared, so the rest of the notice can change without failing the
    // test.
    EXPECT_THAT(part<QLabel>("trademark")->text().toStdString(),
                ::testing::StartsWith("“WireGuard” is a registered trademark of"));
}

}  // namespace
}  // namespace tulvo::menubar
