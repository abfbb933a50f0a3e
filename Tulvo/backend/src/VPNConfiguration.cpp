/*
 * Forwards operations on one VPN configuration to a VPNService, keyed by the configuration's
 * identifier. An empty identifier stands for a configuration that has not been saved, so loading,
 * removing and starting throw until there is one. Saving and loading replace the local copy with
 * the one the service returns, identifier included. Status, stop, messages and the last disconnect
 * error each handle the unsaved case without throwing.
 */
#include "Tulvo/backend/VPNConfiguration.hpp"

namespace tulvo::backend {

// Raw values 0 to 5 are taken over as they are; 6 or -1 becomes invalid instead of an enum value
// nobody handles.
VPNStatus vpnStatusFromRaw(int raw) noexcept {
    if (raw >= 0 && raw <= 5) return static_cast<VPNStatus>(raw);
    return VPNStatus::invalid;
}

QCoro::Task<void> TunnelProviderManager::saveToPreferences() {
    VPNService* service = service_;
    // The call and the await apart: no temporary of the call lives across the suspension.
    auto saving = service->saveConfiguration(configuration);
    Configuration stored = co_await saving;
    // Assigned after the await has succeeded: when saving throws, the configuration held here
    // stays as it was.
    configuration = std::move(stored);
}

QCoro::Task<void> TunnelProviderManager::loadFromPreferences() {
    VPNService* service = service_;
    // The throw happens inside a coroutine, so the caller meets it on awaiting the task, not at
    // the call.
    if (configuration.identifier.empty()) {
        throw SystemError("org.tulvo.vpn", 2, "The configuration has not been saved.");
    }
    auto loading = service->loadConfiguration(configuration.identifier);
    Configuration stored = co_await loading;
    configuration = std::move(stored);
}

QCoro::Task<void> TunnelProviderManager::removeFromPreferences() {
    VPNService* service = service_;
    if (configuration.identifier.empty()) {
        throw SystemError("org.tulvo.vpn", 2, "The configuration has not been saved.");
    }
    auto removing = service->removeConfiguration(configuration.identifier);
    co_await removing;
}

VPNStatus TunnelProviderManager::connectionStatus() const {
    if (configuration.identifier.empty()) return VPNStatus::invalid;
    return service_->status(configuration.identifier);
}

QCoro::Task<void> TunnelProviderManager::startVPNTunnel(std::optional<Dictionary> options) {
    VPNService* service = service_;
    if (configuration.identifier.empty()) {
        throw SystemError("org.tulvo.vpn", 2, "The configuration has not been saved.");
    }
    auto starting = service->startTunnel(configuration.identifier, std::move(options));
    co_await starting;
}

void TunnelProviderManager::stopVPNTunnel() {
    if (!configuration.identifier.empty()) service_->stopTunnel(configuration.identifier);
}

void TunnelProviderManager::sendProviderMessage(Data message, VPNService::ReplyHandler reply,
                                                VPNService::FailureHandler failed) {
    // Here the failure handler runs before this method returns, so a caller must be ready for it
    // during the call.
    if (configuration.identifier.empty()) {
        failed(SystemError("org.tulvo.vpn", 2, "The configuration has not been saved."));
        return;
    }
    service_->sendProviderMessage(configuration.identifier, std::move(message), std::move(reply),
                                  std::move(failed));
}

QCoro::Task<std::optional<SystemError>> TunnelProviderManager::fetchLastDisconnectError() {
    VPNService* service = service_;
    if (configuration.identifier.empty()) co_return std::nullopt;
    auto fetching = service->fetchLastDisconnectError(configuration.identifier);
    auto error = co_await fetching;
    co_return error;
}

}  // namespace tulvo::backend
