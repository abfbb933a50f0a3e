// The WireGuard device: Noise IKpsk2 handshakes, cookies, keypair rotation and rekeying, the
// anti-replay window, cryptokey routing, the protocol's timers, roaming and keepalives, over a
// UDP transport and a packet I/O that the host provides.
//
// Threads: every task of the device runs on the executor given to create(), typically an
// io_context with two worker threads. The outbound path (read, route, encrypt, send) and the
// inbound path (receive, decrypt, check, deliver) run as separate tasks that share no lock, and
// each of them runs on two workers that take turns at reading batches of packets, so one busy
// direction can use both threads while its packets leave in the order they were read. The
// configuration calls below are safe from any thread; the
// asynchronous ones (start, stop, suspend, resume, setListenPort, startHandshake) must not run
// concurrently with each other (the host serialises them).
#pragma once

#include "wireguard/address.hpp"
#include "wireguard/keys.hpp"
#include "wireguard/log.hpp"
#include "wireguard/transport.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tulvo::async {
class Clock;
}

namespace tulvo::wireguard {

enum class DeviceErrorCode {
    noSuchPeer,          // "no such peer"
    noActiveConnection,  // "no active connection": the device has no UDP socket
    bind,                // the UDP socket could not be opened; carries the system error
    io,                  // a send failed; carries the system error
    stopped,             // "the device has stopped"
    notStarted,          // "the device has not been started"
};

class DeviceError {
  public:
    DeviceError(DeviceErrorCode code, std::error_code systemError = {}, std::uint16_t port = 0);
    DeviceErrorCode code() const { return code_; }
    std::error_code systemError() const { return systemError_; }
    // English text, e.g. "no such peer" or "failed to bind the UDP socket on port 51820: Address
    // already in use (os error 98)".
    const std::string& text() const { return text_; }

  private:
    DeviceErrorCode code_;
    std::error_code systemError_;
    std::string text_;
};

// Success, or the error of a failed device operation.
class [[nodiscard]] DeviceResult {
  public:
    DeviceResult() = default;
    DeviceResult(DeviceError error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose
    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const DeviceError& error() const { return *error_; }

  private:
    std::optional<DeviceError> error_;
};

struct PeerConfig {
    PublicKey publicKey;
    std::optional<SecretKey> presharedKey;
    std::optional<SocketAddress> endpoint;
    std::vector<IpNetwork> allowedIps;                 // in this order
    std::optional<std::uint16_t> persistentKeepalive;  // seconds; absent or 0 = off
};

// An in-place change of a peer: only the aspects whose flag is set change; the peer's sessions,
// counters and roaming state are kept.
struct PeerUpdate {
    bool setEndpoint = false;
    std::optional<SocketAddress> endpoint;  // absent: forget the endpoint
    bool setPersistentKeepalive = false;
    std::optional<std::uint16_t> persistentKeepalive;
    bool setPresharedKey = false;
    std::optional<SecretKey> presharedKey;  // absent: no preshared key
    bool setAllowedIps = false;
    std::vector<IpNetwork> allowedIps;
};

// A peer as the device has it now.
struct PeerInfo {
    PublicKey publicKey;
    std::optional<SocketAddress> endpoint;  // the current one (after roaming)
    std::vector<IpNetwork> allowedIps;
    std::optional<std::uint16_t> persistentKeepalive;
    bool hasPresharedKey = false;
    // Present only while the peer has a current session: time since its handshake completed.
    std::optional<std::chrono::nanoseconds> timeSinceLastHandshake;
    // An initiation has been sent and no response has arrived yet.
    bool handshakePending = false;
    // Bytes of the UDP datagrams received from and sent to the peer (handshakes included).
    std::uint64_t rxBytes = 0;
    std::uint64_t txBytes = 0;

    bool hasSession() const { return timeSinceLastHandshake.has_value(); }
};

struct DeviceOptions {
    // Time source of every timer and age; the system clock when null.
    std::shared_ptr<async::Clock> clock;
    // Above this many handshake messages per second the device is under load and answers
    // handshake messages without a valid mac2 with a cookie reply instead of doing DH work.
    std::uint32_t underLoadHandshakesPerSecond = 256;
    // MTU of the tunnel interface, for padding; setMtu() changes it.
    std::uint16_t mtu = 1420;
    // Called with the exception that escaped one of the device's own tasks (outbound, inbound or
    // timers), on that task's thread, before the task ends; not for a task the device ends itself.
    // The device then goes on without that task until its connection is opened again (resume()
    // after suspend(), or setListenPort() to another port), which starts it anew. An exception
    // thrown by the callback is ignored. Without a callback the failure is logged as an error.
    std::function<void(std::exception_ptr)> onTaskFailure;
};

class Device {
  public:
    static std::shared_ptr<Device> create(asio::any_io_executor executor, const SecretKey& privateKey,
                                          std::uint16_t listenPort, std::shared_ptr<UdpTransportFactory> udp,
                                          std::shared_ptr<PacketIo> packets, std::shared_ptr<LogSink> log,
                                          DeviceOptions options = {});
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Runs the first bind on the listen port and starts the device's tasks. Fails with the bind's
    // error (the device stays unstarted).
    asio::awaitable<DeviceResult> start();
    // Ends every task, drops the connection and wipes all keys. Idempotent.
    asio::awaitable<void> stop();
    // Drops the UDP connection (the device neither sends nor receives on UDP until resumed).
    // Sessions and timers are kept. Suspending a suspended device does nothing more.
    asio::awaitable<void> suspend();
    // Opens the UDP connection again on the port in use before (when none is open). On failure the
    // device is no longer suspended but has no connection.
    asio::awaitable<DeviceResult> resume();
    // Sets the listen port (0: the system chooses); when it differs from the current one and the
    // device is running and not suspended, reopens the connection on it. The port is kept even when
    // the reopening fails.
    asio::awaitable<DeviceResult> setListenPort(std::uint16_t port);
    // The port in use (after a bind, the socket's actual local port).
    std::uint16_t listenPort() const;
    // True while a UDP connection is open.
    bool hasActiveConnection() const;
    bool isSuspended() const;

    // Changes the device's identity; every session and pending handshake is dropped.
    void setPrivateKey(const SecretKey& privateKey);
    PublicKey publicKey() const;
    // Adds a peer; a peer with this key already present is updated with every aspect of `peer`.
    void addPeer(const PeerConfig& peer);
    // False when there is no such peer.
    bool updatePeer(const PublicKey& publicKey, const PeerUpdate& update);
    // False when there is no such peer. The peer's sessions are dropped and its keys wiped.
    bool removePeer(const PublicKey& publicKey);
    std::vector<PeerInfo> peers() const;
    void setMtu(std::uint16_t mtu);
    std::uint16_t mtu() const;

    // Sends a handshake initiation to the peer now (unless one went out less than REKEY_TIMEOUT
    // ago) and completes when a handshake with it has completed after the call. Errors: no such
    // peer, no active connection, the peer has no endpoint (Io with EDESTADDRREQ), a send error.
    // Waits without a limit of its own; cancel it to stop waiting (the device's timers go on).
    asio::awaitable<DeviceResult> startHandshake(const PublicKey& publicKey);

    class Impl;

  private:
    explicit Device(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

// The implementation's name and version, e.g. "tulvo-wireguard 1.0".
const char* implementationVersion();

}  // namespace tulvo::wireguard
