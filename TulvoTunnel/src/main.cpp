// TulvoTunnel: the packet-tunnel provider process. tulvo-netd starts it with the channel it serves
// in TULVO_NETD_FD; the process lives as long as that channel.
#include <linux/capability.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TulvoTunnel/Capabilities.hpp"
#include "TulvoTunnel/ConfigStore.hpp"
#include "TulvoTunnel/PacketTunnelProvider.hpp"
#include "TulvoTunnel/TunnelError.hpp"
#include "platform/netext/PacketTunnelProvider.hpp"

namespace {

using namespace tulvo;

// The platform side: the system's calls reach the provider, the provider's requests reach the system.
class SystemBridge final : public netext::PacketTunnelProvider, public ProviderSystem {
  public:
    std::shared_ptr<tulvo::PacketTunnelProvider> provider;

    void startTunnel(std::optional<netext::Dictionary> options, StartCompletion completion) override {
        std::optional<ConfigSource::Dictionary> dictionary;
        if (options) dictionary = toDictionary(*options);
        provider->startTunnel(std::move(dictionary), std::move(completion));
    }
    void stopTunnel(netext::StopReason reason, std::function<void()> completion) override {
        provider->stopTunnel(static_cast<std::int64_t>(reason), std::move(completion));
    }
    void sleep(std::function<void()> completion) override { provider->sleep(std::move(completion)); }
    void wake() override { provider->wake(); }
    void handleAppMessage(netext::Bytes message, MessageCompletion completion) override {
        provider->handleAppMessage(std::move(message), std::nullopt, std::move(completion));
    }
    void handleAppMessageWithAudience(netext::Bytes message, const netext::MessageAudience& audience,
                                      MessageCompletion completion) override {
        provider->handleAppMessage(std::move(message), audience.visibleConfigurations, std::move(completion));
    }
    void forgetConfiguration(std::optional<std::string> identifier, std::optional<std::string> tunnelID,
                             std::function<void(std::optional<netext::Error>)> completion) override {
        provider->forgetConfiguration(
            identifier, tunnelID, [completion = std::move(completion)](std::optional<std::string> failure) {
                if (!failure) return completion(std::nullopt);
                completion(TunnelError::nsError(std::runtime_error(*failure)));
            });
    }
    void sweepStoredCopies(std::vector<std::string> keep, SweepCompletion completion) override {
        provider->sweepStoredCopies(
            keep, [completion = std::move(completion)](std::optional<std::string> failure,
                                                       std::map<std::string, std::uint64_t> kept) {
                if (!failure) return completion(std::nullopt, std::move(kept));
                completion(TunnelError::nsError(std::runtime_error(*failure)), {});
            });
    }

    std::optional<netext::TunnelProviderProtocol> protocolConfiguration() override {
        return netext::PacketTunnelProvider::protocolConfiguration();
    }
    std::optional<std::string> virtualInterfaceName() override {
        return netext::PacketTunnelProvider::virtualInterfaceName();
    }
    std::optional<std::string> configurationIdentifier() override {
        return netext::PacketTunnelProvider::configurationIdentifier();
    }
    std::uint16_t lowestListenPort() override { return netext::PacketTunnelProvider::lowestListenPort(); }
    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                  std::function<void(std::optional<netext::Error>)> completion) override {
        netext::PacketTunnelProvider::setTunnelNetworkSettings(std::move(settings), std::move(completion));
    }
    void setReasserting(bool reasserting) override {
        netext::PacketTunnelProvider::setReasserting(reasserting);
    }
    void cancelTunnelWithError(const netext::Error& error) override {
        netext::PacketTunnelProvider::cancelTunnelWithError(error);
    }
};

void usage() {
    std::fputs(
        "usage: TulvoTunnel [--application-support DIR]\n"
        "  --application-support DIR  the folder that holds the provider's stored configurations\n"
        "                             (default /var/lib)\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--application-support" && i + 1 < argc) {
            ConfigStore::setDefaultApplicationSupport(argv[++i]);
        } else {
            usage();
            return 2;
        }
    }

    // Of root's privileges the provider keeps, before it starts a thread or reads a packet,
    // CAP_NET_ADMIN (the UDP socket's buffers past the system's limit) and CAP_NET_BIND_SERVICE (a
    // ListenPort below 1024 in an administrator's text).
    if (auto why = keepOnlyCapabilities({CAP_NET_ADMIN, CAP_NET_BIND_SERVICE})) {
        std::fprintf(stderr, "TulvoTunnel: cannot give up its capabilities: %s\n", why->c_str());
        return 1;
    }

    asio::io_context io;
    auto work = asio::make_work_guard(io);
    auto bridge = std::make_shared<SystemBridge>();
    bridge->provider = std::make_shared<tulvo::PacketTunnelProvider>(io.get_executor(), bridge);

    // Session work runs on two more threads; the service's callbacks on the main one.
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&io] { io.run(); });
    const int status = netext::runSystemExtension(io, *bridge);

    // The provider and the bridge refer to each other; letting go of the provider ends its queue,
    // whose work then finishes on the workers. Whatever is still running after a short grace
    // period is cut off.
    bridge->provider.reset();
    work.reset();
    std::mutex lock;
    std::condition_variable joined;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock guard(lock);
        if (!joined.wait_for(guard, std::chrono::seconds(3), [&] { return done; })) io.stop();
    });
    for (auto& t : workers) t.join();
    {
        std::lock_guard guard(lock);
        done = true;
    }
    joined.notify_all();
    watchdog.join();
    return status;
}
