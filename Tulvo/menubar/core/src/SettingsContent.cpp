#include "Tulvo/menubar/core/SettingsContent.hpp"

#include <QDir>
#include <QFileInfo>

#include "Tulvo/backend/Utf8.hpp"
#include "Tulvo/menubar/core/ToolLink.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

#ifndef TULVO_INSTALL_PREFIX
#define TULVO_INSTALL_PREFIX "/usr/local"
#endif

namespace tulvo::menubar::core {

namespace {

QString product() {
    return QString::fromUtf8(TulvoProduct::name);
}

QString command() {
    return QString::fromUtf8(TulvoProduct::commandName);
}

}  // namespace

std::vector<SettingsTab> settingsTabs() {
    return {
        //: Tab of the settings window with the general options.
        {backend::utf8(QCoreApplication::translate("Tulvo", "General")), "gearshape"},
        //: Tab of the settings window with the version, acknowledgements and trademark notice.
        {backend::utf8(QCoreApplication::translate("Tulvo", "About")), "info.circle"},
    };
}

std::string settingsWindowTitle() {
    //: Title of the settings window. The placeholder is the app’s name.
    return backend::utf8(QCoreApplication::translate("Tulvo", "%1 Settings").arg(product()));
}

GeneralSettingsContent generalSettings(const GeneralSettingsInputs& inputs) {
    GeneralSettingsContent c;
    //: Settings toggle: start the app when the user logs in.
    c.openAtLoginTitle = backend::utf8(QCoreApplication::translate("Tulvo", "Open at login"));
    c.openAtLogin = inputs.launchAtLogin;
    c.loginError = inputs.launchAtLoginError;
    //: Settings toggle: give the app a taskbar entry besides its tray icon.
    c.showInDockTitle = onThisPlatform(backend::utf8(QCoreApplication::translate("Tulvo", "Show in Dock")));
    c.showInDock = inputs.showInDock;

    c.showsUpdates = inputs.userUpdates;
    //: Header of the settings section with the update options.
    c.updatesHeader = backend::utf8(QCoreApplication::translate("Tulvo", "Updates"));
    //: Settings toggle.
    c.automaticChecksTitle =
        backend::utf8(QCoreApplication::translate("Tulvo", "Automatically check for updates"));
    c.automaticChecks = inputs.automaticallyChecks;
    //: Settings toggle; only available while automatic checks are on.
    c.automaticInstallsTitle =
        backend::utf8(QCoreApplication::translate("Tulvo", "Automatically download and install updates"));
    c.automaticInstalls = inputs.automaticallyInstalls;
    c.automaticInstallsEnabled = inputs.automaticallyChecks;
    //: Settings button that checks for a new version now.
    c.checkTitle = backend::utf8(QCoreApplication::translate("Tulvo", "Check for Updates…"));
    c.checkEnabled = inputs.canCheck;

    c.showsTool = inputs.toolPath.has_value();
    //: Header of the settings section that links the command-line client.
    c.toolHeader = backend::utf8(QCoreApplication::translate("Tulvo", "Command Line Tool"));
    if (inputs.toolInstalled) {
        //: Settings row once the command-line client is linked. The placeholder is its command name.
        c.toolLabel = backend::utf8(
            QCoreApplication::translate("Tulvo", "%1 is installed in /usr/local/bin").arg(command()));
        //: Button that links the command-line client again.
        c.toolButton = backend::utf8(QCoreApplication::translate("Tulvo", "Reinstall"));
    } else {
        //: Settings row while the command-line client is not linked. The placeholder is its command name.
        c.toolLabel = onThisPlatform(
            backend::utf8(QCoreApplication::translate("Tulvo", "Use %1 in Terminal").arg(command())));
        //: Button that links the command-line client into /usr/local/bin.
        c.toolButton = backend::utf8(QCoreApplication::translate("Tulvo", "Install"));
    }
    if (inputs.toolCommand) {
        const QString explanation =
            inputs.toolPlaceOccupied
                //: Above the command that links the command-line client, when a file that is not a
                //: link is where the link goes. The placeholders are its command name and the app’s name.
                ? QCoreApplication::translate("Tulvo",
                                              "/usr/local/bin/%1 is not a link, so %2 left it alone. Move it "
                                              "away, then run this in Terminal:")
                      .arg(command(), product())
                //: Above the command that links the command-line client with administrator rights. The
                //: placeholder is the app’s name.
                : QCoreApplication::translate(
                      "Tulvo", "%1 could not write to /usr/local/bin. Run this in Terminal instead:")
                      .arg(product());
        c.toolExplanation = onThisPlatform(backend::utf8(explanation));
        c.toolCommand = inputs.toolCommand;
    }
    //: Button that puts the command on the clipboard.
    c.copyCommandTitle = backend::utf8(QCoreApplication::translate("Tulvo", "Copy Command"));
    return c;
}

std::vector<std::string> toolPathCandidates() {
    std::vector<std::string> candidates;
    // The running program is <prefix>/bin/Tulvo.
    const QString running = QCoreApplication::applicationDirPath();
    if (!running.isEmpty()) {
        const QString prefix =
            QDir::cleanPath(QFileInfo(running).canonicalFilePath() + QStringLiteral("/.."));
        candidates.push_back(toolPathInPrefix(prefix.toStdString()));
    }
    const std::string installed = toolPathInPrefix(TULVO_INSTALL_PREFIX);
    if (candidates.empty() || candidates.front() != installed) candidates.push_back(installed);
    return candidates;
}

AboutContent aboutContent(const std::string& version) {
    AboutContent about;
    about.productName = TulvoProduct::name;
    about.version = version;
    //: Header of the About pane’s acknowledgements.
    about.acknowledgementsHeader = backend::utf8(QCoreApplication::translate("Tulvo", "Acknowledgements"));

    //: Heading of the About pane’s entry on the tunnel engine’s WireGuard implementation.
    about.engine.name = backend::utf8(QCoreApplication::translate("Tulvo", "WireGuard implementation"));
    //: The About pane’s entry on the tunnel engine’s WireGuard implementation. The placeholder is the
    //: app’s name.
    const QString engineSentence =
        QCoreApplication::translate("Tulvo",
                                    "The WireGuard implementation in the tunnel engine is %1’s own, written "
                                    "for this app. Its cryptography "
                                    "comes from libsodium and libb2.");
    about.engine.sentence = backend::utf8(engineSentence.arg(product()));

    //: Link to a component’s source code in the About pane.
    const QString sourceTitle = QCoreApplication::translate("Tulvo", "Source code");
    //: Link to a component’s licence text in the About pane.
    const QString licenseTitle = QCoreApplication::translate("Tulvo", "License");
    const auto library = [&](const char* name, QString sentence, const char* source, const char* license) {
        Acknowledgement a;
        a.name = name;
        a.sentence = backend::utf8(sentence);
        a.sourceURL = source;
        a.sourceTitle = backend::utf8(sourceTitle);
        //: Spoken label of the link to a component’s source code. The placeholder is the component’s name.
        a.sourceAccessibilityLabel =
            backend::utf8(QCoreApplication::translate("Tulvo", "Source code for %1").arg(backend::qs(name)));
        a.licenseURL = license;
        a.licenseTitle = backend::utf8(licenseTitle);
        //: Spoken label of the link to a component’s licence. The placeholder is the component’s name.
        a.licenseAccessibilityLabel =
            backend::utf8(QCoreApplication::translate("Tulvo", "%1 license").arg(backend::qs(name)));
        about.libraries.push_back(std::move(a));
    };
    const char* lgpl21 = "https://www.gnu.org/licenses/old-licenses/lgpl-2.1.html";
    const char* mit = "https://opensource.org/licenses/MIT";
    library(
        "Qt",
        //: About pane: what the Qt library does for the app, who makes it and its licence.
        QCoreApplication::translate("Tulvo",
                                    "The app’s windows, tray icon and settings are built with Qt, by The Qt "
                                    "Company, used under the GNU Lesser General Public License version 3."),
        "https://code.qt.io/cgit/qt/qtbase.git/", "https://www.gnu.org/licenses/lgpl-3.0.html");
    library("QCoro",
            //: About pane: the QCoro library, its makers and its licence.
            QCoreApplication::translate(
                "Tulvo",
                "The app’s background work runs on QCoro, by the QCoro authors, used under "
                "the MIT License."),
            "https://github.com/qcoro/qcoro", mit);
    library(
        "libsodium",
        //: About pane: the libsodium library, its makers and its licence.
        QCoreApplication::translate("Tulvo",
                                    "Keys, encryption and the signatures of updates use libsodium, by the "
                                    "libsodium authors, used under the ISC License."),
        "https://github.com/jedisct1/libsodium", "https://github.com/jedisct1/libsodium/blob/master/LICENSE");
    library("libb2",
            //: About pane: the libb2 library, its makers and its licence.
            QCoreApplication::translate(
                "Tulvo",
                "The WireGuard implementation’s hashes come from libb2, by the BLAKE2 team, "
                "dedicated to the public domain under CC0 1.0."),
            "https://github.com/BLAKE2/libb2", "https://creativecommons.org/publicdomain/zero/1.0/");
    library("Asio",
            //: About pane: the Asio library, its makers and its licence.
            QCoreApplication::translate("Tulvo",
                                        "The tunnel engine and the network service run on Asio, by the Asio "
                                        "authors, used under the Boost Software License 1.0."),
            "https://github.com/chriskohlhoff/asio", "https://www.boost.org/LICENSE_1_0.txt");
    library(
        "ICU",
        //: About pane: the ICU library, its makers and its licence.
        QCoreApplication::translate("Tulvo",
                                    "Tunnel names are compared and sorted with ICU, by Unicode, Inc., used "
                                    "under the Unicode License."),
        "https://github.com/unicode-org/icu", "https://github.com/unicode-org/icu/blob/main/LICENSE");
    library("c-ares",
            //: About pane: the c-ares library, its makers and its licence.
            QCoreApplication::translate(
                "Tulvo",
                "Endpoint names are resolved with c-ares, by the c-ares authors, used under "
                "the MIT License."),
            "https://github.com/c-ares/c-ares", "https://c-ares.org/license.html");
    library("libmnl",
            //: About pane: the libmnl library, its makers and its licence.
            QCoreApplication::translate(
                "Tulvo",
                "The network service sets up tunnel devices and routes with libmnl, by the "
                "netfilter project, used under the GNU Lesser General Public License "
                "version 2.1."),
            "https://git.netfilter.org/libmnl/", lgpl21);
    library(
        "libsystemd",
        //: About pane: the libsystemd library, its makers and its licence.
        QCoreApplication::translate("Tulvo",
                                    "Logging and sleep notices use libsystemd, by the systemd project, used "
                                    "under the GNU Lesser General Public License version 2.1."),
        "https://github.com/systemd/systemd", lgpl21);
    library(
        "libsecret",
        //: About pane: the libsecret library, its makers and its licence.
        QCoreApplication::translate("Tulvo",
                                    "Configurations are kept in your keyring with libsecret, by the GNOME "
                                    "Project, used under the GNU Lesser General Public License version 2.1."),
        "https://gitlab.gnome.org/GNOME/libsecret", lgpl21);
    library("JSON for Modern C++",
            //: About pane: the JSON library, its makers and its licence.
            QCoreApplication::translate("Tulvo",
                                        "Messages between the app’s parts are read and written with JSON for "
                                        "Modern C++, by its authors, used under the MIT License."),
            "https://github.com/nlohmann/json", "https://github.com/nlohmann/json/blob/develop/LICENSE.MIT");

    //: Header of the About pane’s trademark notice.
    about.trademarkHeader = backend::utf8(QCoreApplication::translate("Tulvo", "Trademark"));
    //: The About pane’s trademark notice. The placeholder is the app’s name.
    const QString trademark =
        QCoreApplication::translate("Tulvo",
                                    "“WireGuard” is a registered trademark of Jason A. Donenfeld. %1 is not "
                                    "affiliated with or endorsed by the "
                                    "WireGuard project.");
    about.trademark = backend::utf8(trademark.arg(product()));
    return about;
}

}  // namespace tulvo::menubar::core
