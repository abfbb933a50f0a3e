/*
 * Turns UDP datagrams into inner IP packets for the local side, and passes handshake messages on
 * as they are read. readInbound gathers data messages into a batch of jobs, open decrypts a job in
 * place, tryDeliver checks and writes it without waiting, and deliverData finishes what has to
 * wait; receiveLoop hands these steps to the inbound lanes. Jobs carry plain pointers into a
 * snapshot, which must stay held until they are done. For data messages, the replay window,
 * endpoint and peer times change after decryption, not while reading.
 */
#include "device_impl.hpp"

namespace tulvo::wireguard {

using namespace detail;

void Device::Impl::received(Peer& peer, std::size_t bytes, const SocketAddress& source, TimePoint now) {
    peer.endpoint.update(source);
    peer.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
    storeCoarse(peer.lastReceived, now);
}

asio::awaitable<void> Device::Impl::handleHandshakeMessage(std::shared_ptr<const Snapshot> snap,
                                                           PacketBuffer buffer, const SocketAddress& source) {
    const std::uint8_t* msg = buffer.data();
    const std::size_t size = buffer.size();
    // Reads the first byte unchecked: readInbound calls this with at least four bytes. The exact
    // size tests let the handlers read fixed offsets.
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
        default:
            break;
    }
}

bool Device::Impl::readyData(const Snapshot& snap, PacketBuffer& buffer, const SocketAddress& source,
                             InboundJob& job) {
    const std::uint8_t* msg = buffer.data();
    auto entry = snap.indices.find(noise::readLe32(msg + 4));
    // An index can be registered without a keypair, so finding it is not enough. Until the moves
    // below, a refusal leaves the buffer with the caller.
    if (entry == snap.indices.end() || !entry->second.keypair) return false;
    Keypair* kp = entry->second.keypair;
    const TimePoint now = clock_->now();
    if (now - kp->created >= kRejectAfterTime) return false;
    const std::uint64_t counter = noise::readLe64(msg + 8);
    if (counter >= kRejectAfterMessages) return false;
    job.datagram = std::move(buffer);
    job.snap = &snap;
    job.peer = entry->second.peer;
    job.keypair = kp;
    job.counter = counter;
    job.source = source;
    job.now = now;
    job.writeLeft = job.flushStaged = job.rekey = false;
    return true;
}

bool Device::Impl::open(InboundJob& job) {
    return noise::openData(job.datagram.data(), job.datagram.size(), job.keypair->opener);
}

bool Device::Impl::acceptData(InboundJob& job) {
    Keypair& kp = *job.keypair;
    // The window is the delivering side's alone: the opened messages come here one at a time, in
    // the order they were received.
    if (!kp.replay.accept(job.counter)) return false;
    const Snapshot& snap = *job.snap;
    const PeerKeys& pk = snap.peers[job.peer];
    Peer& peer = *pk.peer;
    const TimePoint now = job.now;
    const std::size_t size = job.datagram.size();
    std::uint8_t* msg = job.datagram.data();

    // The snapshot may lag behind the peer. A second message from the same batch still sees its
    // keypair as pk.next after the first has rotated it, so peer.next is compared again under the
    // lock and the rotation happens once.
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
            // Comes before the flush that flushStaged asks for, because that flush takes its
            // current keypair from a snapshot.
            publish();
            log(LogLevel::debug, kHandshakeLogTarget, "handshake completed (responder)");
            peer.handshakeDone.notifyAll();
            job.flushStaged = true;
        }
    }
    // Keepalives count here too, while lastDataReceived below moves for messages with content. A
    // replayed message has already returned, so it can't move the endpoint.
    received(peer, size, job.source, now);
    const std::size_t plainLength = size - noise::kDataMinSize;
    // The exchange stands last so that the flag is set when the other conditions hold, and one
    // message per keypair asks for the rekey.
    job.rekey = kp.initiator && now - kp.created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout &&
                !kp.rekeyRequested.exchange(true);
    if (plainLength == 0) return false;  // keepalive
    storeCoarse(peer.lastDataReceived, now);

    const auto header = readIpHeader({msg + noise::kDataHeaderSize, plainLength});
    // A total below plainLength is normal, since senders pad: a 60-byte packet can arrive as 64
    // bytes. A larger total would reach past the decrypted bytes.
    if (!header || header->totalLength < header->headerSize || header->totalLength > plainLength) {
        log(LogLevel::trace, kDeviceLogTarget, "dropping a malformed inner packet");
        return false;
    }
    const std::size_t total = header->totalLength;
    // The inner source must route back to the peer whose keypair opened the message; otherwise one
    // peer could send under another's addresses.
    const std::uint32_t* owner = snap.routes.lookup(header->source);
    if (!owner || *owner != job.peer) {
        log(LogLevel::trace, kDeviceLogTarget,
            "dropping a packet from a source outside the peer's allowed IPs");
        return false;
    }
    // Narrows the buffer to the inner packet without copying, which cuts off the message header,
    // the padding and the tag.
    BufferAccess::setWindow(job.datagram, BufferAccess::offset(job.datagram) + noise::kDataHeaderSize, total);
    return true;
}

