#include "device_impl.hpp"

namespace tulvo::wireguard {

using namespace detail;

void Device::Impl::received(Peer& peer, std::size_t bytes, const SocketAddress& source, TimePoint now) {
    peer.endpoint.update(source);
    peer.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
    storeCoarse(peer.lastReceived, now);
}

asio::awaitable<void> Device::Impl::handleDatagram(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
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

asio::awaitable<void> Device::Impl::handleData(std::shared_ptr<const Snapshot>& snap, PacketBuffer buffer,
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
    if (!noise::openData(msg, size, kp.opener)) co_return;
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
            log(LogLevel::debug, kHandshakeLogTarget, "handshake completed (responder)");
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

    const auto header = readIpHeader({msg + noise::kDataHeaderSize, plainLength});
    if (!header || header->totalLength < header->headerSize || header->totalLength > plainLength) {
        log(LogLevel::trace, kDeviceLogTarget, "dropping a malformed inner packet");
        co_return;
    }
    const std::size_t total = header->totalLength;
    const std::uint32_t* owner = snap->routes.lookup(header->source);
    if (!owner || *owner != peerIndex) {
        log(LogLevel::trace, kDeviceLogTarget,
            "dropping a packet from a source outside the peer's allowed IPs");
        co_return;
    }
    BufferAccess::setWindow(buffer, BufferAccess::offset(buffer) + noise::kDataHeaderSize, total);
    co_await packets_->writePacket(std::move(buffer));
}

asio::awaitable<void> Device::Impl::receiveLoop(std::shared_ptr<Impl> self,
                                                std::shared_ptr<UdpReceiver> receiver) {
    std::shared_ptr<const Snapshot> snap;
    for (;;) {
        PacketBuffer buffer = self->inPool_.take();
        SocketAddress source;
        auto ec = co_await receiver->receive(buffer, source);
        if (ec) {
            if (!isAborted(ec)) {
                self->log(LogLevel::warn, kDeviceLogTarget,
                          "UDP receive failed; receiving stops until the next bind",
                          LogField{"error", std::string_view(ec.message())});
            }
            co_return;
        }
        self->refresh(snap);
        co_await self->handleDatagram(snap, std::move(buffer), source);
    }
}

}  // namespace tulvo::wireguard
