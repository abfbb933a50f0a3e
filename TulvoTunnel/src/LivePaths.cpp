/*
 * Feeds the platform's network path updates into a stream as PathSnapshot values. The monitor's
 * callback converts each path and pushes it, for as long as the stream exists. The stream's
 * termination handler owns the monitor and cancels it.
 */
#include "TulvoTunnel/LivePaths.hpp"

#include "TulvoTunnel/ProviderLog.hpp"

namespace tulvo {

PathSnapshot snapshotOf(const platform::NetworkPath& path) {
    std::vector<PathSnapshot::Interface> interfaces;
    for (const auto& i : path.availableInterfaces) {
        // Interface types without a case below stay "other".
        PathSnapshot::InterfaceType type = PathSnapshot::InterfaceType::other;
        switch (i.type) {
            case platform::InterfaceType::wifi:
                type = PathSnapshot::InterfaceType::wifi;
                break;
            case platform::InterfaceType::cellular:
                type = PathSnapshot::InterfaceType::cellular;
                break;
            case platform::InterfaceType::wiredEthernet:
                type = PathSnapshot::InterfaceType::wiredEthernet;
                break;
            default:
                break;
        }
        interfaces.push_back({i.name, type});
    }
    std::vector<std::string> gateways;
    for (const auto& g : path.gateways) gateways.push_back(g.text());
    return PathSnapshot::make(path.status == platform::PathStatus::satisfied, interfaces, gateways);
}

std::shared_ptr<PathStream> livePathStream(const asio::any_io_executor& executor) {
    auto stream = std::make_shared<PathStream>();
    auto monitor = std::make_shared<platform::PathMonitor>();
    // The stream holds the monitor through its termination handler, so a strong reference in the
    // monitor's callback would close a cycle and neither would be freed.
    std::weak_ptr<PathStream> weak = stream;
    try {
        monitor->start(executor, [weak](const platform::NetworkPath& path) {
            if (auto s = weak.lock()) s->push(snapshotOf(path));
        });
    } catch (const std::exception& e) {
        // A monitor that cannot start is only logged. The caller still gets a stream, but this
        // monitor pushes nothing into it.
        providerlog::recovery().error("path monitor unavailable: %{public}s", std::string(e.what()));
    }
    stream->onTermination([monitor] { monitor->cancel(); });
    return stream;
}

}  // namespace tulvo
