#pragma once
// The app core's services as the widget app gives them: the clipboard, the application host
// (taskbar presence, coming to the front, window visibility, activation) and the windows that
// show an update. installWidgetServices() installs all three as the process's shared ones; the
// app calls it once its QApplication exists, before the app model starts.

#include <QObject>
#include <memory>

#include "Tulvo/appcore/ApplicationHost.hpp"
#include "Tulvo/appcore/updater/Updater.hpp"

namespace tulvo::appviews {

// The desktop's clipboard, its plain text only.
class QtClipboard final : public appcore::Clipboard {
  public:
    std::optional<std::string> text() const override;
    void setText(const std::string& text) override;
};

// The QApplication as the core sees it. The activation policy is kept here: the app's windows
// read it (and follow activationPolicyChanged) to decide whether they take a taskbar entry.
class WidgetApplicationHost final : public appcore::ApplicationHost {
    Q_OBJECT

  public:
    WidgetApplicationHost();

    void setActivationPolicy(ActivationPolicy policy) override;
    ActivationPolicy activationPolicy() const noexcept { return policy_; }
    void activate() override;
    bool hasVisibleTitledWindow() const override;

  Q_SIGNALS:
    void activationPolicyChanged();

  private:
    ActivationPolicy policy_ = ActivationPolicy::accessory;
};

// The updater's windows: message boxes that offer an update, say that none was found or that
// something failed.
class DialogUpdateUserDriver final : public appcore::updater::UserDriver {
  public:
    void showUpdateFound(const appcore::updater::UpdateItem& item,
                         const appcore::updater::UserUpdateState& state,
                         std::function<void(appcore::updater::UpdateChoice)> reply) override;
    void showUpdateNotFound() override;
    void showUpdaterError(const std::string& message) override;
    void showInstalling() override;
    void dismiss() override;
};

void installWidgetServices();

}  // namespace tulvo::appviews
