#pragma once
// What the tray panel's and the settings window's widget tests share beyond the shared set-up of
// the widget tests (tests/support/qt/widgets.hpp): an app model over the app's real backend with the VPN
// service, the keyring, the clock, the policy, the clipboard and the updater in memory, and the
// tray footer's buttons, its icon and its panel as a person finds them.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tulvo/appcore/testing/InMemoryApp.hpp"
#include "Tulvo/components/testing/WidgetTestApp.hpp"

namespace tulvo::menubar {
class MenuBarLabel;
class MenuBarPanel;
}  // namespace tulvo::menubar

namespace tulvo::menubar::testing {

// The buttons the tray panel's footer shows, top to bottom, and the one that speaks `title` (null
// while none shows).
std::vector<QAbstractButton*> footerButtons(const QWidget* footer);
QAbstractButton* footerButton(const QWidget* footer, const QString& title);

// The tray icon of a MenuBarExtra, the label that keeps its symbol, and the panel window that a
// living extra opens (a failure of the test, and null, unless there is exactly one).
QSystemTrayIcon* trayIconOf(const QObject& extra);
MenuBarLabel* trayLabelOf(const QObject& extra);
MenuBarPanel* trayPanel();

// An app model over the services of InMemoryApp.hpp, with a host that records and no extension
// installed. Made on first use, so a test may set the policy first.
class AppFixture : public ::testing::Test, public appcore::testing::InMemoryApp {
  protected:
    AppFixture();
    ~AppFixture() override;
    void TearDown() override;

    appcore::AppModel& model();
    appcore::TunnelStore& store() { return model().store(); }

    template <class T>
    T run(QCoro::Task<T> task) {
        return appcore::testing::drive(std::move(task), *clock);
    }

    // Saves a tunnel through the store (on virtual time); its id.
    UUID addTunnel(const std::string& name, const std::string& text = appcore::testing::validText(),
                   std::optional<std::string> group = std::nullopt);
    // A tunnel an administrator's profile installed, reloaded into the store; its id.
    UUID addProfile(const std::string& name, const std::string& text = appcore::testing::validText(2),
                    backend::VPNStatus status = backend::VPNStatus::disconnected);
    // The system reports a tunnel's status; while connected, the provider answers status requests
    // with `health` (none: it never answers).
    void report(const UUID& id, backend::VPNStatus status);
    void answerStatus(std::optional<TunnelHealth> health);
    // Puts a rate sample into the tunnel's live data.
    void addSample(const UUID& id, double rx, double tx);
    std::string configurationIdentifier(const UUID& id);

    // Lets the updater be the user's (or the administrator's) with a check possible.
    void allowUpdates(bool managed = false);

    std::shared_ptr<appcore::testing::RecordingHost> host;
    std::vector<std::string> opened;  // "dashboard", "settings" as the window actions ran
    // An activation of the extension waits for an administrator.
    bool extensionNeedsApproval = false;

  private:
    std::shared_ptr<appcore::AppModel> model_;
    std::map<UUID, std::string> profiles_;
    std::optional<TunnelHealth> answeredHealth_;
    std::vector<backend::VPNService::FailureHandler> unanswered_;
    bool answers_ = false;
    Date startedAt_;
};

}  // namespace tulvo::menubar::testing
