/*
 * Wires up a whole application whose outside world is held in memory or in one temporary folder.
 * The constructor installs the keychain store, the host and the clipboard for the whole process,
 * and appEnvironment then hands out factories that build the parts over the same shared clock,
 * settings and services. Tunnels are put in place through addStoredTunnel, or made with profile
 * for a caller to add. The factories refer back to this object, so it has to outlive whatever is
 * built from them, and two such objects should not be alive at once.
 */
#include "Tulvo/appcore/testing/InMemoryApp.hpp"

#include "Tulvo/backend/NetworkExtensionBackend.hpp"
#include "Tulvo/backend/SystemExtensionActivator.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"

namespace tulvo::appcore::testing {

using namespace std::chrono_literals;

// The settings file lies in the temporary folder, so folder has to be declared before defaults in
// the class: members are constructed in that order and not in the order written here.
InMemoryApp::InMemoryApp(std::shared_ptr<ApplicationHost> host)
    : applicationHost(std::move(host)),
      defaults(std::make_shared<QSettings>(folder.filePath("defaults.conf"), QSettings::IniFormat)) {
    keychain::setItemStore(items);
    setSharedApplicationHost(applicationHost);
    setSharedClipboard(clipboard);
}

// Takes the process-wide objects out again, so that later tests don't reach those of this one. It
// clears them whoever set them last.
InMemoryApp::~InMemoryApp() {
    keychain::setItemStore(nullptr);
    setSharedApplicationHost(nullptr);
    setSharedClipboard(nullptr);
}

AppModel::Environment InMemoryApp::appEnvironment() {
    // Looks the host up at each call, so a host exchanged later is seen by the parts that ask
    // through this function.
    const auto host = [this] { return applicationHost; };
    AppModel::Environment environment;
    environment.makeUpdates = [this, host] {
        Updates::Environment e;
        e.clock = clock;
        e.defaults = defaults;
        e.host = host;
        e.installPrefix = [this] { return folder.path().toStdString(); };
        e.makeController = [this](updater::UpdaterDelegate& delegate, updater::UserDriverDelegate& ui) {
            return updater::testing::controllerInMemory(updaterSettings, delegate, ui);
        };
        return std::make_shared<Updates>(e);
    };
    environment.makeActivator = [this] {
        backend::SystemExtensionActivator::Environment e;
        e.manager = extensionManager;
        e.embeddedVersions = [] {
            return backend::SystemExtensionActivator::Versions{embeddedShortVersion, embeddedVersion};
        };
        // Waits on the test's clock and not in real time. The token is new and shared with nobody,
        // so this pause can't be cancelled from outside.
        e.sleep = [this](std::chrono::milliseconds duration) {
            return clock->sleep(duration, 0ms, CancelToken());
        };
        e.openSettings = [this] {
            // Tested at the time of the call: a test may set the function late or not at all, and
            // calling an empty one would throw.
            if (openExtensionSettings) openExtensionSettings();
        };
        return std::make_shared<backend::SystemExtensionActivator>(e);
    };
    environment.makeBackend =
        [this](AppModel::BackendHooks hooks) -> std::shared_ptr<backend::TunnelBackend> {
        backend::NetworkExtensionBackend::Environment e;
        e.service = service;
        e.defaults = defaults;
        // This lambda is a coroutine, so its capture stays in the function object and is not
        // copied into the coroutine. The stored function therefore has to last until the pause is
        // over.
        e.sleep = [this](std::chrono::milliseconds duration) -> QCoro::Task<void> {
            auto pause = clock->sleep(duration, 0ms, CancelToken());
            co_await pause;
        };
        // Drops the work and returns a cancel function that does nothing. What the backend
        // schedules this way does not run under test.
        e.schedule = [](std::chrono::milliseconds, std::function<void()>) {
            return std::function<void()>([] {});
        };
        auto backend = std::make_shared<backend::NetworkExtensionBackend>(e);
        // Without the flag the hook is discarded, and connecting does not set off an activation.
        if (backendActivatesExtension)
            backend->extensionWillBeNeeded = std::move(hooks.extensionWillBeNeeded);
        // The extension is ready whenever a tunnel connects.
        backend->ensureExtensionReadyHandler = [](bool) -> QCoro::Task<void> { co_return; };
        return backend;
    };
    // Hands out the one policy object of this application, so a test can change it after the store
    // is built.
    environment.makePolicySource = [this]() -> std::shared_ptr<ManagedPreferenceSource> { return policy; };
    environment.makeStore = [this](std::shared_ptr<backend::TunnelBackend> b,
                                   std::shared_ptr<ManagedPreferenceSource> p) {
        return std::make_shared<TunnelStore>(std::move(b), std::move(p),
                                             TunnelStore::Environment{clock, announcer});
    };
    environment.makeSettings = [this, host] {
        AppSettings::Environment e;
        // Inside the temporary folder, so switching the login item on or off leaves the real
        // autostart entry of the user alone. The path is captured by copy because the factory runs
        // after this function has returned.
        const std::string autostart = folder.filePath("autostart/org.tulvo.Tulvo.desktop").toStdString();
        e.loginItem = [autostart]() -> std::unique_ptr<LoginItemService> {
            return std::make_unique<AutostartLoginItem>(autostart, "[Desktop Entry]\nType=Application\n");
        };
        e.host = host;
        return std::make_shared<AppSettings>(defaults, e);
    };
    environment.makeImporter = [this](std::shared_ptr<TunnelStore> s) {
        // No local networks, so an import gives no warning about a clash with the network the
        // computer is on.
        return std::make_shared<ImportCoordinator>(
            std::move(s),
            ImportCoordinator::Environment{clipboard, [] { return std::vector<IPCIDR>{}; }, announcer});
    };
    // The callback is dropped and a bare object returned in place of a watcher. A change of policy
    // is not announced; it is noticed when the source is next read.
    environment.watchPolicy = [](const ManagedPreferenceSource&, std::function<void()>) {
        return std::make_unique<QObject>();
    };
    environment.host = host;
    environment.clock = clock;
    environment.controlSocketPath = [this] { return folder.filePath("control/control.sock").toStdString(); };
    return environment;
}

// Puts a tunnel where the backend looks for saved ones. One identifier ties the parts together: it
// stands in the profile's provider settings, names the keychain item that holds the text, and
// forms the key of the preferences.
UUID InMemoryApp::addStoredTunnel(const std::string& name, const std::string& text,
                                  const std::optional<std::string>& group) {
    const UUID id;
    backend::Configuration configuration;
    configuration.localizedDescription = name;
    configuration.isEnabled = true;
    configuration.protocolConfiguration =
        backend::TunnelProviderProtocol{TulvoIdentifiers::extensionBundleID,
                                        "WireGuard",
                                        {{TulvoIdentifiers::providerConfigTunnelIDKey, id.uuidString()}}};
    service->add(configuration);
    items->items[{TulvoIdentifiers::keychainService, id.uuidString()}] = {"Tulvo: " + name, text};
    // Without a group no preferences are written at all, which leaves the tunnel as one whose
    // preferences were never saved.
    if (group) {
        TunnelPreferences preferences;
        preferences.group = group;
        const std::string encoded = json::encode(preferences);
        // The JSON is stored as bytes, with its length given, under the key the backend itself
        // computes.
        defaults->setValue(backend::NetworkExtensionBackend::preferencesKey(id),
                           QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())));
    }
    return id;
}

// Unlike addStoredTunnel this carries the text in the provider settings themselves, with no
// identifier and no keychain item. It is only returned; the caller decides whether to add it to
// the service.
backend::Configuration InMemoryApp::profile(const std::string& name, const std::string& text) {
    backend::Configuration configuration;
    configuration.localizedDescription = name;
    configuration.isEnabled = true;
    configuration.protocolConfiguration = backend::TunnelProviderProtocol{
        TulvoIdentifiers::extensionBundleID, "vpn", {{TulvoIdentifiers::wgQuickConfigKey, text}}};
    return configuration;
}

}  // namespace tulvo::appcore::testing