bool Device::Impl::tryDeliver(InboundJob& job, HeldSnapshots&) {
    // False from acceptData doesn't mean nothing is left: a keepalive that confirms a session has
    // no packet to write, yet sets flushStaged. The result is true when deliverData has nothing to
    // do.
    job.writeLeft = acceptData(job) && !packets_->tryWritePacket(job.datagram);
    return !job.writeLeft && !job.flushStaged && !job.rekey;
}

asio::awaitable<void> Device::Impl::deliverData(InboundJob job) {
    Peer& peer = *job.snap->peers[job.peer].peer;
    if (job.writeLeft) co_await packets_->writePacket(std::move(job.datagram));
    if (job.flushStaged) co_await flushStaged(peer, false);
    if (job.rekey) co_await initiate(peer, false);
}

asio::awaitable<Device::Impl::InboundLanes::Read> Device::Impl::readInbound(InboundLanes::Batch& batch,
                                                                            UdpReceiver& receiver) {
    BufferPool& pool = inPools_[batch.lane];
    for (;;) {
        // The first datagram of a batch is waited for; the others are taken while there are any.
        PacketBuffer buffer = pool.take();
        SocketAddress source;
        std::error_code ec;
        if (batch.reads == 0) {
            ec = co_await receiver.receive(buffer, source);
        } else {
            ec = receiver.tryReceive(buffer, source);
            if (ec == std::errc::operation_would_block) co_return InboundLanes::Read::batch;
        }
        if (ec) {
            if (!isAborted(ec)) {
                log(LogLevel::warn, kDeviceLogTarget,
                    "UDP receive failed; receiving stops until the next bind",
                    LogField{"error", std::string_view(ec.message())});
            }
            co_return InboundLanes::Read::ended;
        }
        // Counts rejected datagrams as well, so after a useless first one the loop goes on with
        // tryReceive and may return a batch without jobs.
        ++batch.reads;
        const std::uint8_t* msg = buffer.data();
        const std::size_t size = buffer.size();
        if (size >= 4 && msg[1] == 0 && msg[2] == 0 && msg[3] == 0) {
            const std::shared_ptr<const Snapshot>& snap = latest(batch.held);
            if (msg[0] == noise::kTypeData) {
                // The size test guards the index and counter reads in readyData and the
                // subtraction in acceptData. A refused message leaves batch.size alone, so its
                // slot is not counted.
                if (size >= noise::kDataMinSize && readyData(*snap, buffer, source, batch.next()))
                    ++batch.size;
            } else {
                auto handling = handleHandshakeMessage(snap, std::move(buffer), source);
                co_await std::move(handling);
            }
        }
        if (batch.full()) co_return InboundLanes::Read::batch;
    }
}

asio::awaitable<void> Device::Impl::receiveLoop(std::shared_ptr<Impl> self,
                                                std::shared_ptr<UdpReceiver> receiver) {
    Impl* impl = self.get();
    UdpReceiver* from = receiver.get();
    // The lambdas capture plain pointers; the two shared_ptr parameters live in this coroutine's
    // frame and keep both objects alive until the run ends.
    auto running = self->inbound_.run(
        self->ex_, [impl, from](InboundLanes::Batch& batch) { return impl->readInbound(batch, *from); },
        [](InboundJob& job) { return open(job); },
        [impl](InboundJob& job, HeldSnapshots& held) { return impl->tryDeliver(job, held); },
        [impl](InboundJob job) { return impl->deliverData(std::move(job)); });
    co_await std::move(running);
}

}  // namespace tulvo::wireguard
