// The app's general settings: the taskbar presence in the user defaults and the login item as an
// XDG autostart entry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <cstdlib>
#include <fstream>

#include "Tulvo/appcore/AppSettings.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"

namespace tulvo::appcore {
namespace {

using ::testing::ElementsAre;
using Policy = ApplicationHost::ActivationPolicy;

// A file that cannot be opened gives an empty string, not an error, so a comparison with the
// expected text fails plainly.
std::string contentsOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Keeps the defaults and the autostart entry in a temporary folder, so no test reads or changes
// the settings of the user who runs it.
class AppSettingsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::ensureApplication();
        ASSERT_TRUE(folder.isValid());
    }
    // Each call makes new settings over the same defaults, so a second instance shows what the
    // first one stored. A null host stands for having no application yet.
    std::unique_ptr<AppSettings> make(std::shared_ptr<ApplicationHost> withHost) {
        AppSettings::Environment environment;
        environment.loginItem = [this]() -> std::unique_ptr<LoginItemService> {
            return std::make_unique<AutostartLoginItem>(entryPath,
                                                        "[Desktop Entry]\nType=Application\nExec=tulvo\n");
        };
        environment.host = [withHost] { return withHost; };
        return std::make_unique<AppSettings>(defaults, environment);
    }

    QTemporaryDir folder;
    std::shared_ptr<QSettings> defaults =
        std::make_shared<QSettings>(folder.filePath("Tulvo.conf"), QSettings::IniFormat);
    std::shared_ptr<testing::RecordingHost> host = std::make_shared<testing::RecordingHost>();
    // The folders config and autostart do not exist at first; registering the item has to make
    // them.
    std::string entryPath = folder.filePath("config/autostart/org.tulvo.Tulvo.desktop").toStdString();
};

// Making the settings must have no side effects: no key is written and no activation policy is
// applied until something is set.
TEST_F(AppSettingsTest, StartsAsATrayOnlyAppAndWritesNothing) {
    auto settings = make(host);
    EXPECT_FALSE(settings->showInDock());
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_FALSE(settings->launchAtLoginError());
    EXPECT_TRUE(defaults->allKeys().isEmpty());
    EXPECT_TRUE(host->policies.empty());
    EXPECT_EQ(AppSettings::activationPolicy(false), Policy::accessory);
    EXPECT_EQ(AppSettings::activationPolicy(true), Policy::regular);
}

// Setting the same value again applies the policy again but emits no signal. Three calls, true,
// true and false, therefore give three policies and two changes.
TEST_F(AppSettingsTest, StoresTheTaskbarSettingAndAppliesItEveryTime) {
    auto settings = make(host);
    QSignalSpy changes(settings.get(), &AppSettings::showInDockChanged);
    settings->setShowInDock(true);
    settings->setShowInDock(true);
    settings->setShowInDock(false);
    EXPECT_THAT(host->policies, ElementsAre(Policy::regular, Policy::regular, Policy::accessory));
    EXPECT_EQ(changes.count(), 2);
    defaults->sync();
    QSettings reread(folder.filePath("Tulvo.conf"), QSettings::IniFormat);
    EXPECT_EQ(reread.value("showInDock").toBool(), false);
    // Changes the stored value without the settings knowing, then checks that a new instance
    // starts from it.
    defaults->setValue("showInDock", true);
    EXPECT_TRUE(make(host)->showInDock());
}

// Without a host there is nothing to apply a policy to; the value is stored all the same, and the
// call must cope with the null pointer.
TEST_F(AppSettingsTest, WritesTheDefaultsOnlyWhileThereIsNoApplication) {
    auto settings = make(nullptr);
    settings->setShowInDock(true);
    EXPECT_TRUE(defaults->value("showInDock").toBool());
}

