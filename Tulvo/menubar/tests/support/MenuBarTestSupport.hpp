#pragma once
// What the tray panel's and the settings window's widget tests share beyond the shared set-up of
// the widget tests (WidgetTestApp.hpp): an app model over the app's real backend with the VPN service,
// the keyring, the clock, the policy, the clipboard and the updater in memory.

#include <gtest/gtest.h>

#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AppTestSupport.hpp"
#include "FakeVPNService.hpp"
#include "StoreTestSupport.hpp"
#include "Tulvo/AppModel.hpp"
#include "Tulvo/NetworkExtensionBackend.hpp"
#include "UpdateTestSupport.hpp"
#include "WidgetTestApp.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::testing {

// An app model whose store runs on virtual time over the real backend and a VPN service in
// memory. Made on first use, so a test may set the policy first.
class AppFixture : public ::testing::Test {
  protected:
    AppFixture();
    ~AppFixture() override;
    void TearDown() override;

    AppModel& model();
    TunnelStore& store() { return model().store(); }

    template <class T>
    T run(QCoro::Task<T> task) {
        return drive(std::move(task), *clock);
    }

    // Runs the event loop and virtual time until `condition` holds, under a generous deadline.
    bool eventually(const std::function<bool()>& condition);

    // Saves a tunnel through the store (on virtual time); its id.
    UUID addTunnel(const std::string& name, const std::string& text = validText(),
                   std::optional<std::string> group = std::nullopt);
    // A tunnel an administrator's profile installed, reloaded into the store; its id.
    UUID addProfile(const std::string& name, const std::string& text = validText(2),
                    ne::VPNStatus status = ne::VPNStatus::disconnected);
    // The system reports a tunnel's status; while connected, the provider answers status requests
    // with `health` (none: it never answers).
    void report(const UUID& id, ne::VPNStatus status);
    void answerStatus(std::optional<TunnelHealth> health);
    // Puts a rate sample into the tunnel's live data.
    void addSample(const UUID& id, double rx, double tx);
    std::string configurationIdentifier(const UUID& id);

    // Lets the updater be the user's (or the administrator's) with a check possible.
    void allowUpdates(bool managed = false);

    QTemporaryDir folder;
    std::shared_ptr<FakeVPNService> service = std::make_shared<FakeVPNService>();
    std::shared_ptr<testsupport::MemoryItemStore> items = std::make_shared<testsupport::MemoryItemStore>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<MemoryPolicySource> policy = std::make_shared<MemoryPolicySource>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<RecordingHost> host = std::make_shared<RecordingHost>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    // The updater's own settings (its automatic checks and downloads).
    std::shared_ptr<updater::testing::MemorySettings> updaterSettings =
        std::make_shared<updater::testing::MemorySettings>();
    std::vector<std::string> opened;  // "dashboard", "settings" as the window actions ran
    // An activation of the extension waits for an administrator.
    bool extensionNeedsApproval = false;

  private:
    std::shared_ptr<AppModel> model_;
    std::map<UUID, std::string> profiles_;
    std::optional<TunnelHealth> answeredHealth_;
    std::vector<ne::VPNService::FailureHandler> unanswered_;
    bool answers_ = false;
    Date startedAt_;
};

}  // namespace tulvo::testing
