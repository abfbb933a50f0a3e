/*
 * Connects the app to the VPN service: loads, saves, removes, starts and stops tunnels, and
 * exchanges messages with a running provider. loadTunnels() fills managers_, where other methods
 * look tunnels up; status notifications are compared with lastStates_ so that changes alone reach
 * onStateChange. An app-made tunnel has its text in KeychainStore and its id in the configuration;
 * a profile-installed one carries its own text and cannot be saved or removed here. savesInFlight_
 * marks the backend's own writes. Coroutines must expect these members to have changed when they
 * resume.
 */
#include "Tulvo/backend/NetworkExtensionBackend.hpp"

#include <sodium.h>

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <algorithm>

#include "Tulvo/backend/KeychainStore.hpp"
#include "Tulvo/backend/StringCompare.hpp"
#include "Tulvo/backend/Utf8.hpp"
#include "TulvoKit/Json.hpp"
#include "TulvoKit/TulvoIdentifiers.hpp"
#include "TulvoKit/WireCodec.hpp"

namespace tulvo::backend {

std::shared_ptr<VPNService> makeDefaultVPNService();  // netd/NetdServices.cpp

namespace {

using namespace std::chrono_literals;

bool isRunning(VPNStatus status) {
    return status == VPNStatus::connected || status == VPNStatus::reasserting;
}
// Not the opposite of isRunning(): connecting and disconnecting are neither, and callers treat
// them as a third case.
bool isDown(VPNStatus status) {
    return status == VPNStatus::invalid || status == VPNStatus::disconnected;
}

constexpr auto providerMessageTimeout = 3000ms;

}  // namespace

QCoro::Task<void> timerSleep(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

// Runs action once on the event loop of the calling thread and returns a function that cancels it.
// The guard turns null when the timer is deleted, so cancelling late does nothing. Because
// deletion is deferred, the action may itself cancel without destroying the timer under the
// running slot.
std::function<void()> timerSchedule(std::chrono::milliseconds delay, std::function<void()> action) {
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire up to 5% early
    timer->setInterval(delay);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, action = std::move(action)] {
        action();
        timer->deleteLater();
    });
    timer->start();
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    };
}

NetworkExtensionBackend::NetworkExtensionBackend() : NetworkExtensionBackend(Environment{}) {}

NetworkExtensionBackend::NetworkExtensionBackend(Environment environment)
    : service_(std::move(environment.service)),
      defaults_(std::move(environment.defaults)),
      sleep_(std::move(environment.sleep)),
      schedule_(std::move(environment.schedule)) {
    // Members of the environment left empty get their defaults here, before the connections below
    // need service_.
    if (!service_) service_ = makeDefaultVPNService();
    if (!defaults_) defaults_ = standardUserDefaults();
    if (!sleep_) sleep_ = timerSleep;
    if (!schedule_) schedule_ = timerSchedule;
    // Each notification re-reads every tunnel; only changes are reported.
    observers_.push_back(
        connect(service_.get(), &VPNService::statusDidChange, this, [this] { refreshStates(); }));
    observers_.push_back(connect(service_.get(), &VPNService::configurationDidChange, this,
                                 [this] { configurationDidChange(); }));
}

NetworkExtensionBackend::~NetworkExtensionBackend() {
    // Cut here, while the members still exist; QObject's own destructor would do it only after
    // they are gone.
    for (const auto& observer : observers_) disconnect(observer);
}

// savesInFlight_ is a count and not a flag, because saves are coroutines and can overlap: with two
// under way, the first to finish leaves 1, and notifications stay suppressed until the second
// ends.
void NetworkExtensionBackend::configurationDidChange() {
    // The backend's own writes do not reach the store as outside changes.
    if (savesInFlight_ == 0 && onConfigurationsChanged) onConfigurationsChanged();
}

TunnelSummary::State NetworkExtensionBackend::state(VPNStatus status) noexcept {
    switch (status) {
        case VPNStatus::invalid:
            return State::invalid;
        case VPNStatus::disconnected:
            return State::disconnected;
        case VPNStatus::connecting:
            return State::connecting;
        case VPNStatus::connected:
            return State::connected;
        case VPNStatus::reasserting:
            return State::reasserting;
        case VPNStatus::disconnecting:
            return State::disconnecting;
    }
    return State::invalid;
}

