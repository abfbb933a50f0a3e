#pragma once
// The app's two general preferences that are not about tunnels: whether the app has a taskbar
// presence ("show in Dock", kept in the user defaults) and whether it opens at login (the login
// item, kept only by the desktop).
//
// On this system the login item is the XDG autostart entry
// $XDG_CONFIG_HOME/autostart/org.tulvo.Tulvo.desktop (~/.config when unset); it is enabled while
// that file exists and does not say Hidden=true.
//
// Main thread only. Observable: each property has a signal, sent only when its value changes.

#include <QObject>
#include <QSettings>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tulvo/appcore/ApplicationHost.hpp"

namespace tulvo::appcore {

// The desktop's login item for the app.
class LoginItemService {
  public:
    virtual ~LoginItemService() = default;
    virtual bool isEnabled() const = 0;
    // Throw on failure.
    virtual void registerItem() = 0;
    virtual void unregisterItem() = 0;
};

// The login item as an XDG autostart entry.
class AutostartLoginItem final : public LoginItemService {
  public:
    // The entry at the user's standard place, with the entry text the app was built with.
    AutostartLoginItem();
    AutostartLoginItem(std::string path, std::string entry);

    // $XDG_CONFIG_HOME (or ~/.config) + "/autostart/org.tulvo.Tulvo.desktop".
    static std::string defaultPath();
    // The desktop entry this build installs (Exec is the installed app).
    static const std::string& defaultEntry();

    bool isEnabled() const override;
    // Writes the entry (the folder made when missing), replacing a hidden one.
    void registerItem() override;
    // Removes the entry; no entry is not a failure.
    void unregisterItem() override;

    const std::string& path() const noexcept { return path_; }

  private:
    std::string path_;
    std::string entry_;
};

class AppSettings : public QObject {
    Q_OBJECT

  public:
    struct Environment {
        // A fresh login-item service for each reading and change; default: AutostartLoginItem.
        std::function<std::unique_ptr<LoginItemService>()> loginItem;
        // Default: sharedApplicationHost() at each use.
        std::function<std::shared_ptr<ApplicationHost>()> host;
    };

    // Reads "showInDock" (absent: false) and the login item's status; writes nothing.
    explicit AppSettings(std::shared_ptr<QSettings> defaults, Environment environment = {});

    QSettings& defaults() const noexcept { return *defaults_; }

    bool showInDock() const noexcept { return showInDock_; }
    // Stores the value under "showInDock" and, when the app has its host, switches the
    // activation policy, also when the value does not change.
    void setShowInDock(bool value);

    bool launchAtLogin() const noexcept { return launchAtLogin_; }
    // Registers (true) or unregisters the login item, then reads its status again. A failure
    // sets launchAtLoginError; a success clears it.
    void setLaunchAtLogin(bool enabled);
    // Reads the login item's status into launchAtLogin (the settings pane does so when it
    // refreshes).
    void refreshLaunchAtLogin();
    // The mirror itself; no side effects.
    void setLaunchAtLoginValue(bool value);

    const std::optional<std::string>& launchAtLoginError() const noexcept { return launchAtLoginError_; }
    void setLaunchAtLoginError(std::optional<std::string> message);

    // The activation policy for a "show in Dock" value.
    static ApplicationHost::ActivationPolicy activationPolicy(bool showInDock) noexcept;

  Q_SIGNALS:
    void showInDockChanged();
    void launchAtLoginChanged();
    void launchAtLoginErrorChanged();

  private:
    std::unique_ptr<LoginItemService> loginItem() const;

    std::shared_ptr<QSettings> defaults_;
    Environment environment_;
    bool showInDock_ = false;
    bool launchAtLogin_ = false;
    std::optional<std::string> launchAtLoginError_;
};

}  // namespace tulvo::appcore
