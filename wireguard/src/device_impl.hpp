// The WireGuard device's implementation, private to the library: one object behind the Device
// facade, its member functions spread over the files named for their concern:
//   device.cpp            the facade, the lifecycle (start, stop, suspend, resume, the UDP
//                         binding) and the device's own tasks
//   device_peers.cpp      peers, keys and the snapshot the data path reads
//   device_send.cpp       the outbound path: reading, encryption, sending in order, staging,
//                         keepalives
//   device_receive.cpp    the inbound path: datagrams by type, transport data decrypted and
//                         delivered in order
//   device_handshake.cpp  handshake initiation and response
//   device_cookies.cpp    cookies and the load that asks for them
//   device_timers.cpp     the per-peer timers
#pragma once

#include "buffer_pool.hpp"
#include "data_lanes.hpp"
#include "ip_header.hpp"
#include "peer.hpp"

#include "platform/async/task.hpp"
#include "wireguard/device.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <array>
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

// An outbound packet between its reading and its sending: its counter is taken and its padding
// written when it is read.
struct OutboundJob {
    PacketBuffer packet;             // the padded plaintext, sealed in place
    const Snapshot* snap = nullptr;  // held by the batch
    const PeerKeys* keys = nullptr;  // in `snap`
    Keypair* keypair = nullptr;      // kept by `snap`
    std::uint64_t counter = 0;
    std::size_t length = 0;  // before padding
    TimePoint now{};
    bool sendLeft = false;  // the send is still to be done (it would have had to wait)
    bool rekey = false;     // a handshake is due once it has been sent
    // The transport message: header, sealed packet, tag.
    std::span<const std::uint8_t> datagram() const;
};

// A transport data message between its receipt and its delivery.
struct InboundJob {
    PacketBuffer datagram;           // opened in place
    const Snapshot* snap = nullptr;  // held by the batch
    std::uint32_t peer = 0;          // index into snap->peers
    Keypair* keypair = nullptr;      // kept by `snap`
    std::uint64_t counter = 0;
    SocketAddress source;
    TimePoint now{};
    bool writeLeft = false;    // the packet is still to be written (it would have had to wait)
    bool flushStaged = false;  // it confirmed a session: the packets that waited for one go out
    bool rekey = false;        // its session asks for a new handshake
};

// The snapshots a batch's jobs point into, kept until the batch has left (the latest one stays for the
// next batch), and the connection's sender while the batch is being sent.
struct HeldSnapshots {
    HeldSnapshots() { list.reserve(4); }
    void clear() {
        if (list.size() > 1) list.erase(list.begin(), list.end() - 1);
        sender.reset();
        senderOf = nullptr;
    }
    std::vector<std::shared_ptr<const Snapshot>> list;
    std::shared_ptr<UdpSender> sender;
    const Snapshot* senderOf = nullptr;  // whose sender that is
};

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
    // The device's latest snapshot, added to what `held` keeps when it is new.
    const std::shared_ptr<const Snapshot>& latest(HeldSnapshots& held) const;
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
    using OutboundLanes = DataLanes<OutboundJob, HeldSnapshots>;
    void logNoEndpoint(const Peer& peer);
    // Where a datagram to the peer goes: the connection's sender and the peer's endpoint, or why there is
    // none (not connected, no endpoint).
    std::error_code sendTarget(const Snapshot& snap, const Peer& peer, std::shared_ptr<UdpSender>& sender,
                               SocketAddress& to);
    // Counts a datagram sent to the peer at `now`, or logs why it was not.
    void sendDone(Peer& peer, std::size_t bytes, const std::error_code& ec, TimePoint now);
    asio::awaitable<std::error_code> sendTo(const Snapshot& snap, Peer& peer,
                                            std::span<const std::uint8_t> datagram);

    void stage(Peer& peer, PacketBuffer packet);
    // Readies one packet (empty = keepalive) for the peer's current keypair: takes its counter, pads it and
    // moves it into `job`. Without a usable keypair the packet must wait for a session; a packet without an
    // endpoint, or not in a buffer of ours, is dropped.
    enum class Readied { ready, waiting, dropped };
    Readied readyPacket(const Snapshot& snap, const PeerKeys& pk, PacketBuffer& packet, OutboundJob& job);
    // The packet waits for a session, and a handshake starts.
    asio::awaitable<void> waitForSession(Peer& peer, PacketBuffer packet);
    static bool seal(OutboundJob& job);
    // After a sealed packet's send: notes data that waits for an answer, and whether its keypair asks for
    // a rekey.
    void afterSend(OutboundJob& job, const std::error_code& ec);
    // Sends a sealed packet if the socket takes it now; false when sendSealed() must finish (the send
    // had to wait, or a rekey is due).
    bool trySendSealed(OutboundJob& job, HeldSnapshots& held);
    // Sends a sealed packet (unless done already), then starts a rekey when its keypair asks for one.
    asio::awaitable<void> sendSealed(OutboundJob job);
    // Readies, seals and sends one packet right away (keepalives, packets that waited for a session).
    asio::awaitable<void> sendPacket(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                     PacketBuffer packet);
    asio::awaitable<void> sendKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk);
    // Sends the packets that waited for a session; with none, a keepalive confirms the keys.
    asio::awaitable<void> flushStaged(Peer& peer, bool keepaliveIfEmpty);
    // The outbound path on two workers (DataLanes): a batch of packets read, routed and readied in order,
    // sealed, and sent in order.
    asio::awaitable<OutboundLanes::Read> readOutbound(OutboundLanes::Batch& batch);
    static asio::awaitable<void> outboundLoop(std::shared_ptr<Impl> self);

    // ---- receiving (device_receive.cpp) ----
    using InboundLanes = DataLanes<InboundJob, HeldSnapshots>;
    void received(Peer& peer, std::size_t bytes, const SocketAddress& source, TimePoint now);
    asio::awaitable<void> handleHandshakeMessage(std::shared_ptr<const Snapshot> snap, PacketBuffer buffer,
                                                 const SocketAddress& source);
    // Moves a transport data message of a known, unexpired keypair into `job`; false when it is dropped.
    bool readyData(const Snapshot& snap, PacketBuffer& buffer, const SocketAddress& source, InboundJob& job);
    static bool open(InboundJob& job);
    // An opened message, in order: the replay window, the session it confirms, the peer's endpoint and
    // counters, then the inner packet's checks. True when its packet is to be written (the buffer's window
    // set to it); what is to be awaited after is noted in the job.
    bool acceptData(InboundJob& job);
    // Accepts an opened message and writes its packet if the interface takes it now; false when
    // deliverData() must finish (the write had to wait, or staged packets or a rekey are due).
    bool tryDeliver(InboundJob& job, HeldSnapshots& held);
    asio::awaitable<void> deliverData(InboundJob job);
    // The inbound path on two workers (DataLanes): a batch of datagrams received, handshake messages handled
    // and data readied in order, opened, and delivered in order.
    asio::awaitable<InboundLanes::Read> readInbound(InboundLanes::Batch& batch, UdpReceiver& receiver);
    static asio::awaitable<void> receiveLoop(std::shared_ptr<Impl> self,
                                             std::shared_ptr<UdpReceiver> receiver);

    // ---- handshakes (device_handshake.cpp) ----
    // Sends a handshake initiation, unless one went out less than REKEY_TIMEOUT ago (`retry`
    // skips that check: the retry timer decided).
    asio::awaitable<std::error_code> initiate(Peer& peer, bool retry);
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
    asio::awaitable<void> retryHandshake(const PeerKeys& pk, TimerPass& pass);
    // Passive keepalive: data came in and nothing went out for KEEPALIVE_TIMEOUT.
    asio::awaitable<void> passiveKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                           const PeerTimes& times, TimerPass& pass);
    // Data went out and nothing came back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: a new handshake.
    asio::awaitable<void> handshakeForUnansweredData(const PeerKeys& pk, const PeerTimes& times,
                                                     TimerPass& pass);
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

    // One pool per direction and worker (DataLanes), so that a worker's buffers come back to it.
    std::array<BufferPool, 2> outPools_{BufferPool(256), BufferPool(256)};
    std::array<BufferPool, 2> inPools_{BufferPool(256), BufferPool(256)};
    BufferPool ctlPool_{64};
    OutboundLanes outbound_;  // the outbound task only
    InboundLanes inbound_;    // the inbound task only

    // The inbound path's reading, one worker at a time (under its reading token).
    Bytes32 cookieSecret_{};
    TimePoint cookieSecretAt_{};
    bool cookieSecretSet_ = false;
    TimePoint loadWindowStart_{};
    std::uint32_t loadCount_ = 0;
};

}  // namespace tulvo::wireguard