QString NetworkExtensionBackend::preferencesKey(const UUID& id) {
    return QStringLiteral("tunnelPreferences.") + QString::fromStdString(id.uuidString());
}

TunnelPreferences NetworkExtensionBackend::preferences(const UUID& id) const {
    const QVariant value = defaults_->value(preferencesKey(id));
    // Stored preferences that are missing, of another type or not decodable read as the defaults,
    // so callers need no error path. The type must match the QByteArray that setPreferences()
    // writes.
    if (!value.isValid() || value.typeId() != QMetaType::QByteArray) return TunnelPreferences{};
    const QByteArray data = value.toByteArray();
    auto decoded = json::tryDecode<TunnelPreferences>(std::string_view(data.constData(), data.size()));
    if (!decoded) return TunnelPreferences{};
    return std::move(decoded).value();
}

void NetworkExtensionBackend::setPreferences(const TunnelPreferences& preferences, const UUID& id) {
    const std::string encoded = json::encode(preferences);
    defaults_->setValue(preferencesKey(id),
                        QByteArray(encoded.data(), static_cast<qsizetype>(encoded.size())));
}

void NetworkExtensionBackend::refreshStates() {
    // Changes are collected first and reported afterwards: a callback could alter managers_, which
    // would break the iteration over it. lastStates_ is up to date before the first callback, so a
    // refresh started from within one does not report the same change again.
    std::vector<std::pair<UUID, State>> changes;
    for (const auto& [id, manager] : managers_) {
        const State now = state(manager->connectionStatus());
        auto known = lastStates_.find(id);
        if (known != lastStates_.end() && known->second == now) continue;
        lastStates_[id] = now;
        changes.emplace_back(id, now);
    }
    for (const auto& [id, now] : changes) {
        if (onStateChange) onStateChange(id, now);
    }
}

std::vector<OnDemandRule> NetworkExtensionBackend::onDemandRules(const std::vector<std::string>& trustedSSIDs,
                                                                 bool onDemandEthernet) {
    using Rule = OnDemandRule;
    // The order matters, as the second rule covers Wi-Fi in general, trusted networks included.
    // With “Home” trusted and Ethernet off, the result is disconnect on Home, connect on Wi-Fi,
    // ignore Ethernet. With no trusted names the first rule is left out, since with an empty name
    // list it would cover Wi-Fi as broadly as the second.
    std::vector<Rule> rules;
    if (!trustedSSIDs.empty())
        rules.push_back({OnDemandRuleAction::disconnect, InterfaceTypeMatch::wifi, trustedSSIDs});
    rules.push_back({OnDemandRuleAction::connect, InterfaceTypeMatch::wifi, {}});
    rules.push_back({onDemandEthernet ? OnDemandRuleAction::connect : OnDemandRuleAction::ignore,
                     InterfaceTypeMatch::ethernet,
                     {}});
    return rules;
}

// Text under this key marks a configuration as profile-installed; save() does not write it. A
// string and raw bytes are both accepted, but bytes that are not UTF-8 count as no text, and
// loadTunnels() then looks for a tunnel id instead.
std::optional<std::string> NetworkExtensionBackend::managedWgQuick(const Configuration& configuration) {
    if (!configuration.protocolConfiguration) return std::nullopt;
    const auto& entries = configuration.protocolConfiguration->providerConfiguration;
    auto it = entries.find(TulvoIdentifiers::wgQuickConfigKey);
    if (it == entries.end()) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second)) return *text;
    if (const auto* data = std::get_if<Data>(&it->second)) {
        const QByteArray bytes(reinterpret_cast<const char*>(data->data()),
                               static_cast<qsizetype>(data->size()));
        if (!QUtf8StringView(bytes).isValidUtf8()) return std::nullopt;
        return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    }
    return std::nullopt;
}

