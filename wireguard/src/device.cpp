#include "wireguard/device.hpp"

#include "buffer_pool.hpp"
#include "peer.hpp"

#include "platform/async/task.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace tulvo::wireguard {

namespace {

std::string keyText(const PublicKey& key) {
    return key.toBase64();
}

std::shared_ptr<const noise::Identity> makeIdentity(const SecretKey& key) {
    Bytes32 priv;
    std::memcpy(priv.data(), key.bytes().data(), 32);
    auto id = std::make_shared<noise::Identity>(noise::Identity::fromPrivate(priv));
    wipe(priv);
    return id;
}

Bytes32 presharedBytes(const std::optional<SecretKey>& psk) {
    Bytes32 b{};
    if (psk) std::memcpy(b.data(), psk->bytes().data(), 32);
    return b;
}

bool usable(const Keypair* kp, TimePoint now) {
    return kp && now - kp->created < kRejectAfterTime &&
           kp->sendCounter.load(std::memory_order_relaxed) < kRejectAfterMessages;
}

bool isAborted(const std::error_code& ec) {
    return ec == asio::error::operation_aborted;
}

bool isAborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::system_error& se) {
        return isAborted(se.code());
    } catch (...) {
        return false;
    }
}

std::string describe(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "(not a standard exception)";
    }
}

}  // namespace

class Device::Impl : public std::enable_shared_from_this<Device::Impl> {
  public:
    Impl(asio::any_io_executor ex, const SecretKey& key, std::uint16_t port,
         std::shared_ptr<UdpTransportFactory> udp, std::shared_ptr<PacketIo> packets,
         std::shared_ptr<LogSink> log, DeviceOptions options)
        : ex_(std::move(ex)),
          clock_(options.clock ? options.clock : async::systemClock()),
          udp_(std::move(udp)),
          packets_(std::move(packets)),
          log_(std::move(log)),
          options_(options),
          registry_(std::make_shared<IndexRegistry>()),
          identity_(makeIdentity(key)),
          port_(port),
          mtu_(options.mtu) {
        ensureSodium();
        publish();
    }

    ~Impl() { wipe(cookieSecret_); }

    // ---- logging ----
    template <class... F>
    void log(LogLevel level, std::string_view target, std::string_view message, F&&... fields) {
        if (!log_ || !log_->enabled(level, target)) return;
        LogField list[] = {LogField{"", LogValue(std::string_view())}, std::forward<F>(fields)...};
        log_->log(LogEvent{level, target, message, std::span<const LogField>(list + 1, sizeof...(F))});
    }

    // ---- snapshot ----
    void publishLocked() {
        auto s = std::make_shared<Snapshot>();
        s->generation = generation_.load(std::memory_order_relaxed) + 1;
        s->sender = binding_.sender;
        s->identity = identity_;
        s->mtu = mtu_;
        s->peers.reserve(peers_.size());
        for (std::uint32_t i = 0; i < peers_.size(); ++i) {
            auto& p = peers_[i];
            PeerKeys pk{p, nullptr, nullptr, nullptr};
            std::optional<std::uint32_t> pending;
            {
                std::lock_guard lock(p->keysMutex);
                pk.current = p->current;
                pk.previous = p->previous;
                pk.next = p->next;
                pending = p->pendingIndex;
            }
            for (auto* kp : {pk.current.get(), pk.previous.get(), pk.next.get()}) {
                if (kp) s->indices[kp->localIndex] = {i, kp};
            }
            if (pending) s->indices[*pending] = {i, nullptr};
            for (auto& net : p->allowedIps) s->routes.insert(net, i);
            s->byKey[p->publicKey] = i;
            s->peers.push_back(std::move(pk));
        }
        snapshot_ = std::move(s);
        generation_.store(snapshot_->generation, std::memory_order_release);
    }

    void publish() {
        std::lock_guard lock(stateMutex_);
        publishLocked();
    }

    void refresh(std::shared_ptr<const Snapshot>& local) const {
        if (!local || generation_.load(std::memory_order_acquire) != local->generation) {
            std::lock_guard lock(stateMutex_);
            local = snapshot_;
        }
    }

    std::shared_ptr<const Snapshot> snapshot() const {
        std::lock_guard lock(stateMutex_);
        return snapshot_;
    }

    // ---- sending ----
    void logNoEndpoint(const Peer& peer) {
        if (log_ && log_->enabled(LogLevel::Error, kDeviceLogTarget)) {
            auto key = keyText(peer.publicKey);
            log(LogLevel::Error, kDeviceLogTarget, kNoEndpointMessage,
                LogField{"peer", std::string_view(key)});
        }
    }

