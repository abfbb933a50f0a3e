#pragma once
// The services of an app model for the window tests: the app's real backend over a VPN service
// in memory, the keyring, the policy, the clipboard and the updater's settings in memory, and an
// activator that asks a manager of the test's, all on one virtual clock and in one temporary
// folder. While it lives, the process's keyring, clipboard and application host are its own.
// Tests play the system's part through `service`.

#include <QSettings>
#include <QTemporaryDir>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tulvo/appcore/AppModel.hpp"
#include "Tulvo/appcore/testing/AppTestSupport.hpp"
#include "Tulvo/appcore/testing/StoreTestSupport.hpp"
#include "Tulvo/appcore/testing/VirtualClock.hpp"
#include "Tulvo/appcore/updater/testing/UpdateTestSupport.hpp"
#include "Tulvo/backend/SystemExtensions.hpp"
#include "Tulvo/backend/testing/FakeVPNService.hpp"
#include "tests/support/keychain.hpp"

namespace tulvo::appcore::testing {

class InMemoryApp {
  public:
    explicit InMemoryApp(std::shared_ptr<ApplicationHost> host);
    ~InMemoryApp();
    InMemoryApp(const InMemoryApp&) = delete;
    InMemoryApp& operator=(const InMemoryApp&) = delete;

    // What AppModel::create needs for a model over these services. The model made from it must
    // be gone before this object goes.
    AppModel::Environment appEnvironment();

    // The versions of the extension the app carries.
    static constexpr const char* embeddedShortVersion = "1.0.0";
    static constexpr const char* embeddedVersion = "1";

    // A configuration profile that installs a tunnel of this name and configuration.
    static backend::Configuration profile(const std::string& name, const std::string& text);
    // A tunnel as if the app had saved it in an earlier run: its configuration in `service`, its
    // text in the keyring and its group in the settings. The store lists it from its next load.
    UUID addStoredTunnel(const std::string& name, const std::string& text,
                         const std::optional<std::string>& group = std::nullopt);

    QTemporaryDir folder;
    std::shared_ptr<backend::testing::FakeVPNService> service =
        std::make_shared<backend::testing::FakeVPNService>();
    std::shared_ptr<testsupport::MemoryItemStore> items = std::make_shared<testsupport::MemoryItemStore>();
    std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
    std::shared_ptr<MemoryPolicySource> policy = std::make_shared<MemoryPolicySource>();
    std::shared_ptr<RecordingAnnouncer> announcer = std::make_shared<RecordingAnnouncer>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<ApplicationHost> applicationHost;
    // The app's settings (defaults.conf in `folder`).
    std::shared_ptr<QSettings> defaults;
    // The updater's own settings (its feed, its key, its automatic checks and downloads).
    std::shared_ptr<updater::testing::MemorySettings> updaterSettings =
        std::make_shared<updater::testing::MemorySettings>();
    // What the activator asks about the extension; set before the first model is made.
    std::shared_ptr<backend::ExtensionManager> extensionManager;
    // What the activator's "show where to allow the extension" does; nothing by default.
    std::function<void()> openExtensionSettings;
    // Whether the backend asks the activator for the extension when a tunnel first needs it, as
    // the app's own does.
    bool backendActivatesExtension = true;
};

}  // namespace tulvo::appcore::testing
