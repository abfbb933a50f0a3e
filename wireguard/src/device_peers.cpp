/*
 * Keeps the peers, keys and settings, and builds from them the snapshot that the data path reads
 * without locking each peer. A change to the peer list, identity, MTU or keys is followed by a new
 * snapshot and a higher generation_, which readers compare with their copy's to learn that it is
 * stale. Endpoints and keepalive intervals are stored straight in the shared Peer and need no new
 * snapshot. Since publishLocked() takes keysMutex under stateMutex_, nothing may wait for
 * stateMutex_ while holding keysMutex.
 */
#include "device_impl.hpp"

#include <algorithm>

namespace tulvo::wireguard {

using namespace detail;

namespace {

Bytes32 presharedBytes(const std::optional<SecretKey>& psk) {
    Bytes32 b{};
    if (psk) std::memcpy(b.data(), psk->bytes().data(), 32);
    return b;
}

}  // namespace

// The caller must hold stateMutex_, which also makes the relaxed read of generation_ sufficient:
// writers cannot overlap.
void Device::Impl::publishLocked() {
    auto s = std::make_shared<Snapshot>();
    s->generation = generation_.load(std::memory_order_relaxed) + 1;
    s->sender = binding_.sender;
    s->identity = identity_;
    s->mtu = mtu_;
    s->peers.reserve(peers_.size());
    // The position i links routes, byKey and indices to s->peers and holds only within this
    // snapshot. With peers A, B and C, removing B moves C from 2 to 1 in the next one.
    for (std::uint32_t i = 0; i < peers_.size(); ++i) {
        auto& p = peers_[i];
        PeerKeys pk{p, nullptr, nullptr, nullptr};
        std::optional<std::uint32_t> pending;
        {
            // One lock covers all four copies, so they show a single state of the peer and not
            // half of a handshake's rotation.
            std::lock_guard lock(p->keysMutex);
            pk.current = p->current;
            pk.previous = p->previous;
            pk.next = p->next;
            pending = p->pendingIndex;
        }
        // All three keypairs stay reachable by index, so messages under the previous or the
        // unconfirmed session still find theirs. The raw pointers stay valid because pk moves into
        // the same snapshot and owns them.
        for (auto* kp : {pk.current.get(), pk.previous.get(), pk.next.get()}) {
            if (kp) s->indices[kp->localIndex] = {i, kp};
        }
        if (pending) s->indices[*pending] = {i, nullptr};
        for (auto& net : p->allowedIps) s->routes.insert(net, i);
        s->byKey[p->publicKey] = i;
        s->peers.push_back(std::move(pk));
    }
    snapshot_ = std::move(s);
    // Stored after snapshot_, with release order to pair with the acquire in refresh() and
    // latest(). A reader that holds generation 7 and sees 8 then takes the lock and gets snapshot
    // 8 or a later one.
    generation_.store(snapshot_->generation, std::memory_order_release);
}

void Device::Impl::publish() {
    std::lock_guard lock(stateMutex_);
    publishLocked();
}

void Device::Impl::refresh(std::shared_ptr<const Snapshot>& local) const {
    if (!local || generation_.load(std::memory_order_acquire) != local->generation) {
        std::lock_guard lock(stateMutex_);
        local = snapshot_;
    }
}

const std::shared_ptr<const Snapshot>& Device::Impl::latest(HeldSnapshots& held) const {
    auto& list = held.list;
    // The new snapshot is appended and the old ones stay, because jobs of the batch hold raw
    // pointers into them. The returned reference points into the list, so it lasts only until the
    // list next changes.
    if (list.empty() || generation_.load(std::memory_order_acquire) != list.back()->generation) {
        std::lock_guard lock(stateMutex_);
        list.push_back(snapshot_);
    }
    return list.back();
}

std::shared_ptr<const Snapshot> Device::Impl::snapshot() const {
    std::lock_guard lock(stateMutex_);
    return snapshot_;
}

std::shared_ptr<Peer> Device::Impl::findPeer(const PublicKey& key) const {
    std::lock_guard lock(stateMutex_);
    for (auto& p : peers_) {
        if (p->publicKey == key) return p;
    }
    return nullptr;
}

void Device::Impl::setPrivateKey(const SecretKey& key) {
    auto identity = makeIdentity(key);
    std::vector<std::shared_ptr<Peer>> peers;
    {
        std::lock_guard lock(stateMutex_);
        identity_ = identity;
        // The list is copied so that the loop below can take each peer's mutex without holding
        // stateMutex_.
        peers = peers_;
        publishLocked();
    }
    for (auto& p : peers) {
        {
            std::lock_guard lock(p->mutex);
            // make() builds the statics anew, so the preshared key is carried over by hand.
            Bytes32 psk = p->statics.presharedKey;
            p->identity = identity;
            p->statics = noise::PeerStatics::make(*identity, p->publicKey.bytes, psk);
            wipe(psk);
            p->latestTimestamp = {};
            // The last initiation was made with the old identity and cannot complete any more; the
            // first one under the new identity must not wait out REKEY_TIMEOUT behind it.
            p->lastInitiationSent = kNever;
            p->lastInitiationConsumed = kNever;
            // kNever fails the freshness test, so a cookie received under the old identity no
            // longer goes into a mac2.
            p->cookieReceived = kNever;
            p->hasLastMac1 = false;
        }
        // Called after the block above ends, since dropKeys() locks the peer's mutex itself.
        // Sessions made with the old identity end here.
        dropKeys(*p);
    }
}

void Device::Impl::addPeer(const PeerConfig& config) {
    // A known key is updated in place with every field set, so an option absent from the config
    // clears the peer's old value.
    if (auto existing = findPeer(config.publicKey)) {
        PeerUpdate all;
        all.setEndpoint = all.setPersistentKeepalive = all.setPresharedKey = all.setAllowedIps = true;
        all.endpoint = config.endpoint;
        all.persistentKeepalive = config.persistentKeepalive;
        all.presharedKey = config.presharedKey;
        all.allowedIps = config.allowedIps;
        updatePeer(config.publicKey, all);
        return;
    }
    auto peer = std::make_shared<Peer>(config.publicKey);
    std::shared_ptr<const noise::Identity> identity;
    {
        std::lock_guard lock(stateMutex_);
        identity = identity_;
    }
    {
        std::lock_guard lock(peer->mutex);
        Bytes32 psk = presharedBytes(config.presharedKey);
        peer->identity = identity;
        peer->statics = noise::PeerStatics::make(*identity, config.publicKey.bytes, psk);
        peer->hasPresharedKey = config.presharedKey.has_value();
        wipe(psk);
    }
    peer->endpoint.store(config.endpoint);
    // Zero stands for no persistent keepalive; peers() turns it back into an empty value.
    peer->persistentKeepalive.store(config.persistentKeepalive.value_or(0));
    // The peer joins the list only when complete, so no snapshot shows it without its keys. Its
    // allowedIps are guarded by stateMutex_ and not by its own mutex.
    std::lock_guard lock(stateMutex_);
    peer->allowedIps = config.allowedIps;
    peers_.push_back(std::move(peer));
    publishLocked();
}

bool Device::Impl::updatePeer(const PublicKey& key, const PeerUpdate& update) {
    auto peer = findPeer(key);
    if (!peer) return false;
    if (update.setEndpoint) peer->endpoint.store(update.endpoint);
    if (update.setPersistentKeepalive)
        peer->persistentKeepalive.store(update.persistentKeepalive.value_or(0));
    if (update.setPresharedKey) {
        std::lock_guard lock(peer->mutex);
        Bytes32 psk = presharedBytes(update.presharedKey);
        // Existing keypairs are untouched; the handshake steps that follow read the new key.
        peer->statics.presharedKey = psk;
        peer->hasPresharedKey = update.presharedKey.has_value();
        wipe(psk);
    }
    if (update.setAllowedIps) {
        std::lock_guard lock(stateMutex_);
        peer->allowedIps = update.allowedIps;
        publishLocked();
    }
    return true;
}

bool Device::Impl::removePeer(const PublicKey& key) {
    std::shared_ptr<Peer> peer;
    {
        std::lock_guard lock(stateMutex_);
        auto it = std::find_if(peers_.begin(), peers_.end(), [&](auto& p) { return p->publicKey == key; });
        if (it == peers_.end()) return false;
        peer = *it;
        peers_.erase(it);
        publishLocked();
    }
    // Set before notifyAll(), so that a waiting startHandshake() wakes to see it and reports
    // noSuchPeer. dropKeys() runs outside stateMutex_ because its publish() takes that lock.
    peer->removed = true;
    dropKeys(*peer);
    peer->handshakeDone.notifyAll();
    return true;
}

std::vector<PeerInfo> Device::Impl::peers() const {
    std::vector<std::shared_ptr<Peer>> list;
    {
        std::lock_guard lock(stateMutex_);
        list = peers_;
    }
    const TimePoint now = clock_->now();
    std::vector<PeerInfo> out;
    // The locks are taken one after another and never nested, so an entry may mix values from
    // slightly different moments.
    for (auto& p : list) {
        PeerInfo info;
        info.publicKey = p->publicKey;
        info.endpoint = p->endpoint.load();
        info.persistentKeepalive = p->persistentKeepalive.load();
        if (info.persistentKeepalive == 0) info.persistentKeepalive.reset();
        {
            std::lock_guard lock(stateMutex_);
            info.allowedIps = p->allowedIps;
        }
        {
            std::lock_guard lock(p->mutex);
            info.hasPresharedKey = p->hasPresharedKey;
            info.handshakePending = p->attempting && p->initiation.has_value();
        }
        {
            std::lock_guard lock(p->keysMutex);
            // A session past kRejectAfterTime is reported as no handshake at all.
            if (p->current && now - p->current->created < kRejectAfterTime) {
                info.timeSinceLastHandshake = now - p->current->created;
            }
        }
        info.rxBytes = p->rxBytes.load();
        info.txBytes = p->txBytes.load();
        out.push_back(std::move(info));
    }
    return out;
}

void Device::Impl::setMtu(std::uint16_t mtu) {
    std::lock_guard lock(stateMutex_);
    mtu_ = mtu;
    publishLocked();
}

std::uint16_t Device::Impl::mtu() const {
    std::lock_guard lock(stateMutex_);
    return mtu_;
}

PublicKey Device::Impl::publicKey() const {
    std::lock_guard lock(stateMutex_);
    PublicKey k;
    k.bytes = identity_->publicKey;
    return k;
}

void Device::Impl::dropKeys(Peer& peer) {
    {
        std::lock_guard lock(peer.mutex);
        // Only a pending initiation's index is released by hand; an index that went into a keypair
        // is left to the keypair.
        if (peer.initiation) registry_->release(peer.initiation->localIndex);
        peer.initiation.reset();
        peer.attempting = false;
        std::lock_guard keys(peer.keysMutex);
        peer.current.reset();
        peer.previous.reset();
        peer.next.reset();
        peer.pendingIndex.reset();
    }
    {
        std::lock_guard lock(peer.stageMutex);
        peer.staged.clear();
    }
    // Without this, readers would keep finding the dropped keypairs. Snapshots already held keep
    // theirs alive until they are let go.
    publish();
}

}  // namespace tulvo::wireguard