    asio::awaitable<std::error_code> sendTo(std::shared_ptr<const Snapshot> snap, Peer& peer,
                                            std::span<const std::uint8_t> datagram) {
        auto sender = snap->sender.lock();
        if (!sender) co_return std::make_error_code(std::errc::not_connected);
        auto ep = peer.endpoint.load();
        if (!ep) {
            logNoEndpoint(peer);
            co_return std::make_error_code(std::errc::destination_address_required);
        }
        auto ec = co_await sender->send(datagram, *ep);
        if (!ec) {
            peer.txBytes.fetch_add(datagram.size(), std::memory_order_relaxed);
            storeCoarse(peer.lastSent, clock_->now());
        } else {
            log(LogLevel::Debug, kDeviceLogTarget, "send failed",
                LogField{"error", std::string_view(ec.message())});
        }
        co_return ec;
    }

    void stage(Peer& peer, PacketBuffer packet) {
        std::lock_guard lock(peer.stageMutex);
        if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
        peer.staged.push_back(std::move(packet));
    }

    // Encrypts and sends one packet (empty = keepalive) with the peer's current keypair; without a
    // usable one the packet waits and a handshake starts.
    asio::awaitable<void> sendPacket(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                     PacketBuffer packet) {
        Peer& peer = *pk.peer;
        if (!peer.endpoint.load()) {
            logNoEndpoint(peer);
            co_return;
        }
        const TimePoint now = clock_->now();
        Keypair* kp = pk.current.get();
        std::uint64_t counter = 0;
        if (usable(kp, now)) counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
        if (!usable(kp, now) || counter >= kRejectAfterMessages) {
            stage(peer, std::move(packet));
            co_await initiate(snap, peer, false);
            co_return;
        }
        const std::size_t length = packet.size();
        std::size_t padded = (length + 15) & ~std::size_t{15};
        if (length <= snap->mtu) {
            padded = std::min<std::size_t>(padded, snap->mtu);
        } else {
            padded = length;
        }
        std::uint8_t* data = packet.data();
        if (BufferAccess::offset(packet) < noise::kDataHeaderSize ||
            BufferAccess::offset(packet) + padded + kTagSize > kBlockStorage) {
            co_return;  // not a buffer of ours with room for the header and tag: drop
        }
        std::memset(data + length, 0, padded - length);
        std::uint8_t* header = data - noise::kDataHeaderSize;
        noise::sealData(header, padded, kp->remoteIndex, counter, kp->sendKey);
        auto ec = co_await sendTo(snap, peer, {header, noise::kDataHeaderSize + padded + kTagSize});
        if (!ec && length > 0 && peer.firstUnansweredData.load(std::memory_order_relaxed) == kNever) {
            storeCoarse(peer.firstUnansweredData, now);
        }
        if (kp->initiator && (now - kp->created >= kRekeyAfterTime || counter >= kRekeyAfterMessages)) {
            co_await initiate(snap, peer, false);
        }
    }

