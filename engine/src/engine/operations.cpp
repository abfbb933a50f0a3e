// The engine operations behind the entry points: apply, suspend, resume, rebind, the start's first
// operation, and the statistics document.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "logger/log.hpp"

namespace tulvo::engine {

using namespace std::chrono_literals;

namespace {

wireguard::PublicKey device_key(const Key32& k) {
    return wireguard::PublicKey{k};
}

// X25519 base multiplication in libsodium clamps the scalar itself, so two private keys that
// differ only in the clamped bits give the same public key. That is why apply_config compares
// these results, not the raw private keys, to decide whether the identity changed.
Key32 derived_public_key(const SecretKey& k) {
    Key32 out;
    crypto_scalarmult_base(out.data(), k.bytes().data());
    return out;
}

}  // namespace

// Compares each setting with the one in force and passes only differences to the device. The
// listen port goes first because it is the one step that can end in a failed outcome, and at that
// point no peer or key has been touched. Both parameters are taken by value, so they live in the
// coroutine frame even if the caller stops waiting.
asio::awaitable<OperationOutcome> apply_config(std::shared_ptr<EngineShared> shared,
                                               EngineSettings settings) {
    // The guard also lives in the frame, so the lock is held across each co_await below until
    // co_return. The references into the shared state rely on that.
    auto guard = co_await shared->operation_lock.lock();
    DeviceState& state = shared->state;
    EngineSettings& config = state.config;
    EngineStatus& status = *shared->status;
    wireguard::Device& device = *shared->device;

    snapshot_peers(*shared, state);

    // Must be worked out before the configuration is replaced further down, after which both sides
    // would be equal.
    const bool bind_changed = settings.bind_interface_index != config.bind_interface_index;
    // Published before the port change and put back if that fails, so the status and the
    // configuration in force agree again.
    status.bind_interface_index.store(settings.bind_interface_index);

    if (settings.listen_port != config.listen_port) {
        auto error = co_await set_listen_port(*shared, settings.listen_port);
        if (error) {
            status.bind_interface_index.store(config.bind_interface_index);
            // The configuration still holds the old port here, since it is assigned only after
            // success. If the old port cannot be reopened either, a background retry is requested,
            // but the caller still gets the first error.
            auto restore = co_await set_listen_port(*shared, config.listen_port);
            if (restore) {
                TULVO_LOG(LogLevel::error, kTargetEngine, "could not restore the previous listen port yet");
                status.transport_retry.notify();
            }
            co_return OperationOutcome::failed(
                format_text("failed to listen on port {}: {}", settings.listen_port, *error));
        }
        config.listen_port = settings.listen_port;
    }

    // Keyed by the canonical form so that different encodings of one public key meet in one entry.
    // The pointers lead into config.peers and are valid only until config is overwritten.
    std::map<Key32, const PeerSettings*> in_force;
    for (const PeerSettings& p : config.peers) in_force.emplace(canonical_public_key(p.public_key), &p);
    const bool key_changed =
        derived_public_key(settings.private_key) != derived_public_key(config.private_key);

    std::vector<Key32> to_remove;
    for (const auto& [canonical, p] : in_force) {
        const bool kept =
            std::any_of(settings.peers.begin(), settings.peers.end(),
                        [&](const PeerSettings& n) { return same_public_key(n.public_key, p->public_key); });
        if (!kept) to_remove.push_back(p->public_key);
    }
    // Counts peers, for the log only: two removed, one added and one updated give 4. A new port,
    // MTU or private key does not add to it.
    uint64_t changed = to_remove.size();
    std::vector<Key32> to_greet;

    // The device's configuration calls; the operation lock keeps every other change out meanwhile.
    if (key_changed)
        device.setPrivateKey(
            wireguard::SecretKey(std::span<const uint8_t, 32>(settings.private_key.bytes())));
    for (const Key32& k : to_remove) device.removePeer(device_key(k));
    for (const PeerSettings& peer : settings.peers) {
        auto it = in_force.find(canonical_public_key(peer.public_key));
        if (it == in_force.end()) {
            device.addPeer(make_device_peer(peer));
            to_greet.push_back(peer.public_key);
            ++changed;
            continue;
        }
        const PeerSettings& old = *it->second;
        // Each set flag tells the device that the field beside it is to be replaced; fields
        // without a flag keep their present value.
        wireguard::PeerUpdate update;
        if (peer.endpoint != old.endpoint) {
            update.setEndpoint = true;
            update.endpoint = peer.endpoint;
        }
        if (peer.persistent_keepalive != old.persistent_keepalive) {
            update.setPersistentKeepalive = true;
            update.persistentKeepalive = peer.persistent_keepalive;
        }
        if (peer.preshared_key != old.preshared_key) {
            update.setPresharedKey = true;
            // With the flag set and no value, the update stands for removing the preshared key, so
            // the flag must not depend on the new key being present.
            if (peer.preshared_key) {
                update.presharedKey.emplace(std::span<const uint8_t, 32>(peer.preshared_key->bytes()));
            }
        }
        if (peer.allowed_ips != old.allowed_ips) {
            update.setAllowedIps = true;
            // Goes through the same conversion as a newly added peer, so both paths give the
            // device the same form.
            update.allowedIps = make_device_peer(peer).allowedIps;
        }
        // An unchanged peer gets no device call at all, so reapplying an identical configuration
        // leaves its session alone.
        if (update.setEndpoint || update.setPersistentKeepalive || update.setPresharedKey ||
            update.setAllowedIps) {
            device.updatePeer(device_key(old.public_key), update);
            ++changed;
            // A peer whose endpoint was taken away is updated but not greeted, as the
            // configuration gives no address to send to.
            if (update.setEndpoint && peer.endpoint) to_greet.push_back(peer.public_key);
        }
    }
    // The device keeps its socket across a change of private key, so there is no reopening to fail here.

    if (settings.mtu != config.mtu) device.setMtu(settings.mtu);

    // Without this, a peer added back later could show the handshake age of its earlier life in
    // the statistics.
    for (const Key32& k : to_remove) state.peer_activity.erase(k);

    // Read before the move, which leaves settings.peers unspecified.
    const size_t peer_count = settings.peers.size();
    config = std::move(settings);  // the old configuration's keys are wiped as it is dropped

    TULVO_LOG(LogLevel::info, kTargetEngine, "configuration applied",
              {log_field("peers", peer_count), log_field("changed", changed),
               log_field("key_changed", key_changed)});

    // While suspended, the new configuration is only stored; resume_operation brings the
    // connection up with it.
    if (state.suspended) co_return OperationOutcome::done();

    // A missing socket matters only when there are peers to reach, so an empty peer list does not
    // cause a rebuild by itself.
    if (bind_changed || (!status.transport_up() && !config.peers.empty())) {
        auto error = co_await rebuild_connection(shared, state);
        // The configuration is already in force, so this is a note and not a failure;
        // tulvo_reconfigure returns 1 for it.
        if (error) {
            status.transport_retry.notify();
            co_return OperationOutcome::note(
                format_text("configuration applied, but the UDP socket could not be bound: {}; retrying in "
                            "the background",
                            *error));
        }
        co_return OperationOutcome::done();
    }
    // A new private key affects the sessions of all peers, so the list of added and re-addressed
    // ones is not enough then.
    start_handshake_kick(shared, state, key_changed ? nullptr : &to_greet);
    co_return OperationOutcome::done();
}

// Handshake tasks are aborted before the device goes down. The suspended flag then makes
// apply_config and rebind_task leave the sockets alone until resume_operation clears it.
asio::awaitable<OperationOutcome> suspend_operation(std::shared_ptr<EngineShared> shared) {
    auto guard = co_await shared->operation_lock.lock();
    DeviceState& state = shared->state;
    abort_handshake_tasks(state);
    snapshot_peers(*shared, state);
    co_await shared->device->suspend();
    shared->status->mark_transport_down();
    state.suspended = true;
    co_return OperationOutcome::done();
}

asio::awaitable<OperationOutcome> resume_operation(std::shared_ptr<EngineShared> shared) {
    auto guard = co_await shared->operation_lock.lock();
    DeviceState& state = shared->state;
    if (state.suspended) {
        // Cleared before the attempt, so a failure leaves the engine resumed but without a socket,
        // with a retry requested. A second resume then skips this branch and reports success or
        // "no UDP socket yet" from the transport's state.
        state.suspended = false;
        auto error = co_await resume_device(shared, state);
        if (error) {
            shared->status->transport_retry.notify();
            co_return OperationOutcome::failed(
                format_text("failed to resume: {}; retrying in the background", *error));
        }
        co_return OperationOutcome::done();
    }
    if (!state.config.peers.empty() && !shared->status->transport_up()) {
        co_return OperationOutcome::failed("no UDP socket yet; retrying in the background");
    }
    co_return OperationOutcome::done();
}

asio::awaitable<OperationOutcome> rebind_task(std::shared_ptr<EngineShared> shared) {
    auto guard = co_await shared->operation_lock.lock();
    DeviceState& state = shared->state;
    // Reports success without opening anything, because resuming is what brings the sockets back.
    if (state.suspended) co_return OperationOutcome::done();
    auto error = co_await rebuild_connection(shared, state);
    if (!error) {
        TULVO_LOG(LogLevel::info, kTargetEngine, "UDP sockets rebound");
        co_return OperationOutcome::done();
    }
    shared->status->transport_retry.notify();
    co_return OperationOutcome::failed(
        format_text("failed to rebind: {}; retrying in the background", *error));
}

asio::awaitable<OperationOutcome> kick_operation(std::shared_ptr<EngineShared> shared) {
    auto guard = co_await shared->operation_lock.lock();
    start_handshake_kick(shared, shared->state, nullptr);
    co_return OperationOutcome::done();
}

asio::awaitable<OperationOutcome> stats_snapshot_json(std::shared_ptr<EngineShared> shared) {
    auto guard = co_await shared->operation_lock.lock();
    DeviceState& state = shared->state;
    PeerSnapshot snap = snapshot_peers(*shared, state);
    const Instant now = shared->clock->now();

    // Peers are listed in configuration order, whatever order the device reports. With A and B
    // configured and B, A reported, the ranks are 1 and 0, so A comes first.
    std::unordered_map<Key32, size_t, Key32Hash> position;
    for (size_t i = 0; i < state.config.peers.size(); ++i) {
        position.emplace(canonical_public_key(state.config.peers[i].public_key), i);
    }
    const auto rank = [&](const PeerRecord& r) {
        auto it = position.find(canonical_public_key(r.public_key));
        // A peer the configuration does not know sorts last, and the stable sort keeps such peers
        // in the device's order.
        return it == position.end() ? SIZE_MAX : it->second;
    };
    std::stable_sort(snap.peers.begin(), snap.peers.end(),
                     [&](const PeerRecord& a, const PeerRecord& b) { return rank(a) < rank(b); });

    nlohmann::json peers = nlohmann::json::array();
    for (const PeerRecord& r : snap.peers) {
        nlohmann::json p = nlohmann::json::object();
        p["public_key"] = base64_key(r.public_key);
        p["endpoint"] =
            r.endpoint ? nlohmann::json(socket_address_text(*r.endpoint)) : nlohmann::json(nullptr);
        // The session flag comes from the device's record while the age comes from the engine's
        // own activity notes, so an age can appear without a session.
        const bool has_session = r.since_handshake.has_value();
        nlohmann::json age = nullptr;
        bool pending = false;
        auto it = state.peer_activity.find(r.public_key);
        if (it != state.peer_activity.end()) {
            const PeerActivity& a = it->second;
            if (a.handshake_at) {
                const auto d = now - *a.handshake_at;
                // A handshake time later than now counts as age 0, and fractions are cut: 2.9 s
                // gives 2. Without a recorded handshake the age stays null.
                age = d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
            }
            // Data sent without a session suggests a handshake under way, but only for a while: 14
            // s after the last change the peer is pending, at 15 s it no longer is.
            if (!has_session && a.tx_changed_at) pending = now - *a.tx_changed_at < 15s;
        }
        p["last_handshake_age_secs"] = age;
        p["has_session"] = has_session;
        p["handshake_pending"] = pending;
        p["rx_bytes"] = r.rx_bytes;
        p["tx_bytes"] = r.tx_bytes;
        peers.push_back(std::move(p));
    }
    nlohmann::json doc = nlohmann::json::object();
    doc["listen_port"] = snap.listen_port;
    doc["peers"] = std::move(peers);
    doc["transport_up"] = shared->status->transport_up();
    doc["tun_closed"] = shared->status->tun_closed.load();
    co_return OperationOutcome::done(doc.dump());
}

}  // namespace tulvo::engine
