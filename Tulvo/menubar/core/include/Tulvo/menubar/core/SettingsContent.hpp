#pragma once
// What the settings window shows: its tabs, the General pane's sections with their texts, values
// and enabled states, and the About pane's version, acknowledgements and trademark notice.
// QtCore only (the texts are localised); Tulvo/menubar/SettingsWindow.hpp shows it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::menubar::core {

inline constexpr int settingsWidth = 520;
inline constexpr int settingsMaximumHeight = 560;

struct SettingsTab {
    std::string title;
    std::string_view symbol;
    friend bool operator==(const SettingsTab&, const SettingsTab&) = default;
};
// General, then About.
std::vector<SettingsTab> settingsTabs();
// "Tulvo Settings": which window it is among the app's (its tabs' names are below the title).
std::string settingsWindowTitle();

// ---- the General pane ----

struct GeneralSettingsInputs {
    bool launchAtLogin = false;
    std::optional<std::string> launchAtLoginError;
    bool showInDock = false;
    bool userUpdates = false;  // the update mode is the user's
    bool automaticallyChecks = false;
    bool automaticallyInstalls = false;
    bool canCheck = false;
    // The app's copy of the command-line tool; none when there is no trusted one.
    std::optional<std::string> toolPath;
    bool toolInstalled = false;  // the link points at the app's copy
    std::optional<std::string> toolCommand;
    // The command is offered because something that is not a link is in the link's place, which
    // the app left alone (rather than because it could not write there).
    bool toolPlaceOccupied = false;
};

struct GeneralSettingsContent {
    std::string openAtLoginTitle;
    bool openAtLogin = false;
    std::optional<std::string> loginError;  // shown, announced and the toggle's accessibility error
    std::string showInDockTitle;
    bool showInDock = false;

    bool showsUpdates = false;
    std::string updatesHeader;
    std::string automaticChecksTitle;
    bool automaticChecks = false;
    std::string automaticInstallsTitle;
    bool automaticInstalls = false;
    bool automaticInstallsEnabled = false;
    std::string checkTitle;
    bool checkEnabled = false;

    bool showsTool = false;
    std::string toolHeader;
    std::string toolLabel;
    std::string toolButton;
    std::optional<std::string> toolExplanation;  // above the command, while there is one
    std::optional<std::string> toolCommand;
    std::string copyCommandTitle;
    friend bool operator==(const GeneralSettingsContent&, const GeneralSettingsContent&) = default;
};
GeneralSettingsContent generalSettings(const GeneralSettingsInputs& inputs);

// Where the app looks for its copy of the tool: under the prefix of the running program, then
// under the prefix it was built to be installed in.
std::vector<std::string> toolPathCandidates();

// ---- the About pane ----

struct Acknowledgement {
    std::string name;  // shown as it is
    std::string sentence;
    std::optional<std::string> sourceURL;
    std::string sourceTitle;
    std::string sourceAccessibilityLabel;
    std::optional<std::string> licenseURL;
    std::string licenseTitle;
    std::string licenseAccessibilityLabel;
    friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

struct AboutContent {
    std::string productName;
    std::string version;
    std::string acknowledgementsHeader;
    // The WireGuard implementation in the tunnel engine.
    Acknowledgement engine;
    // The open-source libraries the app, the provider and the network service are built on.
    std::vector<Acknowledgement> libraries;
    std::string trademarkHeader;
    std::string trademark;
};
AboutContent aboutContent(const std::string& version);

}  // namespace tulvo::menubar::core