// The id is derived, not stored: the leading bytes of SHA-256 over key, index and text. The same
// input gives the same id at the next load, so changing the order or the separators would give
// existing tunnels new ids.
UUID NetworkExtensionBackend::profileTunnelID(const std::string& key, const std::string& text, int index) {
    const std::string input = key + "\n" + std::to_string(index) + "\n" + text;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    UUID::Bytes bytes{};
    std::copy(digest, digest + bytes.size(), bytes.begin());
    return UUID(bytes);
}

QCoro::Task<std::vector<BackendTunnel>> NetworkExtensionBackend::loadTunnels() {
    const int begun = savesBegun_;
    std::optional<std::vector<Configuration>> list = co_await service_->loadAllConfigurations();
    const bool complete = list.has_value();  // a missing list reads as empty, but is not the whole list

    const std::string bundle(TulvoIdentifiers::extensionBundleID);
    std::vector<Configuration> kept;
    for (auto& configuration : list.value_or(std::vector<Configuration>{})) {
        if (configuration.protocolConfiguration &&
            configuration.protocolConfiguration->providerBundleIdentifier == bundle) {
            kept.push_back(std::move(configuration));
        }
    }

    // Counts how many profile tunnels share a name. A unique name identifies its tunnel without
    // the text, so the id survives a changed text; where two share one, the text goes into the id
    // to tell them apart.
    std::map<std::string, int> collisions;
    for (const auto& configuration : kept) {
        if (managedWgQuick(configuration))
            ++collisions[bundle + "\n" + configuration.localizedDescription.value_or("")];
    }

    // The texts of the app-made tunnels come from one search of the secret store, made when the
    // first of them is met.
    std::optional<KeychainStore::Texts> texts;
    // The new state is gathered in locals and moved into the members at the end, so an exception
    // from the secret store leaves the previous tunnels in place.
    std::map<UUID, ManagerPtr> newManagers;
    std::set<UUID> newProfileInstalled;
    std::map<UUID, State> newStates;
    std::map<std::string, int> occurrences;
    std::vector<BackendTunnel> result;
    for (const auto& configuration : kept) {
        std::string name;
        if (configuration.localizedDescription) {
            name = *configuration.localizedDescription;
        } else {
            //: Shortcuts app: the name of the tunnel type and of the tunnel parameter. Also the name of a
            //: tunnel that has none.
            name = utf8(QCoreApplication::translate("Tulvo", "Tunnel"));
        }
        const State tunnelState = state(service_->status(configuration.identifier));

        if (auto text = managedWgQuick(configuration)) {
            const std::string anchor = bundle + "\n" + name;
            const bool collides =
                collisions[bundle + "\n" + configuration.localizedDescription.value_or("")] >= 2;
            const std::string distinguishing = collides ? *text : std::string();
            // Two profiles with the same name and the same text get index 0 and 1 in list order,
            // and hence different ids.
            const int index = occurrences[anchor + "\n" + distinguishing]++;
            const UUID id = profileTunnelID(anchor, distinguishing, index);
            if (newManagers.count(id)) continue;
            newManagers[id] = std::make_shared<TunnelProviderManager>(*service_, configuration);
            newProfileInstalled.insert(id);
            newStates[id] = tunnelState;
            TunnelPreferences preferences;
            preferences.onDemand = configuration.isOnDemandEnabled;
            result.push_back(BackendTunnel{id, name, *text, preferences, tunnelState, true});
            continue;
        }

        const auto& entries = configuration.protocolConfiguration->providerConfiguration;
        auto entry = entries.find(TulvoIdentifiers::providerConfigTunnelIDKey);
        if (entry == entries.end()) continue;
        const auto* idText = std::get_if<std::string>(&entry->second);
        if (!idText) continue;
        const auto parsed = UUID::fromUUIDString(*idText);
        if (!parsed) continue;
        const UUID id = *parsed;
        if (newManagers.count(id)) continue;  // the first one wins
        newManagers[id] = std::make_shared<TunnelProviderManager>(*service_, configuration);
        newStates[id] = tunnelState;
        // A failed read ends the whole load with nothing of it kept.
        if (!texts) texts = KeychainStore::readAll();
        const std::optional<std::string> text = texts->text(id);
        // A missing secret does not hide the tunnel: it is listed with an empty text.
        result.push_back(
            BackendTunnel{id, name, text.value_or(std::string()), preferences(id), tunnelState, false});
    }

    managers_ = std::move(newManagers);
    profileInstalled_ = std::move(newProfileInstalled);
    managersComplete_ = complete;
    if (!profileInstalled_.empty() && extensionWillBeNeeded) extensionWillBeNeeded();
    // The states the store receives with this list, and no others: a load that failed above kept
    // none of its readings, so the next status notification still reports them.
    lastStates_ = std::move(newStates);

    // savesBegun_ only grows, so it also reveals a save that began and ended while the list was
    // loading, when savesInFlight_ is back at 0. A tunnel saved in that time could be absent from
    // this list, and its item would be taken for an orphan. An incomplete list carries the same
    // risk.
    if (complete && savesBegun_ == begun) {
        // The clean-up looks at the items this load found; without them it lists the items itself.
        std::optional<std::vector<UUID>> listed;
        if (texts) listed = texts->ids();
        // The clean-up is queued, so it does not run inside this load; the guard covers a backend
        // destroyed before its turn comes.
        QPointer<NetworkExtensionBackend> self(this);
        QMetaObject::invokeMethod(
            this,
            [self, listed = std::move(listed)]() mutable {
                if (self) self->cleanUpOrphans(std::move(listed));
            },
            Qt::QueuedConnection);
    }

    std::stable_sort(result.begin(), result.end(), [](const BackendTunnel& a, const BackendTunnel& b) {
        return localizedStandardCompare(a.name, b.name) < 0;
    });
    co_return result;
}

