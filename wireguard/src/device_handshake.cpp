/*
 * Runs both sides of the handshake: initiate() sends the first message, handleInitiation() answers
 * a peer's, handleResponse() completes our own, and startHandshake() lets a caller wait for
 * completion. Handshake state changes under peer.mutex, with keysMutex nested inside it for the
 * keypairs and the pending index that snapshots copy. Both locks are released before publish(),
 * which takes stateMutex_ and then keysMutex. Publishing comes before sending, so that an answer
 * already finds its index in the snapshot.
 */
#include "device_impl.hpp"

namespace tulvo::wireguard {

using namespace detail;

asio::awaitable<std::error_code> Device::Impl::initiate(Peer& peer, bool retry) {
    std::uint8_t msg[noise::kInitiationSize];
    {
        std::lock_guard lock(peer.mutex);
        const TimePoint now = clock_->now();
        // A skipped call returns success and changes nothing, so an empty error code does not
        // prove that a message was sent.
        if (!retry && peer.lastInitiationSent != kNever &&
            now - fromTicks(peer.lastInitiationSent) < kRekeyTimeout) {
            co_return std::error_code{};
        }
        if (!peer.endpoint.load()) {
            logNoEndpoint(peer);
            co_return std::make_error_code(std::errc::destination_address_required);
        }
        // Further calls during an attempt leave attemptStarted alone, so the attempt's age counts
        // from its first initiation.
        if (!retry && !peer.attempting) {
            peer.attempting = true;
            peer.attemptStarted = now;
        }
        Tai64n ts = tai64n(clock_->wallNow());
        // TAI64N is big-endian, so memcmp orders the stamps by time. If the wall clock stood still
        // or went back, the last stamp is raised by one with carry: an ending of 01 ff becomes 02
        // 00. The responder drops a stamp that is not newer than the last it took.
        if (std::memcmp(ts.data(), peer.lastTimestampSent.data(), ts.size()) <= 0) {
            ts = peer.lastTimestampSent;  // keep them strictly increasing
            for (int i = 11; i >= 0 && ++ts[i] == 0; --i) {
            }
        }
        std::uint32_t index = registry_->allocate();
        noise::InitiatorState state;
        Bytes32 eph = dhGenerate();
        bool ok = noise::createInitiation(msg, state, *peer.identity, peer.statics, eph, ts, index);
        wipe(eph);
        if (!ok) {
            registry_->release(index);
            co_return std::make_error_code(std::errc::invalid_argument);
        }
        peer.lastTimestampSent = ts;
        // The order matters: mac1 covers the finished message, and mac2 covers mac1 as well. The
        // mac1 is kept because a cookie reply is authenticated against it.
        noise::writeMac1(msg, sizeof msg, peer.statics.mac1Key);
        bool fresh =
            peer.cookieReceived != kNever && now - fromTicks(peer.cookieReceived) < kCookieRefreshTime;
        noise::writeMac2(msg, sizeof msg, fresh ? &peer.cookie : nullptr);
        std::memcpy(peer.lastMac1.data(), msg + sizeof msg - noise::kMac1FromEnd, 16);
        peer.hasLastMac1 = true;
        // Only one initiation is outstanding per peer. Once it is replaced, a late response to the
        // older one fails the localIndex check in handleResponse().
        if (peer.initiation) registry_->release(peer.initiation->localIndex);
        peer.initiation.emplace(state);
        peer.lastInitiationSent = ticks(now);
        peer.nextRetryAt = now + kRekeyTimeout + milliseconds(randomUniform(kRekeyJitterMax.count() + 1));
        std::lock_guard keys(peer.keysMutex);
        peer.pendingIndex = index;
    }
    publish();
    log(LogLevel::debug, kHandshakeLogTarget, "sending handshake initiation", LogField{"retry", retry});
    // Taken after publish() and held here, because sendTo() gets only a reference and may suspend.
    const auto snap = snapshot();
    co_return co_await sendTo(*snap, peer, {msg, sizeof msg});
}

asio::awaitable<void> Device::Impl::handleInitiation(std::shared_ptr<const Snapshot> snap,
                                                     const std::uint8_t* msg, const SocketAddress& source) {
    // The checks run from cheap to costly: mac1 needs only hashing, then the load gate, and only
    // then the key agreement that reveals who is calling.
    if (!noise::checkMac1(msg, noise::kInitiationSize, snap->identity->mac1Key)) co_return;
    if (!co_await admitHandshake(snap, msg, noise::kInitiationSize, source)) co_return;
    noise::ConsumedInitiation ci;
    if (!noise::consumeInitiationStatic(msg, ci, *snap->identity)) co_return;
    PublicKey remote;
    remote.bytes = ci.remoteStatic;
    auto found = snap->byKey.find(remote);
    if (found == snap->byKey.end()) {
        log(LogLevel::debug, kHandshakeLogTarget, "initiation from an unknown peer");
        co_return;
    }
    auto peerPtr = snap->peers[found->second].peer;
    Peer& peer = *peerPtr;
    const TimePoint now = clock_->now();
    std::uint8_t response[noise::kResponseSize];
    {
        std::lock_guard lock(peer.mutex);
        // The timestamp is decrypted with peer.statics, which setPrivateKey() may replace, hence
        // the lock. An equal timestamp counts as a replay too.
        if (!noise::consumeInitiationTimestamp(msg, ci, peer.statics)) co_return;
        if (std::memcmp(ci.timestamp.data(), peer.latestTimestamp.data(), ci.timestamp.size()) <= 0) {
            log(LogLevel::debug, kHandshakeLogTarget, "replayed initiation dropped");
            co_return;
        }
        if (peer.lastInitiationConsumed != kNever &&
            now - fromTicks(peer.lastInitiationConsumed) < kInitiationFloodInterval) {
            log(LogLevel::debug, kHandshakeLogTarget, "initiation flood: dropped");
            co_return;
        }
        std::uint32_t index = registry_->allocate();
        noise::TransportKeys keys;
        Bytes32 eph = dhGenerate();
        bool ok = noise::createResponse(response, keys, ci, peer.statics, eph, index);
        wipe(eph);
        if (!ok) {
            registry_->release(index);
            co_return;
        }
        // Recorded only once the response exists, so a message that failed earlier uses up neither
        // the timestamp nor the flood interval.
        peer.latestTimestamp = ci.timestamp;
        peer.lastInitiationConsumed = ticks(now);
        noise::writeMac1(response, sizeof response, peer.statics.mac1Key);
        bool fresh =
            peer.cookieReceived != kNever && now - fromTicks(peer.cookieReceived) < kCookieRefreshTime;
        noise::writeMac2(response, sizeof response, fresh ? &peer.cookie : nullptr);
        std::memcpy(peer.lastMac1.data(), response + sizeof response - noise::kMac1FromEnd, 16);
        peer.hasLastMac1 = true;
        auto kp = std::make_shared<Keypair>(keys, index, ci.remoteIndex, false, now, registry_);
        std::lock_guard keysLock(peer.keysMutex);
        // The responder's new keypair waits in next, since nothing yet proves that the peer
        // received the response; current stays in use meanwhile. An unconfirmed keypair from an
        // earlier initiation is replaced.
        peer.next = std::move(kp);
    }
    publish();
    received(peer, noise::kInitiationSize, source, now);
    log(LogLevel::debug, kHandshakeLogTarget, "sending handshake response");
    const auto latestSnap = snapshot();
    co_await sendTo(*latestSnap, peer, {response, sizeof response});
}

asio::awaitable<void> Device::Impl::handleResponse(std::shared_ptr<const Snapshot> snap,
                                                   const std::uint8_t* msg, const SocketAddress& source) {
    if (!noise::checkMac1(msg, noise::kResponseSize, snap->identity->mac1Key)) co_return;
    if (!co_await admitHandshake(snap, msg, noise::kResponseSize, source)) co_return;
    // Bytes 8 to 11 hold the index we chose for the initiation, and bytes 4 to 7 the sender's own
    // index.
    std::uint32_t receiver = noise::readLe32(msg + 8);
    auto entry = snap->indices.find(receiver);
    // publishLocked() enters a pending initiation with a null keypair. An index that already has
    // one belongs to an established session, as with a repeated response.
    if (entry == snap->indices.end() || entry->second.keypair) co_return;
    auto peerPtr = snap->peers[entry->second.peer].peer;
    Peer& peer = *peerPtr;
    const TimePoint now = clock_->now();
    {
        std::lock_guard lock(peer.mutex);
        // The snapshot may be older than the peer's state, since admitHandshake() can suspend, so
        // the initiation is checked again under the lock.
        if (!peer.initiation || peer.initiation->localIndex != receiver) co_return;
        noise::TransportKeys keys;
        // A response that fails here leaves the initiation in place, and a valid one can still
        // complete it.
        if (!noise::consumeResponse(msg, keys, *peer.initiation, *peer.identity, peer.statics)) co_return;
        auto kp = std::make_shared<Keypair>(keys, receiver, noise::readLe32(msg + 4), true, now, registry_);
        peer.initiation.reset();  // its index now belongs to the keypair
        peer.attempting = false;
        std::lock_guard keysLock(peer.keysMutex);
        peer.pendingIndex.reset();
        // With current A, next B and new keypair C, the result is previous B and current C, and A
        // is let go. Without B, previous becomes A. The move leaves next empty either way.
        if (peer.next) {
            peer.previous = std::move(peer.next);
        } else {
            peer.previous = std::move(peer.current);
        }
        peer.current = std::move(kp);
    }
    peer.lastHandshake.store(ticks(now), std::memory_order_relaxed);
    publish();
    received(peer, noise::kResponseSize, source, now);
    log(LogLevel::debug, kHandshakeLogTarget, "handshake completed (initiator)");
    peer.handshakeDone.notifyAll();
    // The responder holds its keypair in next until data arrives under it, so the initiator sends
    // at once, if only a keepalive.
    co_await flushStaged(peer, true);
}

asio::awaitable<DeviceResult> Device::Impl::startHandshake(const PublicKey& key) {
    if (state_ == State::stopped) co_return DeviceError(DeviceErrorCode::stopped);
    auto peer = findPeer(key);
    if (!peer) co_return DeviceError(DeviceErrorCode::noSuchPeer);
    if (state_ != State::running || !hasConnection())
        co_return DeviceError(DeviceErrorCode::noActiveConnection);
    if (!peer->endpoint.load()) {
        co_return DeviceError(DeviceErrorCode::io,
                              std::make_error_code(std::errc::destination_address_required));
    }
    // Read before initiate(), because the handshake can complete while the send is suspended; a
    // count read afterwards would miss that and wait for another change.
    const std::uint64_t seen = peer->handshakeDone.generation();
    auto ec = co_await initiate(*peer, false);
    if (ec) co_return DeviceError(DeviceErrorCode::io, ec);
    co_await peer->handshakeDone.waitChange(seen);
    // removePeer() wakes this wait as well, so waking alone does not mean success and the state is
    // read again.
    if (state_ == State::stopped) co_return DeviceError(DeviceErrorCode::stopped);
    if (peer->removed) co_return DeviceError(DeviceErrorCode::noSuchPeer);
    co_return DeviceResult{};
}

}  // namespace tulvo::wireguard
