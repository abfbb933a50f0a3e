// The settings window: its tabs, the General pane's sections for each state of the login item,
// the updates and the command-line tool, and the About pane's acknowledgements.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <set>

#include "Tulvo/menubar/core/SettingsContent.hpp"
#include "tests/support/qt/application.hpp"

namespace tulvo::menubar::core {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks what the settings window will say by calling the functions that build its content and
// comparing what they return, so the window itself is not needed. The General pane tests follow
// one path: fill a GeneralSettingsInputs, hand it to generalSettings and read the result field by
// field. The tests share no state, and their tables vary the inputs so that an output can be tied
// to the input that drives it. Most texts are compared whole, so a change of wording has to be
// made here too.
TEST(SettingsContentTest, TwoTabs) {
    EXPECT_EQ(settingsTabs(), (std::vector<SettingsTab>{{"General", "gearshape"}, {"About", "info.circle"}}));
    EXPECT_EQ(settingsWindowTitle(), "Tulvo Settings");
}

// Default inputs must give two switches that are off and no error. The second half turns both on
// and sets an error as well, which shows that the error text is passed on unchanged even while the
// login switch is on.
TEST(SettingsContentTest, TheLoginItemAndTheTaskbarEntry) {
    GeneralSettingsInputs inputs;
    GeneralSettingsContent c = generalSettings(inputs);
    EXPECT_EQ(c.openAtLoginTitle, "Open at login");
    EXPECT_FALSE(c.openAtLogin);
    EXPECT_EQ(c.loginError, std::nullopt);
    EXPECT_EQ(c.showInDockTitle, "Show in Taskbar");
    EXPECT_FALSE(c.showInDock);

    inputs.launchAtLogin = true;
    inputs.showInDock = true;
    inputs.launchAtLoginError = "Couldn’t change the login item. Check your desktop’s autostart settings.";
    c = generalSettings(inputs);
    EXPECT_TRUE(c.openAtLogin);
    EXPECT_TRUE(c.showInDock);
    EXPECT_EQ(c.loginError, inputs.launchAtLoginError);
}

// Visibility follows userUpdates, the install toggle's enabled state follows automaticallyChecks,
// and the button's follows canCheck. The two stored choices come back as they went in, whether or
// not their controls can be used.
TEST(SettingsContentTest, TheUpdatesSectionIsTheUsersOnly) {
    // In the first row userUpdates is false and the other inputs are true: the section is hidden,
    // yet the remaining fields still come out true. In the third, checks is false and installs
    // true, so automaticInstalls stays true while automaticInstallsEnabled becomes false.
    const struct {
        const char* what;
        bool userUpdates;
        bool checks;
        bool installs;
        bool canCheck;
        bool shows;
        bool installsEnabled;
        bool checkEnabled;
    } cases[] = {
        {"updates off or managed", false, true, true, true, false, true, true},
        {"the user's, all on", true, true, true, true, true, true, true},
        {"automatic checks off: the download toggle is disabled but keeps its value", true, false, true, true,
         true, false, true},
        {"a check is not possible now", true, true, false, false, true, true, false},
    };
    for (const auto& c : cases) {
        GeneralSettingsInputs inputs;
        inputs.userUpdates = c.userUpdates;
        inputs.automaticallyChecks = c.checks;
        inputs.automaticallyInstalls = c.installs;
        inputs.canCheck = c.canCheck;
        const GeneralSettingsContent content = generalSettings(inputs);
        EXPECT_EQ(content.showsUpdates, c.shows) << c.what;
        EXPECT_EQ(content.automaticChecks, c.checks) << c.what;
        EXPECT_EQ(content.automaticInstalls, c.installs) << c.what;
        EXPECT_EQ(content.automaticInstallsEnabled, c.installsEnabled) << c.what;
        EXPECT_EQ(content.checkEnabled, c.checkEnabled) << c.what;
    }
    // The titles are filled in from default inputs too, so they do not depend on the state tried
    // above.
    const GeneralSettingsContent content = generalSettings({});
    EXPECT_EQ(content.updatesHeader, "Updates");
    EXPECT_EQ(content.automaticChecksTitle, "Automatically check for updates");
    EXPECT_EQ(content.automaticInstallsTitle, "Automatically download and install updates");
    EXPECT_EQ(content.checkTitle, "Check for Updates…");
}

// A tool path makes the section show, toolInstalled picks the label and the button, and a command
// brings the explanation with it. Without a path the label and button still hold their "not
// installed" texts, although the section is hidden.
TEST(SettingsContentTest, TheCommandLineToolSection) {
    const std::string tool = "/usr/libexec/tulvo/tulvo";
    // Sample text: generalSettings passes it on untouched, so the test depends on its being the
    // same going in and coming out, not on how it is worded.
    const std::string command =
        "sudo mkdir -p /usr/local/bin && sudo ln -sfT '/usr/libexec/tulvo/tulvo' /usr/local/bin/tulvo";
    const struct {
        const char* what;
        std::optional<std::string> toolPath;
        bool installed;
        std::optional<std::string> command;
        bool shows;
        std::string label;
        std::string button;
        bool explains;
    } cases[] = {
        {"no trusted tool: hidden", std::nullopt, false, std::nullopt, false, "Use tulvo in a terminal",
         "Install", false},
        {"not linked", tool, false, std::nullopt, true, "Use tulvo in a terminal", "Install", false},
        {"linked to this copy", tool, true, std::nullopt, true, "tulvo is installed in /usr/local/bin",
         "Reinstall", false},
        {"the app could not link it", tool, false, command, true, "Use tulvo in a terminal", "Install", true},
    };
    for (const auto& c : cases) {
        GeneralSettingsInputs inputs;
        inputs.toolPath = c.toolPath;
        inputs.toolInstalled = c.installed;
        inputs.toolCommand = c.command;
        const GeneralSettingsContent content = generalSettings(inputs);
        EXPECT_EQ(content.showsTool, c.shows) << c.what;
        EXPECT_EQ(content.toolLabel, c.label) << c.what;
        EXPECT_EQ(content.toolButton, c.button) << c.what;
        EXPECT_EQ(content.toolCommand, c.command) << c.what;
        EXPECT_EQ(content.toolExplanation.has_value(), c.explains) << c.what;
    }
    // A command with toolPlaceOccupied left at its default means that writing failed. Setting the
    // flag afterwards changes the explanation alone in this check; content was built before that
    // and keeps the first wording.
    GeneralSettingsInputs failed;
    failed.toolPath = tool;
    failed.toolCommand = command;
    const GeneralSettingsContent content = generalSettings(failed);
    EXPECT_EQ(content.toolHeader, "Command Line Tool");
    EXPECT_EQ(content.toolExplanation,
              "Tulvo could not write to /usr/local/bin. Run this in a terminal instead:");
    // Something other than a link in the link's place: the app did not write there, by choice.
    failed.toolPlaceOccupied = true;
    EXPECT_EQ(generalSettings(failed).toolExplanation,
              "/usr/local/bin/tulvo is not a link, so Tulvo left it alone. Move it away, then run this in a "
              "terminal:");
    EXPECT_EQ(content.copyCommandTitle, "Copy Command");
}

// The order of the candidates is part of the result: a copy beside the running program comes
// before the one in the install prefix.
TEST(SettingsContentTest, TheToolIsLookedForUnderTheRunningProgramThenTheInstallPrefix) {
    // applicationDirPath needs an application object, so this has to come before the prefix is
    // worked out.
    testsupport::qt::ensureApplication();
    // This program runs as <build>/Tulvo/menubar/tests/tulvo_menubar_core_tests.
    const QString runningPrefix =
        QDir(QFileInfo(QCoreApplication::applicationDirPath()).canonicalFilePath() + "/..").canonicalPath();
    // From <build>/Tulvo/menubar/tests the step up gives <build>/Tulvo/menubar, so the first
    // candidate is <build>/Tulvo/menubar/libexec/tulvo/tulvo. The second is joined at compile
    // time, which requires the build to define the macro as a string literal.
    EXPECT_EQ(toolPathCandidates(),
              (std::vector<std::string>{runningPrefix.toStdString() + "/libexec/tulvo/tulvo",
                                        TULVO_EXPECTED_INSTALL_PREFIX "/libexec/tulvo/tulvo"}));
}

// The version is shown exactly as passed in. The engine has its own field beside the libraries,
// which is why it is missing from the set of names below.
TEST(SettingsContentTest, TheAboutPaneAcknowledgesEveryComponentWithItsLicence) {
    const AboutContent about = aboutContent("1.0.0 (7)");
    EXPECT_EQ(about.productName, "Tulvo");
    EXPECT_EQ(about.version, "1.0.0 (7)");
    EXPECT_EQ(about.acknowledgementsHeader, "Acknowledgements");
    EXPECT_EQ(about.engine.name, "WireGuard implementation");
    EXPECT_THAT(about.engine.sentence, HasSubstr("Tulvo’s own"));

    // Collected in a set so that the order in which the pane lists the libraries does not matter.
    std::set<std::string> names;
    for (const Acknowledgement& a : about.libraries) {
        names.insert(a.name);
        EXPECT_THAT(a.sentence, HasSubstr(" by ")) << a.name;
        EXPECT_TRUE(a.sentence.find("License") != std::string::npos ||
                    a.sentence.find("CC0") != std::string::npos)
            << a.name;
        // An assertion that ends the test, because the next lines dereference both optionals.
        ASSERT_TRUE(a.sourceURL && a.licenseURL) << a.name;
        EXPECT_THAT(*a.sourceURL, StartsWith("https://")) << a.name;
        EXPECT_THAT(*a.licenseURL, StartsWith("https://")) << a.name;
        EXPECT_EQ(a.sourceTitle, "Source code");
        // The name is worked into the spoken labels because the visible titles are the same for
        // every library: "Source code for Qt" and "Qt license", for example.
        EXPECT_EQ(a.sourceAccessibilityLabel, "Source code for " + a.name);
        EXPECT_EQ(a.licenseTitle, "License");
        EXPECT_EQ(a.licenseAccessibilityLabel, a.name + " license");
    }
    // What the build links (cmake/TulvoDeps.cmake).
    EXPECT_EQ(names, (std::set<std::string>{"Qt", "QCoro", "libsodium", "libb2", "Asio", "ICU", "c-ares",
                                            "libmnl", "libsystemd", "libsecret", "JSON for Modern C++"}));

    EXPECT_EQ(about.trademarkHeader, "Trademark");
    EXPECT_EQ(about.trademark,
              "“WireGuard” is a registered trademark of Jason A. Donenfeld. Tulvo is not affiliated with or "
              "endorsed "
              "by the WireGuard project.");
}

}  // namespace
}  // namespace tulvo::menubar::core
