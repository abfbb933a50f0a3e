#include "Tulvo/app/core/CommandsContent.hpp"

#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::app::core {

AppCommandsContent appCommands(bool userUpdates, bool canCheck, bool isManaged) {
    AppCommandsContent c;
    // Alt and the name's first letter opens it.
    c.appMenuTitle = "&" + std::string(TulvoProduct::name);
    c.checkForUpdates = {backend::utf8(QCoreApplication::translate("Tulvo", "Check for Updates…")), "",
                         userUpdates, canCheck};
    //: The app menu's item that opens the settings window.
    c.settings = {backend::utf8(QCoreApplication::translate("Tulvo", "Settings…")), "Ctrl+,", true, true};
    //: The app menu's last item; %1 is the product's name.
    c.quit = {
        backend::utf8(QCoreApplication::translate("Tulvo", "Quit %1").arg(backend::qs(TulvoProduct::name))),
        "Ctrl+Q", true, true};
    //: The menu bar's File menu.
    c.fileMenuTitle = backend::utf8(QCoreApplication::translate("Tulvo", "&File"));
    c.newTunnel = {backend::utf8(QCoreApplication::translate("Tulvo", "New Empty Tunnel")), "Ctrl+N",
                   !isManaged, true};
    c.pasteTunnel = {backend::utf8(QCoreApplication::translate("Tulvo", "Paste Tunnel from Clipboard")),
                     "Ctrl+Shift+V", !isManaged, true};
    return c;
}

}  // namespace tulvo::app::core

namespace tulvo::app::core {

ApprovalInstructionsContent approvalInstructions() {
    ApprovalInstructionsContent c;
    //: Title of the window that says how to allow the network extension.
    c.title = backend::utf8(QCoreApplication::translate("Tulvo", "Allow the Network Extension"));
    //: Above the command that allows the network extension; %1 is the product's name.
    c.text = backend::utf8(
        QCoreApplication::translate(
            "Tulvo",
            "%1 connects tunnels through its network extension, which an administrator allows once "
            "with this command in a terminal:")
            .arg(backend::qs(TulvoProduct::name)));
    // The service's own command-line word; not translated.
    c.command = "sudo tulvo-netd approve";
    //: The button that closes the window that says how to allow the network extension.
    c.closeTitle = backend::utf8(QCoreApplication::translate("Tulvo", "OK"));
    return c;
}

}  // namespace tulvo::app::core
