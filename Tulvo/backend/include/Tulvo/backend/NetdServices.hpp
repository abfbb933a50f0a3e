#pragma once
// The system side of the backend and of the activator on Linux: tulvo-netd, reached through its
// app-side client over its Unix socket. Completions and notifications arrive on the thread that
// created the object (the main thread), through its event loop.

#include <memory>
#include <string>

#include "Tulvo/backend/SystemExtensions.hpp"
#include "Tulvo/backend/VPNConfiguration.hpp"

namespace tulvo {

// The socket of tulvo-netd that the app uses unless told otherwise.
std::string defaultNetdSocketPath();

class NetdVPNService final : public ne::VPNService {
    Q_OBJECT

  public:
    explicit NetdVPNService(std::string socketPath = defaultNetdSocketPath(), QObject* parent = nullptr);
    ~NetdVPNService() override;

    QCoro::Task<std::optional<std::vector<ne::Configuration>>> loadAllConfigurations() override;
    QCoro::Task<ne::Configuration> loadConfiguration(std::string identifier) override;
    QCoro::Task<ne::Configuration> saveConfiguration(ne::Configuration configuration) override;
    QCoro::Task<void> removeConfiguration(std::string identifier) override;
    ne::VPNStatus status(const std::string& identifier) const override;
    QCoro::Task<void> startTunnel(std::string identifier, std::optional<ne::Dictionary> options) override;
    void stopTunnel(const std::string& identifier) override;
    void sendProviderMessage(const std::string& identifier, ne::Data message, ReplyHandler reply,
                             FailureHandler failed) override;
    QCoro::Task<std::optional<SystemError>> fetchLastDisconnectError(std::string identifier) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class NetdExtensionManager final : public sx::ExtensionManager {
  public:
    explicit NetdExtensionManager(std::string socketPath = defaultNetdSocketPath());
    ~NetdExtensionManager() override;

    void submitRequest(sx::RequestPtr request, std::weak_ptr<sx::RequestDelegate> delegate) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo
