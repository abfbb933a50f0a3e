#pragma once
// Commands every window of the app has, as desktop apps here give them themselves: Ctrl+W (the
// desktop's close key sequence) closes the window that has the keyboard, as its close button
// does (a dialog is cancelled, an editor asks its session to cancel).

namespace tulvo::components {

// Installs the commands for the whole application, once; later calls do nothing.
void installWindowCommands();

}  // namespace tulvo::components
