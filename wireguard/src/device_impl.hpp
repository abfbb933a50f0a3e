// The WireGuard device's implementation, private to the library: one object behind the Device
// facade, its member functions spread over the files named for their concern:
//   device.cpp            the facade, the lifecycle (start, stop, suspend, resume, the UDP
//                         binding) and the device's own tasks
//   device_peers.cpp      peers, keys and the snapshot the data path reads
//   device_send.cpp       the outbound path: encryption, staging, keepalives
//   device_receive.cpp    the inbound path: datagrams by type, transport data
//   device_handshake.cpp  handshake initiation and response
//   device_cookies.cpp    cookies and the load that asks for them
//   device_timers.cpp     the per-peer timers
#pragma once

#include "buffer_pool.hpp"
#include "ip_header.hpp"
#include "peer.hpp"

#include "platform/async/task.hpp"
#include "wireguard/device.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tulvo::wireguard {

namespace detail {

inline std::string keyText(const PublicKey& key) {
    return key.toBase64();
}

inline std::shared_ptr<const noise::Identity> makeIdentity(const SecretKey& key) {
    Bytes32 priv;
    std::memcpy(priv.data(), key.bytes().data(), 32);
    auto id = std::make_shared<noise::Identity>(noise::Identity::fromPrivate(priv));
    wipe(priv);
    return id;
}

// Whether a keypair may still send at `now`.
inline bool usable(const Keypair* kp, TimePoint now) {
    return kp && now - kp->created < kRejectAfterTime &&
           kp->sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

inline bool isAborted(const std::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

inline bool isAborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return isAborted(se.code());
    } catch (...) {
        return false;
    }
}

inline std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "(not a standard exception)";
    }
}

}  // namespace detail

class Device::Impl : public std::enable_shared_from_this<Device::Impl> {
  public:
    Impl(asio::any_io_executor ex, const SecretKey& key, std::uint16_t port,
         std::shared_ptr<UdpTransportFactory> udp, std::shared_ptr<PacketIo> packets,
         std::shared_ptr<LogSink> log, DeviceOptions options);
    ~Impl();

    // ---- lifecycle (device.cpp) ----
    // Runs one of the device's own tasks. An exception that escapes it is reported before the task
    // ends, unless it is the cancellation of a task the device is ending itself.
    static asio::awaitable<void> guarded(std::shared_ptr<Impl> self, const char* name,
                                         asio::awaitable<void> body);
    void taskFailed(const char* name, const std::exception_ptr& failure);
    // The outbound and timer tasks live as long as the running device; one that failed is started
    // again whenever the connection is opened anew.
    void startMissingTasks();
    void startReceiving();
    asio::awaitable<void> dropConnection();
    // The device's own owner of a bound sender: when the last user lets go, the transport's sender
    // is released first and `released` fires after.
    static std::shared_ptr<UdpSender> trackedSender(std::shared_ptr<UdpSender> sender,
                                                    std::shared_ptr<async::Broadcast> released);
    asio::awaitable<DeviceResult> bindOn(std::uint16_t port);
    asio::awaitable<DeviceResult> start();
    asio::awaitable<void> stop();
    void abortTasks();
    asio::awaitable<void> suspend();
    asio::awaitable<DeviceResult> resume();
    asio::awaitable<DeviceResult> setListenPort(std::uint16_t port);
    bool hasConnection() const;
    std::uint16_t listenPort() const;
    bool suspended() const { return suspended_; }

    // ---- peers and snapshots (device_peers.cpp) ----
    void publishLocked();
    void publish();
    void refresh(std::shared_ptr<const Snapshot>& local) const;
    std::shared_ptr<const Snapshot> snapshot() const;
    std::shared_ptr<Peer> findPeer(const PublicKey& key) const;
    void setPrivateKey(const SecretKey& key);
    void addPeer(const PeerConfig& config);
    bool updatePeer(const PublicKey& key, const PeerUpdate& update);
    bool removePeer(const PublicKey& key);
    std::vector<PeerInfo> peers() const;
    void setMtu(std::uint16_t mtu);
    std::uint16_t mtu() const;
    PublicKey publicKey() const;
    void dropKeys(Peer& peer);