TEST_F(AppSettingsTest, WritesReadsAndRemovesTheAutostartEntry) {
    AutostartLoginItem item(entryPath, "[Desktop Entry]\nType=Application\nExec=tulvo\n");
    EXPECT_FALSE(item.isEnabled());
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());
    EXPECT_EQ(contentsOf(entryPath), "[Desktop Entry]\nType=Application\nExec=tulvo\n");

    // An entry switched off by the desktop reads as off, and registering switches it on again.
    std::ofstream(entryPath) << "[Desktop Entry]\nType=Application\nHidden = true\n";
    // Spaces around the equals sign are accepted, so "Hidden = true" still switches the entry off.
    EXPECT_FALSE(item.isEnabled());
    std::ofstream(entryPath) << "[Desktop Entry]\nHidden=false\n[Desktop Action x]\nHidden=true\n";
    // Only the [Desktop Entry] group decides. The Hidden=true in the action's group below it is
    // ignored.
    EXPECT_TRUE(item.isEnabled());
    std::ofstream(entryPath) << "[Desktop Entry]\nHidden=true\n";
    // Registering over an existing file replaces its contents, which removes the Hidden line.
    item.registerItem();
    EXPECT_TRUE(item.isEnabled());

    item.unregisterItem();
    EXPECT_FALSE(item.isEnabled());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(entryPath)));
    item.unregisterItem();  // nothing to remove is no failure
}

TEST_F(AppSettingsTest, TheLoginItemFollowsTheEntryAndReportsAFailedChange) {
    auto settings = make(host);
    settings->setLaunchAtLogin(true);
    EXPECT_TRUE(settings->launchAtLogin());
    EXPECT_FALSE(settings->launchAtLoginError());

    // The autostart folder cannot be made: a file stands where it belongs.
    settings->setLaunchAtLogin(false);
    // Puts a plain file where the parent folder has to be, so making config/autostart fails. The
    // item is switched off first, so the failed change starts from off.
    QDir(folder.filePath("config")).removeRecursively();
    std::ofstream(folder.filePath("config").toStdString()) << "in the way";
    settings->setLaunchAtLogin(true);
    // After a failure the setting shows what the item really is, not what was asked for, and the
    // error text explains the difference.
    EXPECT_FALSE(settings->launchAtLogin());
    EXPECT_EQ(settings->launchAtLoginError(),
              "Couldn’t change the login item. Check your desktop’s autostart settings.");

    QFile::remove(folder.filePath("config"));
    // With the obstacle gone the same call succeeds, and success clears the earlier error.
    settings->setLaunchAtLogin(true);
    EXPECT_TRUE(settings->launchAtLogin());
    EXPECT_FALSE(settings->launchAtLoginError());
}

TEST_F(AppSettingsTest, AnItemThatIsNotEnabledAfterRegisteringReadsOffWithoutAnError) {
    // Registering returns normally but the item stays off. That is neither success nor failure:
    // the setting must read off, and with no exception there is no error to show.
    class AwaitingApproval final : public LoginItemService {
      public:
        bool isEnabled() const override { return false; }
        void registerItem() override {}
        void unregisterItem() override {}
    };
    AppSettings::Environment environment;
    environment.loginItem = [] { return std::make_unique<AwaitingApproval>(); };
    environment.host = [] { return std::shared_ptr<ApplicationHost>(); };
    AppSettings settings(defaults, environment);
    settings.setLaunchAtLogin(true);
    EXPECT_FALSE(settings.launchAtLogin());
    EXPECT_FALSE(settings.launchAtLoginError());
}

TEST_F(AppSettingsTest, TheEntryLivesInTheUsersAutostartFolder) {
    const char* before = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv(), which may invalidate the pointer that getenv() gave. Afterwards that
    // pointer is only compared with null.
    const std::string saved = before ? before : "";
    setenv("XDG_CONFIG_HOME", "/home/someone/.cfg", 1);
    EXPECT_EQ(AutostartLoginItem::defaultPath(), "/home/someone/.cfg/autostart/org.tulvo.Tulvo.desktop");
    // Distinguishes a variable that was empty from one that was not set, so later tests find the
    // environment as it was.
    if (before) {
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    // The line breaks on both sides make this match the whole Exec line, with the installed
    // program's full path and no arguments.
    EXPECT_THAT(AutostartLoginItem::defaultEntry(),
                ::testing::HasSubstr("\nExec=" CMAKE_INSTALL_FULL_BINDIR "/Tulvo\n"));
}

}  // namespace
}  // namespace tulvo::appcore