// The text goes to the secret store first, then the configuration is saved and read back, and the
// preferences are stored last. The arguments are taken by value because references could dangle
// once the coroutine suspends.
QCoro::Task<void> NetworkExtensionBackend::save(UUID id, std::string name, std::string wgQuick,
                                                TunnelPreferences preferences) {
    if (profileInstalled_.count(id)) throw BackendError::managed();
    ManagerPtr manager = managerFor(id);
    if (!manager) manager = std::make_shared<TunnelProviderManager>(*service_);
    auto& configuration = manager->configuration;
    if (!configuration.protocolConfiguration) configuration.protocolConfiguration = TunnelProviderProtocol{};
    auto& protocol = *configuration.protocolConfiguration;
    protocol.providerBundleIdentifier = TulvoIdentifiers::extensionBundleID;
    protocol.serverAddress = "WireGuard";
    // The provider configuration is left with the tunnel id alone; the text stays in the secret
    // store.
    protocol.providerConfiguration.clear();
    protocol.providerConfiguration.emplace(std::string(TulvoIdentifiers::providerConfigTunnelIDKey),
                                           Value(id.uuidString()));
    configuration.localizedDescription = name;
    configuration.isEnabled = true;
    if (preferences.onDemand) {
        configuration.onDemandRules = onDemandRules(preferences.trustedSSIDs, preferences.onDemandEthernet);
    } else {
        configuration.onDemandRules.reset();
    }

    const std::optional<std::string> previous = KeychainStore::read(id);
    const VPNStatus status = manager->connectionStatus();
    // On-demand is switched on at once only if the stored text is unchanged and the tunnel is
    // connecting or running. Otherwise the flag is saved as off, and turning it on is left to
    // applyOnDemand().
    configuration.isOnDemandEnabled = preferences.onDemand && previous && *previous == wgQuick &&
                                      (status == VPNStatus::connecting || isRunning(status));

    ++savesInFlight_;
    ++savesBegun_;
    try {
        KeychainStore::write(wgQuick, id, name);
    } catch (...) {
        --savesInFlight_;
        throw;
    }
    if (extensionWillBeNeeded) extensionWillBeNeeded();

    // The failure is carried out of the handler because C++ forbids co_await inside a catch block,
    // and the rollback has to wait for a reload.
    std::exception_ptr saveFailure;
    try {
        co_await manager->saveToPreferences();
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (saveFailure) {
        // Puts the old text back, or deletes the item if there was none. Errors in here are
        // dropped, so the caller learns of the original one.
        try {
            if (previous) {
                KeychainStore::write(*previous, id, name);
            } else {
                KeychainStore::deleteItem(id);
            }
        } catch (...) {
        }
        // An existing manager was edited in place and must be reset; a newly made one has not been
        // entered in managers_ and simply goes away.
        if (ManagerPtr existing = managerFor(id)) {
            try {
                co_await existing->loadFromPreferences();  // discards the unsaved changes
            } catch (...) {
            }
        }
        --savesInFlight_;
        std::rethrow_exception(saveFailure);
    }

    // Entered before the reload, since the configuration has been saved by now: if the reload
    // fails, the tunnel is still known, though its preferences are not stored.
    managers_[id] = manager;
    try {
        co_await manager->loadFromPreferences();
    } catch (...) {
        saveFailure = std::current_exception();
    }
    if (saveFailure) {
        --savesInFlight_;
        std::rethrow_exception(saveFailure);
    }
    setPreferences(preferences, id);
    --savesInFlight_;
}

QCoro::Task<void> NetworkExtensionBackend::remove(UUID id) {
    if (profileInstalled_.count(id)) throw BackendError::managed();
    ManagerPtr manager = managerFor(id);
    if (!manager) throw BackendError::tunnelNotFound();

    for (int pass = 0; pass < 30; ++pass) {
        if (isDown(manager->connectionStatus())) continue;
        co_await sleep_(100ms);
    }

    // A hand-over without text tells the provider to drop its copy, and the item is deleted only
    // if that worked. An item left behind has no manager once the tunnel is gone, which is how
    // cleanUpOrphans() recognises it.
    bool handedOver = true;
    try {
        auto handing = handOver(std::nullopt, id, manager);
        co_await handing;
    } catch (...) {
        handedOver = false;  // the item stays; the orphan clean-up tells the provider later
    }
    if (handedOver) KeychainStore::deleteItem(id);

    ++savesInFlight_;
    std::exception_ptr failure;
    try {
        co_await manager->removeFromPreferences();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        --savesInFlight_;
        std::rethrow_exception(failure);
    }
    managers_.erase(id);
    lastStates_.erase(id);
    defaults_->remove(preferencesKey(id));
    --savesInFlight_;
}

QCoro::Task<void> NetworkExtensionBackend::ensureExtensionReady(bool wait) {
    if (ensureExtensionReadyHandler) {
        // Copied, because the member may be replaced while the call is suspended, and the running
        // handler must outlive that.
        auto handler = ensureExtensionReadyHandler;
        co_await handler(wait);
    }
}

// Gives the provider a text to keep for id, or takes it away when wgQuick is absent. A running
// provider gets a message; with all tunnels down, a store-only start is made instead. If none is
// running but one is connecting or disconnecting, the call fails.
QCoro::Task<void> NetworkExtensionBackend::handOver(std::optional<std::string> wgQuick, UUID id,
                                                    ManagerPtr manager) {
    if (auto running = runningTunnelID()) {
        // One provider process serves every tunnel, so any running one takes the text.
        auto exchange = send(ProviderRequest::store(id.uuidString(), wgQuick), *running);
        const ProviderResponse reply = co_await exchange;
        if (!(reply == ProviderResponse::ok())) throw BackendError::handOverFailed();
        co_return;
    }
    for (const auto& [other, otherManager] : managers_) {
        if (!isDown(otherManager->connectionStatus())) throw BackendError::handOverFailed();
    }
    auto storing = startStoreOnly(manager, std::move(wgQuick));
    co_await storing;
}

QCoro::Task<void> NetworkExtensionBackend::removeOrphans() {
    auto cleaning = cleanUpOrphans(std::nullopt);
    co_await cleaning;
}

QCoro::Task<void> NetworkExtensionBackend::cleanUpOrphans(std::optional<std::vector<UUID>> found) {
    // With a save under way or an incomplete list, a tunnel in use could look like an orphan.
    if (savesInFlight_ != 0 || !managersComplete_) co_return;
    const auto running = runningTunnelID();
    if (!running) co_return;
    std::vector<UUID> listed;
    if (found) {
        listed = std::move(*found);
    } else {
        try {
            listed = KeychainStore::list();
        } catch (...) {
            co_return;
        }
    }
    // An orphan is an item whose id has no manager: with A, B and C listed and A and C in
    // managers_, the provider is asked about B. The item is deleted only after an ok, so if the
    // provider stops midway, send() throws and the remaining items wait for a later clean-up.
    for (const UUID& id : listed) {
        if (managers_.count(id)) continue;
        std::optional<ProviderResponse> reply;
        try {
            auto exchange = send(ProviderRequest::store(id.uuidString(), std::nullopt), *running);
            reply = co_await exchange;
        } catch (...) {
        }
        // The list of configurations may have changed while the provider was asked.
        if (!reply || !(*reply == ProviderResponse::ok()) || savesInFlight_ != 0 || !managersComplete_ ||
            managers_.count(id)) {
            continue;
        }
        try {
            KeychainStore::deleteItem(id);
        } catch (...) {
        }
        defaults_->remove(preferencesKey(id));
    }
}

ManagerPtr NetworkExtensionBackend::managerFor(const UUID& id) const {
    auto it = managers_.find(id);
    return it == managers_.end() ? nullptr : it->second;
}

std::optional<UUID> NetworkExtensionBackend::runningTunnelID() const {
    for (const auto& [id, manager] : managers_) {
        if (isRunning(manager->connectionStatus())) return id;
    }
    return std::nullopt;
}

// The counter comes down on both ways out, which is why the failure is held until then.
// savesBegun_ is not raised, as rewriting a configuration adds no item to the secret store.
QCoro::Task<void> NetworkExtensionBackend::saveAndReload(ManagerPtr manager) {
    ++savesInFlight_;
    std::exception_ptr failure;
    try {
        co_await manager->saveToPreferences();
        co_await manager->loadFromPreferences();
    } catch (...) {
        failure = std::current_exception();
    }
    --savesInFlight_;
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> NetworkExtensionBackend::start(UUID id) {
    ManagerPtr manager = managerFor(id);
    if (!manager) throw BackendError::tunnelNotFound();
    if (profileInstalled_.count(id)) {
        auto starting = manager->startVPNTunnel(std::nullopt);
        co_await starting;
        co_return;
    }
    const std::optional<std::string> text = KeychainStore::read(id);
    if (!text) throw BackendError::configurationUnreadable();
    // Enabling one configuration disables the others, so what the manager last saw may be stale.
    try {
        co_await manager->loadFromPreferences();
    } catch (...) {
    }
    if (!manager->configuration.isEnabled) {
        manager->configuration.isEnabled = true;
        auto saving = saveAndReload(manager);
        co_await saving;
    }
    const TunnelPreferences wanted = preferences(id);
    // stop() switches on-demand off in the configuration but leaves the preference, so the next
    // start finds the two apart and restores the flag. This may involve a store-only start and its
    // waiting; if it fails, the tunnel is started all the same.
    if (manager->configuration.isOnDemandEnabled != wanted.onDemand) {
        try {
            co_await applyOnDemand(id, false);
        } catch (...) {
        }
    }
    Dictionary options;
    options.emplace(std::string(TulvoIdentifiers::wgQuickConfigKey), Value(*text));
    auto starting = manager->startVPNTunnel(std::move(options));
    co_await starting;
}

QCoro::Task<void> NetworkExtensionBackend::stop(UUID id) {
    ManagerPtr manager = managerFor(id);
    if (!manager) throw BackendError::tunnelNotFound();
    // On-demand goes off before the stop, or its rules could bring the tunnel straight back up. If
    // this save fails, the exception leaves the method before stopVPNTunnel() is called.
    if (manager->configuration.isOnDemandEnabled && !profileInstalled_.count(id)) {
        manager->configuration.isOnDemandEnabled = false;
        auto saving = saveAndReload(manager);
        co_await saving;
    }
    manager->stopVPNTunnel();
}

QCoro::Task<void> NetworkExtensionBackend::applyOnDemand(UUID id, bool wait) {
    ManagerPtr manager = managerFor(id);
    if (!manager || profileInstalled_.count(id)) co_return;
    const bool onDemand = preferences(id).onDemand;
    const VPNStatus status = manager->connectionStatus();
    // For a running tunnel the flag is all that may need changing; no text is handed over.
    if (isRunning(status)) {
        if (manager->configuration.isOnDemandEnabled != onDemand) {
            manager->configuration.isOnDemandEnabled = onDemand;
            auto saving = saveAndReload(manager);
            co_await saving;
        }
        co_return;
    }
    if (!isDown(status)) throw BackendError::handOverFailed();

    co_await ensureExtensionReady(wait);
    const std::optional<std::string> text = KeychainStore::read(id);
    if (!text) throw BackendError::configurationUnreadable();
    // A BackendError passes through with its own text; other exceptions are reported as a failed
    // hand-over. The flag is touched only after success, so on-demand rules do not start a
    // provider that lacks the text.
    std::exception_ptr failure;
    try {
        auto handing = handOver(text, id, manager);
        co_await handing;
    } catch (const BackendError&) {
        throw;
    } catch (...) {
        failure = std::make_exception_ptr(BackendError::handOverFailed());
    }
    if (failure) std::rethrow_exception(failure);
    // Compared after the hand-over, not before: a store-only start clears the flag on this same
    // manager, so one that was on has to be saved as on again.
    if (manager->configuration.isOnDemandEnabled != onDemand) {
        manager->configuration.isOnDemandEnabled = onDemand;
        auto saving = saveAndReload(manager);
        co_await saving;
    }
}

QCoro::Task<void> NetworkExtensionBackend::disableUnmanagedTunnels() {
    // Works on a copy, as managers_ may be replaced while a save is awaited; the shared pointers
    // keep the managers alive. A failed save is passed over, so the stop still happens and the
    // remaining tunnels are still dealt with.
    std::vector<std::pair<UUID, ManagerPtr>> entries(managers_.begin(), managers_.end());
    for (auto& [id, manager] : entries) {
        if (profileInstalled_.count(id)) continue;
        if (manager->configuration.isOnDemandEnabled || manager->configuration.isEnabled) {
            manager->configuration.isOnDemandEnabled = false;
            manager->configuration.isEnabled = false;
            try {
                auto saving = saveAndReload(manager);
                co_await saving;
            } catch (...) {
            }
        }
        manager->stopVPNTunnel();
    }
}

QCoro::Task<ProviderResponse> NetworkExtensionBackend::send(ProviderRequest request, UUID to) {
    ManagerPtr manager = managerFor(to);
    if (!manager) throw BackendError::tunnelNotFound();
    if (!isRunning(manager->connectionStatus())) throw BackendError::notRunning();
    const std::string encoded = WireCodec::encode(request);
    Data message(encoded.begin(), encoded.end());

    // Named, not a temporary of the co_await expression: GCC 12 may destroy such a temporary twice.
    auto shot = OneShot<std::optional<Data>>::make();
    // The callbacks hold the shot weakly, so one that arrives after the wait has ended and the
    // shot is gone finds nothing to finish.
    std::weak_ptr<OneShot<std::optional<Data>>> weak = shot;
    auto sendMessage = [manager, message = std::move(message), weak]() mutable {
        manager->sendProviderMessage(
            std::move(message),
            [weak](std::optional<Data> data) {
                if (auto s = weak.lock()) s->finish(std::move(data));
            },
            [weak](const SystemError& error) {
                if (auto s = weak.lock()) s->finish(std::make_exception_ptr(error));
            });
    };
    OneShot<std::optional<Data>>::Awaiter exchange(shot, std::move(sendMessage), schedule_,
                                                   providerMessageTimeout,
                                                   std::make_exception_ptr(BackendError::timedOut()));
    // Ends with the reply, with the error the service reported, or with timedOut() once
    // providerMessageTimeout has passed.
    const std::optional<Data> reply = co_await exchange;
    // The provider answered without data: it could not encode its reply. That is an answer, not
    // silence, so it is not reported as a time-out.
    if (!reply) throw BackendError::noAnswer();
    co_return WireCodec::decode<ProviderResponse>(
        std::string_view(reinterpret_cast<const char*>(reply->data()), reply->size()));
}

QCoro::Task<std::optional<std::string>> NetworkExtensionBackend::startFailure(UUID id) {
    ManagerPtr manager = managerFor(id);
    if (!manager) co_return std::nullopt;
    std::optional<SystemError> error;
    try {
        error = co_await manager->fetchLastDisconnectError();
    } catch (...) {
        co_return std::nullopt;
    }
    // An error from another domain is not the extension's own account of a failed start, and the
    // two store-only codes mark the end of a hand-over, not of a connection; neither is returned.
    if (!error || error->domain() != TulvoIdentifiers::extensionBundleID) co_return std::nullopt;
    if (error->code() == TulvoIdentifiers::storeOnlyCompletedErrorCode ||
        error->code() == TulvoIdentifiers::storeOnlyFailedErrorCode) {
        co_return std::nullopt;
    }
    co_return error->localizedDescription();
}

// A store-only run reports its success through the last disconnect error, with a code of its own.
// If that error cannot be fetched, the answer is no.
QCoro::Task<bool> NetworkExtensionBackend::endedAsStored(ManagerPtr manager) {
    std::optional<SystemError> error;
    try {
        error = co_await manager->fetchLastDisconnectError();
    } catch (...) {
        co_return false;
    }
    co_return error && error->domain() == TulvoIdentifiers::extensionBundleID &&
        error->code() == TulvoIdentifiers::storeOnlyCompletedErrorCode;
}

QCoro::Task<void> NetworkExtensionBackend::startStoreOnly(ManagerPtr manager,
                                                          std::optional<std::string> wgQuick) {
    // Enabling one configuration disables the others, so what the manager last saw may be stale.
    try {
        co_await manager->loadFromPreferences();
    } catch (...) {
    }
    // On-demand has to be off and saved, or its rules could start the tunnel in the ordinary way
    // during the run.
    if (!(manager->configuration.isEnabled && !manager->configuration.isOnDemandEnabled)) {
        manager->configuration.isEnabled = true;
        manager->configuration.isOnDemandEnabled = false;
        auto saving = saveAndReload(manager);
        co_await saving;
    }
    Dictionary options;
    options.emplace(std::string(TulvoIdentifiers::startOptionStoreOnlyKey), Value(true));
    if (wgQuick) options.emplace(std::string(TulvoIdentifiers::wgQuickConfigKey), Value(*wgQuick));
    // Read before the start, because the error left by an earlier run looks just like the one this
    // run is to leave behind.
    auto readingBefore = endedAsStored(manager);
    const bool storedBefore = co_await readingBefore;
    auto starting = manager->startVPNTunnel(std::move(options));
    co_await starting;

    VPNStatus status = manager->connectionStatus();
    if (isRunning(status)) {
        manager->stopVPNTunnel();
        throw BackendError::handOverFailed();
    }
    bool seenActive = !isDown(status);
    // Polls at intervals of 50 ms and gives up at the 200th wake-up, after about 10 seconds.
    for (int wakeUps = 1;; ++wakeUps) {
        co_await sleep_(50ms);
        if (wakeUps == 200) {
            manager->stopVPNTunnel();
            throw BackendError::handOverFailed();
        }
        status = manager->connectionStatus();
        if (isRunning(status)) {
            manager->stopVPNTunnel();
            throw BackendError::handOverFailed();
        }
        if (!isDown(status)) {
            seenActive = true;
            continue;
        }
        // Down: an end seen before the start was ever seen is trusted only after a while, and not
        // at all while the last error is still the one of an earlier store-only start.
        if (!seenActive && (wakeUps < 30 || storedBefore)) continue;
        break;
    }
    // Being down is no proof of success: the last error must now say that the text was stored.
    auto readingAfter = endedAsStored(manager);
    if (co_await readingAfter) co_return;
    throw BackendError::handOverFailed();
}

}  // namespace tulvo::backend
