// The device steps that several operations share: peer descriptions, snapshots, listen-port changes,
// handshake kicks, resume and connection rebuild.
#include <chrono>

#include "engine/async_util.hpp"
#include "engine/engine.hpp"
#include "logger/log.hpp"

namespace tulvo::engine {

using namespace std::chrono_literals;

namespace {

// Runs as a detached task, so it takes the shared pointer and the key by value and keeps both
// alive in its own frame. No caller sees a failure: both outcomes below go to the log.
asio::awaitable<void> kick_handshakes(std::shared_ptr<EngineShared> shared, Key32 key) {
    auto device = shared->device;
    wireguard::PublicKey pk{key};
    // Two layers of result: an empty one means the ten seconds ran out first, a present one
    // carries the device's own success or error.
    auto result = co_await with_timeout(*shared->clock, 10s, device->startHandshake(pk));
    if (!result) {
        TULVO_LOG(LogLevel::debug, kTargetEngine, "no handshake response yet; timers keep retrying");
    } else if (!result->ok()) {
        TULVO_LOG(LogLevel::debug, kTargetEngine,
                  format_text("could not start a handshake: {}", result->error().text()));
    }
}

}  // namespace

wireguard::DeviceOptions make_device_options(std::shared_ptr<async::Clock> clock, uint16_t mtu) {
    wireguard::DeviceOptions options;
    options.clock = std::move(clock);
    options.mtu = mtu;
    options.onTaskFailure = [](std::exception_ptr error) {
        engine_panic_hook(error, std::source_location::current());
    };
    return options;
}

wireguard::PeerConfig make_device_peer(const PeerSettings& peer) {
    wireguard::PeerConfig out;
    out.publicKey.bytes = peer.public_key;
    if (peer.preshared_key)
        out.presharedKey.emplace(std::span<const uint8_t, 32>(peer.preshared_key->bytes()));
    out.endpoint = peer.endpoint;
    out.allowedIps = peer.allowed_ips;
    out.persistentKeepalive = peer.persistent_keepalive;
    return out;
}

// Entries in peer_activity are created on first sight and are not removed here, even when the
// device stops listing the peer.
PeerSnapshot snapshot_peers(EngineShared& shared, DeviceState& state) {
    PeerSnapshot snap;
    const Instant now = shared.clock->now();
    snap.listen_port = shared.device->listenPort();
    for (const wireguard::PeerInfo& info : shared.device->peers()) {
        PeerRecord r;
        r.public_key = info.publicKey.bytes;
        // An endpoint the device reports as invalid is left out of the record, just like a missing
        // one.
        if (info.endpoint && info.endpoint->isValid()) r.endpoint = *info.endpoint;
        r.rx_bytes = info.rxBytes;
        r.tx_bytes = info.txBytes;
        r.since_handshake = info.timeSinceLastHandshake;
        PeerActivity& a = state.peer_activity[r.public_key];
        // Without a session there is no age to read, and handshake_at keeps its earlier value, so
        // the last handshake stays known after the session ends.
        if (r.since_handshake) {
            // An age larger than the clock's own time would put the handshake before the epoch: at
            // 5 s on the clock, an age of 8 s gives minus 3 s. The stored time is dropped instead.
            if (*r.since_handshake <= now.time_since_epoch()) {
                a.handshake_at = now - *r.since_handshake;
            } else {
                a.handshake_at.reset();
            }
        }
        // Tests for a difference, not growth, so a counter that falls from 500 to 0 also counts as
        // a change. A new entry starts at 0, so a peer first seen with traffic is stamped now.
        if (r.tx_bytes != a.last_tx_bytes) {
            a.last_tx_bytes = r.tx_bytes;
            a.tx_changed_at = now;
        }
        snap.peers.push_back(std::move(r));
    }
    return snap;
}

asio::awaitable<std::optional<std::string>> set_listen_port(EngineShared& shared, uint16_t port) {
    wireguard::DeviceResult r = co_await shared.device->setListenPort(port);
    if (r.ok()) co_return std::nullopt;
    co_return r.error().text();
}

void abort_handshake_tasks(DeviceState& state) {
    auto tasks = std::move(state.handshake_tasks);
    state.handshake_tasks.clear();
    for (auto& t : tasks) t.abort();
}

// Finished tasks are dropped first, even when nothing new starts, which keeps the list from
// growing with each call. Kicks still running are left alone. A null filter means all peers; an
// empty one matches none.
void start_handshake_kick(const std::shared_ptr<EngineShared>& shared, DeviceState& state,
                          const std::vector<Key32>* filter) {
    std::erase_if(state.handshake_tasks, [](const async::Task<void>& t) { return t.finished(); });
    if (state.suspended || !shared->status->transport_up()) return;
    for (const PeerSettings& peer : state.config.peers) {
        if (filter != nullptr) {
            bool listed = false;
            // Compares canonical keys, so a listed key that differs from the configured one only
            // in bit 255 still matches.
            for (const Key32& k : *filter) listed = listed || same_public_key(k, peer.public_key);
            if (!listed) continue;
        }
        if (!peer.endpoint) continue;
        state.handshake_tasks.push_back(
            spawn_engine_task(shared->executor, kick_handshakes(shared, peer.public_key)));
    }
}

// Returns nothing on success and the error text on failure. It doesn't touch state.suspended, and
// while that flag is set the closing kick starts nothing, so a caller that wants handshakes clears
// it beforehand.
asio::awaitable<std::optional<std::string>> resume_device(std::shared_ptr<EngineShared> shared,
                                                          DeviceState& state) {
    wireguard::DeviceResult r = co_await shared->device->resume();
    if (!r.ok()) {
        std::string first = r.error().text();
        // A fixed port is not swapped for another one; with no peers, the first error is likewise
        // final.
        if (state.config.listen_port != 0 || state.config.peers.empty()) co_return first;
        TULVO_LOG(LogLevel::warn, kTargetEngine,
                  format_text("previous UDP port is gone ({}); taking a new one", first));
        auto second = co_await set_listen_port(*shared, 0);
        // Setting the port can succeed without a working transport, so the status is checked too.
        // The first error is returned, since it tells why the resume failed.
        if (second || !shared->status->transport_up()) co_return first;
    }
    start_handshake_kick(shared, state, nullptr);
    co_return std::nullopt;
}

// The order matters: kicks stop before the device they use is suspended, and the up bit is cleared
// before resuming, so the old transport's bit can't pass for a new one in the checks that follow.
asio::awaitable<std::optional<std::string>> rebuild_connection(std::shared_ptr<EngineShared> shared,
                                                               DeviceState& state) {
    abort_handshake_tasks(state);
    co_await shared->device->suspend();
    shared->status->mark_transport_down();
    co_return co_await resume_device(shared, state);
}

}  // namespace tulvo::engine
