/*
 * Forwards the operations on one VPN configuration to the VPN service, which finds it by the
 * configuration's identifier. An empty identifier marks one that was never saved: loading,
 * removing and starting then throw, a provider message hands the same error to its failure
 * handler, and the remaining calls end quietly without asking the service. Saving needs no
 * identifier and takes over what the service returns, so it comes before the others.
 */
#include "Tulvo/VPNConfiguration.hpp"

namespace tulvo::ne {

VPNStatus vpnStatusFromRaw(int raw) noexcept {
    // The range is checked before the cast, so 5 is cast while 6 and -1 become invalid.
    if (raw >= 0 && raw <= 5) return static_cast<VPNStatus>(raw);
    return VPNStatus::invalid;
}

QCoro::Task<void> TunnelProviderManager::saveToPreferences() {
    VPNService* service = service_;
    Configuration stored = co_await service->saveConfiguration(configuration);
    // Reached only once the service has answered; a save that throws skips this assignment.
    configuration = std::move(stored);
}

QCoro::Task<void> TunnelProviderManager::loadFromPreferences() {
    VPNService* service = service_;
    if (configuration.identifier.empty()) {
        throw SystemError("org.tulvo.vpn", 2, "The configuration has not been saved.");
    }
    Configuration stored = co_await service->loadConfiguration(configuration.identifier);
    configuration = std::move(stored);
}

QCoro::Task<void> TunnelProviderManager::removeFromPreferences() {
    VPNService* service = service_;
    if (configuration.identifier.empty()) {
        throw SystemError("org.tulvo.vpn", 2, "The configuration has not been saved.");
    }
    co_await service->removeConfiguration(configuration.identifier);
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
    co_await service->startTunnel(configuration.identifier, std::move(options));
}

void TunnelProviderManager::stopVPNTunnel() {
    // Stopping an unsaved configuration does nothing, whereas starting one throws.
    if (!configuration.identifier.empty()) service_->stopTunnel(configuration.identifier);
}

void TunnelProviderManager::sendProviderMessage(Data message, VPNService::ReplyHandler reply,
                                                VPNService::FailureHandler failed) {
    if (configuration.identifier.empty()) {
        failed(SystemError("org.tulvo.vpn", 2, "The configuration has not been saved."));
        return;
    }
    service_->sendProviderMessage(configuration.identifier, std::move(message), std::move(reply), std::move(failed));
}

QCoro::Task<std::optional<SystemError>> TunnelProviderManager::fetchLastDisconnectError() {
    VPNService* service = service_;
    // An empty result can therefore also mean that the configuration was never saved.
    if (configuration.identifier.empty()) co_return std::nullopt;
    co_return co_await service->fetchLastDisconnectError(configuration.identifier);
}

}  // namespace tulvo::ne
