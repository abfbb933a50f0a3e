/*
 * Keeps the two user settings for showing in the dock and launching at login. The dock choice is
 * stored in QSettings and applied to the application host at once. The login choice has no stored
 * copy: the autostart file is the truth, written or removed through the login item service and
 * read back after every change. The cached values serve the UI, and their signals fire only when a
 * value differs.
 */
#include "Tulvo/appcore/AppSettings.hpp"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>

#include "AutostartEntry.hpp"
#include "Files.hpp"
#include "Text.hpp"
#include "TulvoKit/PlatformTexts.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::appcore {

// ---- the autostart entry ----

AutostartLoginItem::AutostartLoginItem() : AutostartLoginItem(defaultPath(), defaultEntry()) {}

AutostartLoginItem::AutostartLoginItem(std::string path, std::string entry)
    : path_(std::move(path)), entry_(std::move(entry)) {}

// An XDG_CONFIG_HOME of /home/u/cfg gives /home/u/cfg/autostart/ plus the bundle id and .desktop.
// A relative value such as cfg is ignored in favour of .config under HOME, and /tmp is the last
// resort when HOME is unset or empty.
std::string AutostartLoginItem::defaultPath() {
    std::string base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/') {
        base = config;
    } else if (const char* home = std::getenv("HOME"); home && home[0]) {
        base = std::string(home) + "/.config";
    } else {
        base = "/tmp";
    }
    return base + "/autostart/" + TulvoIdentifiers::appBundleID + ".desktop";
}

const std::string& AutostartLoginItem::defaultEntry() {
    static const std::string entry = generated::autostartEntry;
    return entry;
}

bool AutostartLoginItem::isEnabled() const {
    const ReadOutcome outcome = readRegularFile(path_, 1024 * 1024);
    // A missing or unreadable file means the app does not start at login.
    if (outcome.kind != ReadOutcome::Kind::read) return false;
    // Hidden=true in the main group switches an entry off.
    bool inMainGroup = false;
    std::size_t start = 0;
    // The <= lets the loop end cleanly whether or not the last line has a newline; a final newline
    // just yields one more empty line.
    while (start <= outcome.bytes.size()) {
        std::size_t end = outcome.bytes.find('\n', start);
        if (end == std::string::npos) end = outcome.bytes.size();
        std::string line = trimmingSpacesAndTabs(std::string_view(outcome.bytes).substr(start, end - start));
        // Trimming removes only spaces and tabs, so a Windows line ending would otherwise turn
        // true into a different value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Another group header switches this off again, so a Hidden key in a later group does
            // not count.
            inMainGroup = line == "[Desktop Entry]";
        } else if (inMainGroup) {
            // Spaces around the equals sign are allowed, so "Hidden = true" disables the entry,
            // while "Hidden=True" does not because the comparison is exact.
            const std::size_t equals = line.find('=');
            if (equals != std::string::npos &&
                trimmingSpacesAndTabs(std::string_view(line).substr(0, equals)) == "Hidden" &&
                trimmingSpacesAndTabs(std::string_view(line).substr(equals + 1)) == "true")
                return false;
        }
        start = end + 1;
    }
    return true;
}

void AutostartLoginItem::registerItem() {
    const std::size_t slash = path_.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        const std::string folder = path_.substr(0, slash);
        // Creates the folders from the top down: for /home/u/.config/autostart it tries /home,
        // /home/u, /home/u/.config and then the whole path. The search starts at 1 to skip the
        // root slash, and a folder that exists already is fine.
        for (std::size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
            const std::string part = folder.substr(0, at);
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) throw posixError(errno);
            if (at == std::string::npos) break;
        }
    }
    writeAtomically(path_, entry_, 0644);
}

void AutostartLoginItem::unregisterItem() {
    // A file that is already gone counts as success, so unregistering twice does no harm.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw posixError(errno);
}

// ---- settings ----

namespace {

constexpr const char* showInDockKey = "showInDock";

}  // namespace

AppSettings::AppSettings(std::shared_ptr<QSettings> defaults, Environment environment)
    : defaults_(std::move(defaults)), environment_(std::move(environment)) {
    if (!environment_.loginItem)
        environment_.loginItem = [] { return std::make_unique<AutostartLoginItem>(); };
    if (!environment_.host) environment_.host = [] { return sharedApplicationHost(); };
    showInDock_ = defaults_->value(showInDockKey, false).toBool();
    launchAtLogin_ = loginItem()->isEnabled();
}

std::unique_ptr<LoginItemService> AppSettings::loginItem() const {
    return environment_.loginItem();
}

ApplicationHost::ActivationPolicy AppSettings::activationPolicy(bool showInDock) noexcept {
    return showInDock ? ApplicationHost::ActivationPolicy::regular
                      : ApplicationHost::ActivationPolicy::accessory;
}

// The value is saved and the host's policy set even when nothing changed, which brings both back
// in line; only the signal depends on a change.
void AppSettings::setShowInDock(bool value) {
    const bool changed = value != showInDock_;
    showInDock_ = value;
    defaults_->setValue(showInDockKey, value);
    if (auto host = environment_.host()) host->setActivationPolicy(activationPolicy(value));
    if (changed) Q_EMIT showInDockChanged();
}

void AppSettings::setLaunchAtLogin(bool enabled) {
    bool failed = false;
    try {
        auto service = loginItem();
        if (enabled) {
            service->registerItem();
        } else {
            service->unregisterItem();
        }
    } catch (...) {
        failed = true;
    }
    if (failed) {
        setLaunchAtLoginError(onThisPlatform(backend::utf8(QCoreApplication::translate(
            "Tulvo",
            "Couldn’t change the login item. Check System Settings › General › Login Items & Extensions."))));
    } else {
        // A success clears the message left by an earlier failure.
        setLaunchAtLoginError(std::nullopt);
    }
    // Reads the real state back after success and failure alike, so a failed change shows the
    // setting as it is and not as requested.
    refreshLaunchAtLogin();
}

void AppSettings::refreshLaunchAtLogin() {
    setLaunchAtLoginValue(loginItem()->isEnabled());
}

void AppSettings::setLaunchAtLoginValue(bool value) {
    if (value == launchAtLogin_) return;
    launchAtLogin_ = value;
    Q_EMIT launchAtLoginChanged();
}

void AppSettings::setLaunchAtLoginError(std::optional<std::string> message) {
    if (message == launchAtLoginError_) return;
    launchAtLoginError_ = std::move(message);
    Q_EMIT launchAtLoginErrorChanged();
}

}  // namespace tulvo::appcore
