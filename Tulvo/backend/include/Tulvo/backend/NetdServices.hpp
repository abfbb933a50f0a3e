#pragma once
// The system side of the backend and of the activator on Linux: tulvo-netd, reached through its
// app-side client over its Unix socket. Completions and notifications arrive on the thread that
// created the object (the main thread), through its event loop.

#include <memory>
#include <string>

#include "Tulvo/backend/SystemExtensions.hpp"
#include "Tulvo/backend/VPNConfiguration.hpp"

namespace tulvo::backend {

// The socket of tulvo-netd that the app uses unless told otherwise.
std::string defaultNetdSocketPath();

class NetdVPNService final : public VPNService {
    Q_OBJECT

  public:
    explicit NetdVPNService(std::string socketPath = defaultNetdSocketPath(), QObject* parent = nullptr);
    ~NetdVPNService() override;

    QCoro::Task<std::optional<std::vector<Configuration>>> loadAllConfigurations() override;
    QCoro::Task<Configuration> loadConfiguration(std::string identifier) override;
    QCoro::Task<Configuration> saveConfiguration(Configuration configuration) override;
    QCoro::Task<void> removeConfiguration(std::string identifier) override;
    VPNStatus status(const std::string& identifier) const override;
    QCoro::Task<void> startTunnel(std::string identifier, std::optional<Dictionary> options) override;
    void stopTunnel(const std::string& identifier) override;
    void sendProviderMessage(const std::string& identifier, Data message, ReplyHandler reply,
                             FailureHandler failed) override;
    QCoro::Task<std::optional<SystemError>> fetchLastDisconnectError(std::string identifier) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

class NetdExtensionManager final : public ExtensionManager {
  public:
    explicit NetdExtensionManager(std::string socketPath = defaultNetdSocketPath());
    ~NetdExtensionManager() override;

    void submitRequest(RequestPtr request, std::weak_ptr<RequestDelegate> delegate) override;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo::backend