    asio::awaitable<void> sendKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk) {
        co_await sendPacket(snap, pk, ctlPool_.take());
    }

    // Sends a handshake initiation, unless one went out less than REKEY_TIMEOUT ago (`retry`
    // skips that check: the retry timer decided).
    asio::awaitable<std::error_code> initiate(std::shared_ptr<const Snapshot> /*snap*/, Peer& peer,
                                              bool retry) {
        std::uint8_t msg[noise::kInitiationSize];
        {
            std::lock_guard lock(peer.mutex);
            const TimePoint now = clock_->now();
            if (!retry && peer.lastInitiationSent != kNever &&
                now - fromTicks(peer.lastInitiationSent) < kRekeyTimeout) {
                co_return std::error_code{};
            }
            if (!peer.endpoint.load()) {
                logNoEndpoint(peer);
                co_return std::make_error_code(std::errc::destination_address_required);
            }
            if (!retry && !peer.attempting) {
                peer.attempting = true;
                peer.attemptStarted = now;
            }
            Tai64n ts = tai64n(clock_->wallNow());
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
            noise::writeMac1(msg, sizeof msg, peer.statics.mac1Key);
            bool fresh =
                peer.cookieReceived != kNever && now - fromTicks(peer.cookieReceived) < kCookieRefreshTime;
            noise::writeMac2(msg, sizeof msg, fresh ? &peer.cookie : nullptr);
            std::memcpy(peer.lastMac1.data(), msg + sizeof msg - noise::kMac1FromEnd, 16);
            peer.hasLastMac1 = true;
            if (peer.initiation) registry_->release(peer.initiation->localIndex);
            peer.initiation.emplace(state);
            peer.lastInitiationSent = ticks(now);
            peer.nextRetryAt = now + kRekeyTimeout + milliseconds(randomUniform(kRekeyJitterMax.count() + 1));
            std::lock_guard keys(peer.keysMutex);
            peer.pendingIndex = index;
        }
        publish();
        log(LogLevel::Debug, kHandshakeLogTarget, "sending handshake initiation", LogField{"retry", retry});
        co_return co_await sendTo(snapshot(), peer, {msg, sizeof msg});
    }

    // ---- receiving ----
    bool underLoad(TimePoint now) {
        if (now - loadWindowStart_ >= seconds(1)) {
            loadWindowStart_ = now;
            loadCount_ = 0;
        }
        return ++loadCount_ > options_.underLoadHandshakesPerSecond;
    }

    Bytes16 cookieFor(const SocketAddress& source, TimePoint now) {
        if (!cookieSecretSet_ || now - cookieSecretAt_ >= kCookieRefreshTime) {
            randomBytes(cookieSecret_.data(), cookieSecret_.size());
            cookieSecretAt_ = now;
            cookieSecretSet_ = true;
        }
        return noise::makeCookie(cookieSecret_, source.addressBytes(), source.port());
    }

    // Under load, a handshake message must carry a valid mac2; otherwise it gets a cookie reply.
    // True when the message may be processed.
    asio::awaitable<bool> admitHandshake(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                         std::size_t size, const SocketAddress& source) {
        const TimePoint now = clock_->now();
        if (!underLoad(now)) co_return true;
        Bytes16 cookie = cookieFor(source, now);
        if (noise::checkMac2(msg, size, cookie)) co_return true;
        auto sender = snap->sender.lock();
        if (!sender) co_return false;
        std::uint8_t reply[noise::kCookieReplySize];
        std::uint8_t nonce[24];
        randomBytes(nonce, sizeof nonce);
        noise::createCookieReply(reply, noise::readLe32(msg + 4), nonce, cookie, snap->identity->cookieKey,
                                 msg + size - noise::kMac1FromEnd);
        log(LogLevel::Debug, kHandshakeLogTarget, "under load: sending a cookie reply");
        co_await sender->send({reply, sizeof reply}, source);
        co_return false;
    }

    void received(Peer& peer, std::size_t bytes, const SocketAddress& source, TimePoint now) {
        peer.endpoint.update(source);
        peer.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
        storeCoarse(peer.lastReceived, now);
    }

    asio::awaitable<void> handleInitiation(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                           const SocketAddress& source) {
        if (!noise::checkMac1(msg, noise::kInitiationSize, snap->identity->mac1Key)) co_return;
        if (!co_await admitHandshake(snap, msg, noise::kInitiationSize, source)) co_return;
        noise::ConsumedInitiation ci;
        if (!noise::consumeInitiationStatic(msg, ci, *snap->identity)) co_return;
        PublicKey remote;
        remote.bytes = ci.remoteStatic;
        auto found = snap->byKey.find(remote);
        if (found == snap->byKey.end()) {
            log(LogLevel::Debug, kHandshakeLogTarget, "initiation from an unknown peer");
            co_return;
        }
        auto peerPtr = snap->peers[found->second].peer;
        Peer& peer = *peerPtr;
        const TimePoint now = clock_->now();
        std::uint8_t response[noise::kResponseSize];
        {
            std::lock_guard lock(peer.mutex);
            if (!noise::consumeInitiationTimestamp(msg, ci, peer.statics)) co_return;
            if (std::memcmp(ci.timestamp.data(), peer.latestTimestamp.data(), ci.timestamp.size()) <= 0) {
                log(LogLevel::Debug, kHandshakeLogTarget, "replayed initiation dropped");
                co_return;
            }
            if (peer.lastInitiationConsumed != kNever &&
                now - fromTicks(peer.lastInitiationConsumed) < kInitiationFloodInterval) {
                log(LogLevel::Debug, kHandshakeLogTarget, "initiation flood: dropped");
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
            peer.next = std::move(kp);
        }
        publish();
        received(peer, noise::kInitiationSize, source, now);
        log(LogLevel::Debug, kHandshakeLogTarget, "sending handshake response");
        co_await sendTo(snapshot(), peer, {response, sizeof response});
    }

    asio::awaitable<void> handleResponse(std::shared_ptr<const Snapshot> snap, const std::uint8_t* msg,
                                         const SocketAddress& source) {
        if (!noise::checkMac1(msg, noise::kResponseSize, snap->identity->mac1Key)) co_return;
        if (!co_await admitHandshake(snap, msg, noise::kResponseSize, source)) co_return;
        std::uint32_t receiver = noise::readLe32(msg + 8);
        auto entry = snap->indices.find(receiver);
        if (entry == snap->indices.end() || entry->second.keypair) co_return;
        auto peerPtr = snap->peers[entry->second.peer].peer;
        Peer& peer = *peerPtr;
        const TimePoint now = clock_->now();
        {
            std::lock_guard lock(peer.mutex);
            if (!peer.initiation || peer.initiation->localIndex != receiver) co_return;
            noise::TransportKeys keys;
            if (!noise::consumeResponse(msg, keys, *peer.initiation, *peer.identity, peer.statics)) co_return;
            auto kp =
                std::make_shared<Keypair>(keys, receiver, noise::readLe32(msg + 4), true, now, registry_);
            peer.initiation.reset();  // its index now belongs to the keypair
            peer.attempting = false;
            std::lock_guard keysLock(peer.keysMutex);
            peer.pendingIndex.reset();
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
        log(LogLevel::Debug, kHandshakeLogTarget, "handshake completed (initiator)");
        peer.handshakeDone.notifyAll();
        co_await flushStaged(peer, true);
    }

    // Sends the packets that waited for a session; with none, a keepalive confirms the keys.
    asio::awaitable<void> flushStaged(Peer& peer, bool keepaliveIfEmpty) {
        std::deque<PacketBuffer> packets;
        {
            std::lock_guard lock(peer.stageMutex);
            packets.swap(peer.staged);
        }
        auto snap = snapshot();
        auto it = snap->byKey.find(peer.publicKey);
        if (it == snap->byKey.end()) co_return;
        const PeerKeys& pk = snap->peers[it->second];
        if (packets.empty() && keepaliveIfEmpty) {
            co_await sendKeepalive(snap, pk);
            co_return;
        }
        for (auto& p : packets) co_await sendPacket(snap, pk, std::move(p));
    }

    void handleCookieReply(const Snapshot& snap, const std::uint8_t* msg) {
        auto entry = snap.indices.find(noise::readLe32(msg + 4));
        if (entry == snap.indices.end()) return;
        Peer& peer = *snap.peers[entry->second.peer].peer;
        std::lock_guard lock(peer.mutex);
        if (!peer.hasLastMac1) return;
        Bytes16 cookie;
        if (!noise::consumeCookieReply(msg, cookie, peer.statics.cookieKey, peer.lastMac1.data())) return;
        peer.cookie = cookie;
        peer.cookieReceived = ticks(clock_->now());
        log(LogLevel::Debug, kHandshakeLogTarget, "cookie received");
    }

    asio::awaitable<void> handleData(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
                                     const SocketAddress& source) {
        std::uint8_t* msg = buffer.data();
        const std::size_t size = buffer.size();
        auto entry = snap->indices.find(noise::readLe32(msg + 4));
        if (entry == snap->indices.end() || !entry->second.keypair) co_return;
        Keypair& kp = *entry->second.keypair;
        const std::uint32_t peerIndex = entry->second.peer;
        const PeerKeys& pk = snap->peers[peerIndex];
        Peer& peer = *pk.peer;
        const TimePoint now = clock_->now();
        if (now - kp.created >= kRejectAfterTime) co_return;
        const std::uint64_t counter = noise::readLe64(msg + 8);
        if (counter >= kRejectAfterMessages || !kp.replay.mayAccept(counter)) co_return;
        if (!noise::openData(msg, size, kp.receiveKey)) co_return;
        if (!kp.replay.accept(counter)) co_return;

        if (&kp == pk.next.get()) {  // the responder's new session is confirmed
            bool rotated = false;
            {
                std::lock_guard lock(peer.keysMutex);
                if (peer.next.get() == &kp) {
                    peer.previous = std::move(peer.current);
                    peer.current = std::move(peer.next);
                    rotated = true;
                }
            }
            if (rotated) {
                peer.lastHandshake.store(ticks(kp.created), std::memory_order_relaxed);
                publish();
                refresh(snap);
                log(LogLevel::Debug, kHandshakeLogTarget, "handshake completed (responder)");
                peer.handshakeDone.notifyAll();
                co_await flushStaged(peer, false);
            }
        }
        received(peer, size, source, now);
        const std::size_t plainLength = size - noise::kDataMinSize;
        if (kp.initiator && now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
            !kp.rekeyRequested.exchange(true)) {
            co_await initiate(snap, peer, false);
        }
        if (plainLength == 0) co_return;  // keepalive
        storeCoarse(peer.lastDataReceived, now);

        const std::uint8_t* plain = msg + noise::kDataHeaderSize;
        std::size_t total = 0;
        std::span<const std::uint8_t> sourceAddress;
        const unsigned version = plain[0] >> 4;
        if (version == 4 && plainLength >= 20) {
            total = std::size_t(plain[2]) << 8 | plain[3];
            sourceAddress = {plain + 12, 4};
        } else if (version == 6 && plainLength >= 40) {
            total = 40 + (std::size_t(plain[4]) << 8 | plain[5]);
            sourceAddress = {plain + 8, 16};
        }
        if (sourceAddress.empty() || total < (version == 4 ? 20u : 40u) || total > plainLength) {
            log(LogLevel::Trace, kDeviceLogTarget, "dropping a malformed inner packet");
            co_return;
        }
        const std::uint32_t* owner = snap->routes.lookup(sourceAddress);
        if (!owner || *owner != peerIndex) {
            log(LogLevel::Trace, kDeviceLogTarget,
                "dropping a packet from a source outside the peer's allowed IPs");
            co_return;
        }
        BufferAccess::setWindow(buffer, BufferAccess::offset(buffer) + noise::kDataHeaderSize, total);
        co_await packets_->writePacket(std::move(buffer));
    }

    asio::awaitable<void> handleDatagram(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
                                         const SocketAddress& source) {
        const std::uint8_t* msg = buffer.data();
        const std::size_t size = buffer.size();
        if (size < 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) co_return;
        switch (msg[0]) {
            case noise::kTypeInitiation:
                if (size == noise::kInitiationSize) co_await handleInitiation(snap, msg, source);
                break;
            case noise::kTypeResponse:
                if (size == noise::kResponseSize) co_await handleResponse(snap, msg, source);
                break;
            case noise::kTypeCookieReply:
                if (size == noise::kCookieReplySize) handleCookieReply(*snap, msg);
                break;
            case noise::kTypeData:
                if (size >= noise::kDataMinSize) co_await handleData(snap, std::move(buffer), source);
                break;
            default:
                break;
        }
    }

    // ---- tasks ----
    // Runs one of the device's own tasks. An exception that escapes it is reported before the task
    // ends, unless it is the cancellation of a task the device is ending itself.
    static asio::awaitable<void> guarded(std::shared_ptr<Impl> self, const char* name,
                                         asio::awaitable<void> body) {
        auto cancellation = co_await asio::this_coro::cancellation_state;
        std::exception_ptr failure;
        try {
            co_await std::move(body);
        } catch (...) {
            failure = std::current_exception();
        }
        if (!failure) co_return;
        if (!(isAborted(failure) && cancellation.cancelled() != asio::cancellation_type::none)) {
            self->taskFailed(name, failure);
        }
        std::rethrow_exception(failure);
    }

    void taskFailed(const char* name, const std::exception_ptr& failure) {
        if (options_.onTaskFailure) {
            try {
                options_.onTaskFailure(failure);
            } catch (...) {
            }
            return;
        }
        const std::string what = describe(failure);
        log(LogLevel::Error, kDeviceLogTarget, "a device task failed and has ended",
            LogField{"task", std::string_view(name)}, LogField{"error", std::string_view(what)});
    }

    // The outbound and timer tasks live as long as the running device; one that failed is started
    // again whenever the connection is opened anew.
    void startMissingTasks() {
        if (state_ != State::Running) return;
        if (!outboundTask_.valid() || outboundTask_.finished()) {
            outboundTask_ =
                async::spawn(ex_, guarded(shared_from_this(), "outbound", outboundLoop(shared_from_this())));
        }
        if (!timerTask_.valid() || timerTask_.finished()) {
            timerTask_ =
                async::spawn(ex_, guarded(shared_from_this(), "timers", timerLoop(shared_from_this())));
        }
    }

    static asio::awaitable<void> outboundLoop(std::shared_ptr<Impl> self) {
        std::shared_ptr<const Snapshot> snap;
        for (;;) {
            PacketBuffer packet = co_await self->packets_->readPacket(self->outPool_);
            if (packet.size() == 0) continue;
            self->refresh(snap);
            const std::uint8_t* p = packet.data();
            std::span<const std::uint8_t> destination;
            const unsigned version = p[0] >> 4;
            if (version == 4 && packet.size() >= 20) {
                destination = {p + 16, 4};
            } else if (version == 6 && packet.size() >= 40) {
                destination = {p + 24, 16};
            } else {
                continue;
            }
            const std::uint32_t* peer = snap->routes.lookup(destination);
            if (!peer) {
                self->log(LogLevel::Trace, kDeviceLogTarget, "no peer for the packet's destination");
                continue;
            }
            co_await self->sendPacket(snap, snap->peers[*peer], std::move(packet));
        }
    }

    static asio::awaitable<void> receiveLoop(std::shared_ptr<Impl> self,
                                             std::shared_ptr<UdpReceiver> receiver) {
        std::shared_ptr<const Snapshot> snap;
        for (;;) {
            PacketBuffer buffer = self->inPool_.take();
            SocketAddress source;
            auto ec = co_await receiver->receive(buffer, source);
            if (ec) {
                if (!isAborted(ec)) {
                    self->log(LogLevel::Warn, kDeviceLogTarget,
                              "UDP receive failed; receiving stops until the next bind",
                              LogField{"error", std::string_view(ec.message())});
                }
                co_return;
            }
            self->refresh(snap);
            co_await self->handleDatagram(snap, std::move(buffer), source);
        }
    }

    static asio::awaitable<void> timerLoop(std::shared_ptr<Impl> self) {
        std::shared_ptr<const Snapshot> snap;
        for (;;) {
            self->refresh(snap);
            const TimePoint now = self->clock_->now();
            TimePoint next = now + seconds(1);
            for (auto& pk : snap->peers) co_await self->tickPeer(snap, pk, now, next);
            co_await self->clock_->sleepUntil(next);
        }
    }

    asio::awaitable<void> tickPeer(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk, TimePoint now,
                                   TimePoint& next) {
        Peer& peer = *pk.peer;
        auto soonest = [&](TimePoint t) { next = std::min(next, std::max(t, now + milliseconds(1))); };

        // All keys go after 3 x REJECT_AFTER_TIME without a new handshake.
        std::int64_t lastHandshake = peer.lastHandshake.load(std::memory_order_relaxed);
        if (lastHandshake != kNever && (pk.current || pk.previous || pk.next)) {
            TimePoint due = fromTicks(lastHandshake) + 3 * kRejectAfterTime;
            if (now >= due) {
                dropKeys(peer);
                log(LogLevel::Debug, kTimersLogTarget,
                    "keys zeroed after 3 x REJECT_AFTER_TIME without a handshake");
            } else {
                soonest(due);
            }
        }

        bool retry = false, gaveUp = false;
        {
            std::lock_guard lock(peer.mutex);
            if (peer.attempting) {
                if (now >= peer.nextRetryAt) {
                    if (now - peer.attemptStarted >= kRekeyAttemptTime) {
                        peer.attempting = false;
                        if (peer.initiation) registry_->release(peer.initiation->localIndex);
                        peer.initiation.reset();
                        std::lock_guard keys(peer.keysMutex);
                        peer.pendingIndex.reset();
                        gaveUp = true;
                    } else {
                        retry = true;
                    }
                } else {
                    soonest(peer.nextRetryAt);
                }
            }
        }
        if (gaveUp) {
            {
                std::lock_guard lock(peer.stageMutex);
                peer.staged.clear();
            }
            publish();
            auto key = keyText(peer.publicKey);
            log(LogLevel::Info, kTimersLogTarget,
                "handshake did not complete after REKEY_ATTEMPT_TIME; giving up",
                LogField{"peer", std::string_view(key)});
        }
        if (retry) co_await initiate(snap, peer, true);

        const std::int64_t lastSent = peer.lastSent.load(std::memory_order_relaxed);
        const std::int64_t lastReceived = peer.lastReceived.load(std::memory_order_relaxed);
        const std::int64_t lastDataReceived = peer.lastDataReceived.load(std::memory_order_relaxed);

        // Passive keepalive: data came in and nothing went out for KEEPALIVE_TIMEOUT.
        if (lastDataReceived != kNever && lastDataReceived > lastSent && usable(pk.current.get(), now)) {
            TimePoint due = fromTicks(lastDataReceived) + kKeepaliveTimeout;
            if (now >= due) {
                co_await sendKeepalive(snap, pk);
            } else {
                soonest(due);
            }
        }

        // Data went out and nothing came back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: new handshake.
        std::int64_t unanswered = peer.firstUnansweredData.load(std::memory_order_relaxed);
        if (unanswered != kNever) {
            if (lastReceived != kNever && lastReceived >= unanswered) {
                peer.firstUnansweredData.compare_exchange_strong(unanswered, kNever);
            } else {
                TimePoint due = fromTicks(unanswered) + kKeepaliveTimeout + kRekeyTimeout;
                if (now >= due) {
                    peer.firstUnansweredData.compare_exchange_strong(unanswered, kNever);
                    log(LogLevel::Debug, kTimersLogTarget, "no reply to sent data; starting a new handshake");
                    co_await initiate(snap, peer, false);
                } else {
                    soonest(due);
                }
            }
        }

        // Persistent keepalive.
        const unsigned interval = peer.persistentKeepalive.load(std::memory_order_relaxed);
        if (interval > 0 && !snap->sender.expired() && peer.endpoint.load()) {
            const std::int64_t sent = peer.lastSent.load(std::memory_order_relaxed);
            TimePoint due = sent == kNever ? now : fromTicks(sent) + seconds(interval);
            if (now >= due) {
                co_await sendKeepalive(snap, pk);
                soonest(now + seconds(interval));
            } else {
                soonest(due);
            }
        }
    }

    void dropKeys(Peer& peer) {
        {
            std::lock_guard lock(peer.mutex);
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
        publish();
    }

    // ---- lifecycle ----
    void startReceiving() {
        receiveTask_ = async::spawn(
            ex_, guarded(shared_from_this(), "inbound", receiveLoop(shared_from_this(), binding_.receiver)));
    }

    asio::awaitable<void> dropConnection() {
        auto task = receiveTask_;
        task.abort();
        if (task.valid()) {
            try {
                co_await task.join();
            } catch (...) {
            }
        }
        receiveTask_ = {};
        UdpBinding dropped;
        std::shared_ptr<async::Broadcast> released;
        {
            std::lock_guard lock(stateMutex_);
            dropped = std::exchange(binding_, UdpBinding{});
            released = std::move(senderReleased_);
            publishLocked();
        }
        dropped = {};
        // A send still in progress holds the sender until it returns; the connection is gone only
        // when that has ended too.
        if (released) co_await released->waitChange(0);
    }

    // The device's own owner of a bound sender: when the last user lets go, the transport's sender
    // is released first and `released` fires after.
    static std::shared_ptr<UdpSender> trackedSender(std::shared_ptr<UdpSender> sender,
                                                    std::shared_ptr<async::Broadcast> released) {
        UdpSender* raw = sender.get();
        return std::shared_ptr<UdpSender>(
            raw, [sender = std::move(sender), released = std::move(released)](UdpSender*) mutable {
                sender.reset();
                released->notifyAll();
            });
    }

    asio::awaitable<DeviceResult> bindOn(std::uint16_t port) {
        auto result = co_await udp_->bind(port);
        if (result.error) co_return DeviceError(DeviceErrorCode::Bind, result.error, port);
        auto released = std::make_shared<async::Broadcast>();
        result.binding.sender = trackedSender(std::move(result.binding.sender), released);
        {
            std::lock_guard lock(stateMutex_);
            binding_ = std::move(result.binding);
            senderReleased_ = std::move(released);
            port_ = binding_.localPort;
            publishLocked();
        }
        startReceiving();
        startMissingTasks();
        log(LogLevel::Info, kDeviceLogTarget, "UDP socket bound", LogField{"port", std::uint64_t{port_}});
        co_return DeviceResult{};
    }

    asio::awaitable<DeviceResult> start() {
        if (state_ == State::Stopped) co_return DeviceError(DeviceErrorCode::Stopped);
        if (state_ == State::Running) co_return DeviceResult{};
        auto r = co_await bindOn(port_);
        if (!r) co_return r;
        state_ = State::Running;
        startMissingTasks();
        co_return DeviceResult{};
    }

    asio::awaitable<void> stop() {
        if (state_ == State::Stopped) co_return;
        state_ = State::Stopped;
        for (auto* t : {&outboundTask_, &timerTask_}) {
            auto task = *t;
            task.abort();
            if (task.valid()) {
                try {
                    co_await task.join();
                } catch (...) {
                }
            }
            *t = {};
        }
        co_await dropConnection();
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::lock_guard lock(stateMutex_);
            peers = peers_;
        }
        for (auto& p : peers) {
            dropKeys(*p);
            p->handshakeDone.notifyAll();
        }
        log(LogLevel::Info, kDeviceLogTarget, "device stopped");
    }

    void abortTasks() {
        outboundTask_.abort();
        timerTask_.abort();
        receiveTask_.abort();
    }

    asio::awaitable<void> suspend() {
        if (state_ != State::Running) co_return;
        suspended_ = true;
        co_await dropConnection();
    }

    asio::awaitable<DeviceResult> resume() {
        if (state_ == State::Stopped) co_return DeviceError(DeviceErrorCode::Stopped);
        if (state_ == State::Created) co_return DeviceError(DeviceErrorCode::NotStarted);
        suspended_ = false;
        if (hasConnection()) co_return DeviceResult{};
        co_return co_await bindOn(listenPort());
    }

    asio::awaitable<DeviceResult> setListenPort(std::uint16_t port) {
        if (state_ == State::Stopped) co_return DeviceError(DeviceErrorCode::Stopped);
        if (state_ == State::Created || suspended_) {
            std::lock_guard lock(stateMutex_);
            port_ = port;
            co_return DeviceResult{};
        }
        if (port == listenPort() && hasConnection()) co_return DeviceResult{};
        co_await dropConnection();
        {
            std::lock_guard lock(stateMutex_);
            port_ = port;
        }
        co_return co_await bindOn(port);
    }

    bool hasConnection() const {
        std::lock_guard lock(stateMutex_);
        return binding_.sender != nullptr;
    }
    std::uint16_t listenPort() const {
        std::lock_guard lock(stateMutex_);
        return port_;
    }

    // ---- configuration ----
    std::shared_ptr<Peer> findPeer(const PublicKey& key) const {
        std::lock_guard lock(stateMutex_);
        for (auto& p : peers_) {
            if (p->publicKey == key) return p;
        }
        return nullptr;
    }

    void setPrivateKey(const SecretKey& key) {
        auto identity = makeIdentity(key);
        std::vector<std::shared_ptr<Peer>> peers;
        {
            std::lock_guard lock(stateMutex_);
            identity_ = identity;
            peers = peers_;
            publishLocked();
        }
        for (auto& p : peers) {
            {
                std::lock_guard lock(p->mutex);
                Bytes32 psk = p->statics.presharedKey;
                p->identity = identity;
                p->statics = noise::PeerStatics::make(*identity, p->publicKey.bytes, psk);
                wipe(psk);
                p->latestTimestamp = {};
                // The last initiation was made with the old identity and cannot complete any more; the
                // first one under the new identity must not wait out REKEY_TIMEOUT behind it.
                p->lastInitiationSent = kNever;
                p->lastInitiationConsumed = kNever;
                p->cookieReceived = kNever;
                p->hasLastMac1 = false;
            }
            dropKeys(*p);
        }
    }

    void addPeer(const PeerConfig& config) {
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
        peer->persistentKeepalive.store(config.persistentKeepalive.value_or(0));
        std::lock_guard lock(stateMutex_);
        peer->allowedIps = config.allowedIps;
        peers_.push_back(std::move(peer));
        publishLocked();
    }

    bool updatePeer(const PublicKey& key, const PeerUpdate& update) {
        auto peer = findPeer(key);
        if (!peer) return false;
        if (update.setEndpoint) peer->endpoint.store(update.endpoint);
        if (update.setPersistentKeepalive)
            peer->persistentKeepalive.store(update.persistentKeepalive.value_or(0));
        if (update.setPresharedKey) {
            std::lock_guard lock(peer->mutex);
            Bytes32 psk = presharedBytes(update.presharedKey);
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

    bool removePeer(const PublicKey& key) {
        std::shared_ptr<Peer> peer;
        {
            std::lock_guard lock(stateMutex_);
            auto it =
                std::find_if(peers_.begin(), peers_.end(), [&](auto& p) { return p->publicKey == key; });
            if (it == peers_.end()) return false;
            peer = *it;
            peers_.erase(it);
            publishLocked();
        }
        peer->removed = true;
        dropKeys(*peer);
        peer->handshakeDone.notifyAll();
        return true;
    }

    std::vector<PeerInfo> peers() const {
        std::vector<std::shared_ptr<Peer>> list;
        {
            std::lock_guard lock(stateMutex_);
            list = peers_;
        }
        const TimePoint now = clock_->now();
        std::vector<PeerInfo> out;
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

    void setMtu(std::uint16_t mtu) {
        std::lock_guard lock(stateMutex_);
        mtu_ = mtu;
        publishLocked();
    }
    std::uint16_t mtu() const {
        std::lock_guard lock(stateMutex_);
        return mtu_;
    }
    PublicKey publicKey() const {
        std::lock_guard lock(stateMutex_);
        PublicKey k;
        k.bytes = identity_->publicKey;
        return k;
    }

    asio::awaitable<DeviceResult> startHandshake(const PublicKey& key) {
        if (state_ == State::Stopped) co_return DeviceError(DeviceErrorCode::Stopped);
        auto peer = findPeer(key);
        if (!peer) co_return DeviceError(DeviceErrorCode::NoSuchPeer);
        if (state_ != State::Running || !hasConnection())
            co_return DeviceError(DeviceErrorCode::NoActiveConnection);
        if (!peer->endpoint.load()) {
            co_return DeviceError(DeviceErrorCode::Io,
                                  std::make_error_code(std::errc::destination_address_required));
        }
        const std::uint64_t seen = peer->handshakeDone.generation();
        auto ec = co_await initiate(snapshot(), *peer, false);
        if (ec) co_return DeviceError(DeviceErrorCode::Io, ec);
        co_await peer->handshakeDone.waitChange(seen);
        if (state_ == State::Stopped) co_return DeviceError(DeviceErrorCode::Stopped);
        if (peer->removed) co_return DeviceError(DeviceErrorCode::NoSuchPeer);
        co_return DeviceResult{};
    }

    bool suspended() const { return suspended_; }

  private:
    enum class State { Created, Running, Stopped };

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

    State state_ = State::Created;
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

Device::Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Device::~Device() {
    impl_->abortTasks();
}

std::shared_ptr<Device> Device::create(asio::any_io_executor executor, const SecretKey& privateKey,
                                       std::uint16_t listenPort, std::shared_ptr<UdpTransportFactory> udp,
                                       std::shared_ptr<PacketIo> packets, std::shared_ptr<LogSink> log,
                                       DeviceOptions options) {
    auto impl = std::make_shared<Impl>(std::move(executor), privateKey, listenPort, std::move(udp),
                                       std::move(packets), std::move(log), options);
    return std::shared_ptr<Device>(new Device(std::move(impl)));
}

asio::awaitable<DeviceResult> Device::start() {
    co_return co_await impl_->start();
}
asio::awaitable<void> Device::stop() {
    co_await impl_->stop();
}
asio::awaitable<void> Device::suspend() {
    co_await impl_->suspend();
}
asio::awaitable<DeviceResult> Device::resume() {
    co_return co_await impl_->resume();
}
asio::awaitable<DeviceResult> Device::setListenPort(std::uint16_t port) {
    co_return co_await impl_->setListenPort(port);
}
std::uint16_t Device::listenPort() const {
    return impl_->listenPort();
}
bool Device::hasActiveConnection() const {
    return impl_->hasConnection();
}
bool Device::isSuspended() const {
    return impl_->suspended();
}
void Device::setPrivateKey(const SecretKey& privateKey) {
    impl_->setPrivateKey(privateKey);
}
PublicKey Device::publicKey() const {
    return impl_->publicKey();
}
void Device::addPeer(const PeerConfig& peer) {
    impl_->addPeer(peer);
}
bool Device::updatePeer(const PublicKey& publicKey, const PeerUpdate& update) {
    return impl_->updatePeer(publicKey, update);
}
bool Device::removePeer(const PublicKey& publicKey) {
    return impl_->removePeer(publicKey);
}
std::vector<PeerInfo> Device::peers() const {
    return impl_->peers();
}
void Device::setMtu(std::uint16_t mtu) {
    impl_->setMtu(mtu);
}
std::uint16_t Device::mtu() const {
    return impl_->mtu();
}
asio::awaitable<DeviceResult> Device::startHandshake(const PublicKey& publicKey) {
    co_return co_await impl_->startHandshake(publicKey);
}

}  // namespace tulvo::wireguard