    // ---- sending (device_send.cpp) ----
    void logNoEndpoint(const Peer& peer);
    asio::awaitable<std::error_code> sendTo(std::shared_ptr<const Snapshot> snap, Peer& peer,
                                            std::span<const std::uint8_t> datagram);
    void stage(Peer& peer, PacketBuffer packet);
    // Encrypts and sends one packet (empty = keepalive) with the peer's current keypair; without a
    // usable one the packet waits and a handshake starts.
    asio::awaitable<void> sendPacket(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                     PacketBuffer packet);
    asio::awaitable<void> sendKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk);
    // Sends the packets that waited for a session; with none, a keepalive confirms the keys.
    asio::awaitable<void> flushStaged(Peer& peer, bool keepaliveIfEmpty);
    static asio::awaitable<void> outboundLoop(std::shared_ptr<Impl> self);

    // ---- receiving (device_receive.cpp) ----
    void received(Peer& peer, std::size_t bytes, const SocketAddress& source, TimePoint now);
    asio::awaitable<void> handleDatagram(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
                                         const SocketAddress& source);
    asio::awaitable<void> handleData(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
                                     const SocketAddress& source);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<Impl> self,
                                             std::shared_ptr<UdpReceiver> receiver);

    // ---- handshakes (device_handshake.cpp) ----
    // Sends a handshake initiation, unless one went out less than REKEY_TIMEOUT ago (`retry`
    // skips that check: the retry timer decided).
    asio::awaitable<std::error_code> initiate(std::shared_ptr<const Snapshot> /*snap*/, Peer& peer,
                                              bool retry);
    asio::awaitable<void> handleInitiation(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                           const SocketAddress& source);
    asio::awaitable<void> handleResponse(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                         const SocketAddress& source);
    asio::awaitable<DeviceResult> startHandshake(const PublicKey& key);

    // ---- cookies and load (device_cookies.cpp) ----
    bool underLoad(TimePoint now);
    Bytes16 cookieFor(const SocketAddress& source, TimePoint now);
    // Under load, a handshake message must carry a valid mac2; otherwise it gets a cookie reply.
    // True when the message may be processed.
    asio::awaitable<bool> admitHandshake(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                         std::size_t size, const SocketAddress& source);
    void handleCookieReply(const Snapshot& snap, const std::uint8_t* msg);

    // ---- timers (device_timers.cpp) ----
    // One pass of the timers: the time it runs at, and the soonest time a timer is due after it.
    struct TimerPass {
        TimePoint now;
        TimePoint next;
        // A timer is due at `t` (a millisecond from now at the earliest).
        void dueAt(TimePoint t) { next = std::min(next, std::max(t, now + milliseconds(1))); }
    };
    // A peer's traffic times (ticks, kNever for none) as one pass sees them.
    struct PeerTimes {
        std::int64_t lastSent, lastReceived, lastDataReceived;
    };
    static asio::awaitable<void> timerLoop(std::shared_ptr<Impl> self);
    // Every timer of one peer, in this order.
    asio::awaitable<void> tickPeer(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk, TimerPass& pass);
    // All keys go after 3 x REJECT_AFTER_TIME without a new handshake.
    void expireKeys(const PeerKeys& pk, TimerPass& pass);
    // An initiation without an answer is sent again after REKEY_TIMEOUT (and jitter), until
    // REKEY_ATTEMPT_TIME has passed: then the attempt and the packets waiting for it are dropped.
    asio::awaitable<void> retryHandshake(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                         TimerPass& pass);
    // Passive keepalive: data came in and nothing went out for KEEPALIVE_TIMEOUT.
    asio::awaitable<void> passiveKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                           const PeerTimes& times, TimerPass& pass);
    // Data went out and nothing came back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: a new handshake.
    asio::awaitable<void> handshakeForUnansweredData(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                                     const PeerTimes& times, TimerPass& pass);
    // Persistent keepalive: a keepalive when nothing went out for the peer's interval.
    asio::awaitable<void> persistentKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                              TimerPass& pass);

    // ---- logging ----
    template <class... F>
    void log(LogLevel level, std::string_view target, std::string_view message, F&&... fields) {
        if (!log_ || !log_->enabled(level, target)) return;
        LogField list[] = {LogField{"", LogValue(std::string_view())}, std::forward<F>(fields)...};
        log_->log(LogEvent{level, target, message, std::span<const LogField>(list + 1, sizeof...(F))});
    }

  private:
    enum class State { created, running, stopped };

    asio::any_io_executor ex_;
    std::shared_ptr<async::Clock> clock_;
    std::shared_ptr<UdpTransportFactory> udp_;
    std::shared_ptr<PacketIo> packets_;
    std::shared_ptr<LogSink> log_;
    DeviceOptions options_;
    std::shared_ptr<IndexRegistry> registry_;

    mutable std::mutex stateMutex_;
    std::vector<std::shared_ptr<Peer>> peers_;
    std::shared_ptr<const noise::Identity> identity_;
    UdpBinding binding_;
    std::shared_ptr<async::Broadcast> senderReleased_;  // fires when binding_'s sender is gone
    std::uint16_t port_;
    std::uint16_t mtu_;
    std::shared_ptr<const Snapshot> snapshot_;
    std::atomic<std::uint64_t> generation_{0};

    State state_ = State::created;
    bool suspended_ = false;
    async::Task<void> outboundTask_, timerTask_, receiveTask_;

    BufferPool outPool_, inPool_, ctlPool_{64};

    // Inbound task only.
    Bytes32 cookieSecret_{};
    TimePoint cookieSecretAt_{};
    bool cookieSecretSet_ = false;
    TimePoint loadWindowStart_{};
    std::uint32_t loadCount_ = 0;
};

}  // namespace tulvo::wireguard
