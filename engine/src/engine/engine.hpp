// What a running engine's tasks share, and the device steps and operations that work on it.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/config.hpp"
#include "engine/engine_status.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/task.hpp"
#include "wireguard/device.hpp"

namespace tulvo::engine {

using Instant = async::Clock::time_point;

struct Key32Hash {
    size_t operator()(const Key32& k) const {
        size_t h;
        std::memcpy(&h, k.data(), sizeof h);
        return h;
    }
};

// The engine's memory of a peer between snapshots.
struct PeerActivity {
    uint64_t last_tx_bytes = 0;
    std::optional<Instant> handshake_at;   // the last completed handshake the engine has seen
    std::optional<Instant> tx_changed_at;  // when a snapshot last saw the sent counter change
};

// The data guarded by the device's operation lock.
struct DeviceState {
    EngineSettings config;  // the configuration in force
    std::vector<async::Task<void>> handshake_tasks;
    std::unordered_map<Key32, PeerActivity, Key32Hash> peer_activity;
    bool suspended = false;
};

struct EngineShared {
    asio::any_io_executor executor;
    std::shared_ptr<async::Clock> clock;
    std::shared_ptr<wireguard::Device> device;
    std::shared_ptr<EngineStatus> status;
    // Held by every operation that touches the device or the UDP transport, for its whole run.
    async::AsyncMutex operation_lock;
    DeviceState state;  // only under operation_lock
};

// How an operation ended: done, done with a note (in force, something is still being retried), or failed.
struct OperationOutcome {
    enum class Kind { done, note, failed };
    Kind kind = Kind::done;
    std::string text;

    static OperationOutcome done(std::string text = {}) { return {Kind::done, std::move(text)}; }
    static OperationOutcome note(std::string text) { return {Kind::note, std::move(text)}; }
    static OperationOutcome failed(std::string text) { return {Kind::failed, std::move(text)}; }
};

// One peer as the device reports it.
struct PeerRecord {
    Key32 public_key{};
    std::optional<wireguard::SocketAddress> endpoint;
    uint64_t rx_bytes = 0;
    uint64_t tx_bytes = 0;
    std::optional<std::chrono::nanoseconds> since_handshake;  // present only while the peer has a session
};

struct PeerSnapshot {
    uint16_t listen_port = 0;
    std::vector<PeerRecord> peers;
};

// The WireGuard device's options for an engine: its clock and MTU, and every exception that escapes one of
// the device's own tasks reported as a panic (so the supervisor's rebuild brings the task back).
wireguard::DeviceOptions make_device_options(std::shared_ptr<async::Clock> clock, uint16_t mtu);

// ---- device steps (operation lock held by the caller) ----

wireguard::PeerConfig make_device_peer(const PeerSettings& peer);

// Reads the device's peers and brings peer_activity up to date with one reading of the clock.
PeerSnapshot snapshot_peers(EngineShared& shared, DeviceState& state);

// Sets the device's listen port (reopening its socket when it differs); the device's error text on failure.
asio::awaitable<std::optional<std::string>> set_listen_port(EngineShared& shared, uint16_t port);

// Cancels every handshake-kick task and empties the list.
void abort_handshake_tasks(DeviceState& state);

// Starts one kick task per peer with an endpoint (restricted to `filter` when given), unless suspended or
// without a UDP transport.
void start_handshake_kick(const std::shared_ptr<EngineShared>& shared, DeviceState& state,
                          const std::vector<Key32>* filter);

// Resumes the device; with a listen port of 0 and peers, takes a new port when the previous one is gone.
asio::awaitable<std::optional<std::string>> resume_device(std::shared_ptr<EngineShared> shared,
                                                          DeviceState& state);

// Suspend, mark the transport down, resume: a new UDP transport on the current interface and port.
asio::awaitable<std::optional<std::string>> rebuild_connection(std::shared_ptr<EngineShared> shared,
                                                               DeviceState& state);

// ---- operations (each takes the operation lock itself) ----

asio::awaitable<OperationOutcome> apply_config(std::shared_ptr<EngineShared> shared, EngineSettings settings);
asio::awaitable<OperationOutcome> suspend_operation(std::shared_ptr<EngineShared> shared);
asio::awaitable<OperationOutcome> resume_operation(std::shared_ptr<EngineShared> shared);
asio::awaitable<OperationOutcome> rebind_task(std::shared_ptr<EngineShared> shared);
asio::awaitable<OperationOutcome> kick_operation(std::shared_ptr<EngineShared> shared);
// The statistics document, as the text of a done outcome.
asio::awaitable<OperationOutcome> stats_snapshot_json(std::shared_ptr<EngineShared> shared);

}  // namespace tulvo::engine
