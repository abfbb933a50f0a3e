#pragma once
// The app's menu commands: which of them the menus show and which can be chosen, with their
// titles and keyboard shortcuts. The app menu carries "Check for Updates…" while the updates are
// the user's own, the settings and quitting; the File menu creates a new tunnel or imports one
// from the clipboard, except on a managed computer.
//
// QtCore only (the texts are localised); the dashboard's menu bar draws it.

#include <string>
#include <string_view>

namespace tulvo::app::core {

struct MenuCommand {
    std::string title;
    std::string_view shortcut;  // portable key sequence text ("Ctrl+N"); empty for none
    bool shown = true;
    bool enabled = true;
    friend bool operator==(const MenuCommand&, const MenuCommand&) = default;
};

struct AppCommandsContent {
    std::string appMenuTitle;  // the product's name, with its first letter as the menu's mnemonic
    MenuCommand checkForUpdates;
    MenuCommand settings;
    MenuCommand quit;
    std::string fileMenuTitle;
    MenuCommand newTunnel;
    MenuCommand pasteTunnel;
    friend bool operator==(const AppCommandsContent&, const AppCommandsContent&) = default;
};

// `userUpdates`: the updates are the user's (allowed on a computer nobody manages); `canCheck`:
// the updater can start a check now.
AppCommandsContent appCommands(bool userUpdates, bool canCheck, bool isManaged);

}  // namespace tulvo::app::core

namespace tulvo::app::core {

// How an administrator allows the network extension: the window that the extension notice's
// button opens, with the command to run.
struct ApprovalInstructionsContent {
    std::string title;
    std::string text;
    std::string command;
    std::string closeTitle;
    friend bool operator==(const ApprovalInstructionsContent&, const ApprovalInstructionsContent&) = default;
};
ApprovalInstructionsContent approvalInstructions();

}  // namespace tulvo::app::core
