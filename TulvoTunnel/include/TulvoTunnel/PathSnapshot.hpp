#pragma once

#include <asio/awaitable.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/notify.hpp"

namespace tulvo {

// One physical network path, condensed.
struct PathSnapshot {
    bool satisfied = false;
    std::string signature;
    std::string summary;
    std::optional<std::string> physicalInterface;
    friend bool operator==(const PathSnapshot&, const PathSnapshot&) = default;

    enum class InterfaceType { wifi, cellular, wiredEthernet, other };
    struct Interface {
        std::string name;
        InterfaceType type = InterfaceType::other;
    };
    // Builds a snapshot from what a path monitor reports: its status, its interfaces in order
    // and its gateways as text.
    static PathSnapshot make(bool satisfied, const std::vector<Interface>& available,
                             const std::vector<std::string>& gateways);
};

// A subscription to path changes: snapshots in order, buffered without limit. Producers may
// push from any thread; one consumer awaits next().
class PathStream {
  public:
    PathStream() = default;
    PathStream(const PathStream&) = delete;
    PathStream& operator=(const PathStream&) = delete;
    ~PathStream();

    void push(PathSnapshot snapshot);
    void finish();

    // The next snapshot, or none when the stream has ended. Cancelling the wait throws
    // std::system_error(asio::error::operation_aborted).
    asio::awaitable<std::optional<PathSnapshot>> next();

    // Called once when the consumer's stream is destroyed (ends the monitor behind it).
    void onTermination(std::function<void()> handler);

  private:
    std::mutex mutex_;
    std::deque<PathSnapshot> queue_;
    bool finished_ = false;
    async::Notify wakeup_;
    std::function<void()> termination_;
};

}  // namespace tulvo
