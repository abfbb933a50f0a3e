/*
 * Carries inner IP packets from the local side to peers as encrypted data messages. readOutbound
 * picks the peer by destination and lets readyPacket reserve a counter and pad the packet, seal
 * encrypts in place, trySendSealed sends without waiting, and sendSealed finishes what is left;
 * outboundLoop hands these steps to the outbound lanes. Packets without a usable session are
 * staged on the peer, and flushStaged sends them later through sendPacket, the one-packet form of
 * the same path. Jobs point into a snapshot that must outlive them.
 */
#include "device_impl.hpp"

#include <algorithm>
#include <deque>

namespace tulvo::wireguard {

using namespace detail;

void Device::Impl::logNoEndpoint(const Peer& peer) {
    if (log_ && log_->enabled(LogLevel::error, kDeviceLogTarget)) {
        // The text is built after the level check to spare the work, and is kept in a local
        // because the log field views it.
        auto key = keyText(peer.publicKey);
        log(LogLevel::error, kDeviceLogTarget, kNoEndpointMessage, LogField{"peer", std::string_view(key)});
    }
}

std::error_code Device::Impl::sendTarget(const Snapshot& snap, const Peer& peer,
                                         std::shared_ptr<UdpSender>& sender, SocketAddress& to) {
    // The snapshot holds the sender weakly. The locked pointer goes out to the caller, which keeps
    // the sender alive while the send is awaited.
    sender = snap.sender.lock();
    if (!sender) return std::make_error_code(std::errc::not_connected);
    auto ep = peer.endpoint.load();
    if (!ep) {
        logNoEndpoint(peer);
        return std::make_error_code(std::errc::destination_address_required);
    }
    to = *ep;
    return {};
}

void Device::Impl::sendDone(Peer& peer, std::size_t bytes, const std::error_code& ec, TimePoint now) {
    if (!ec) {
        peer.txBytes.fetch_add(bytes, std::memory_order_relaxed);
        storeCoarse(peer.lastSent, now);
    } else {
        log(LogLevel::debug, kDeviceLogTarget, "send failed",
            LogField{"error", std::string_view(ec.message())});
    }
}

asio::awaitable<std::error_code> Device::Impl::sendTo(const Snapshot& snap, Peer& peer,
                                                      std::span<const std::uint8_t> datagram) {
    std::shared_ptr<UdpSender> sender;
    SocketAddress to;
    if (auto ec = sendTarget(snap, peer, sender, to)) co_return ec;
    auto ec = co_await sender->send(datagram, to);
    sendDone(peer, datagram.size(), ec, clock_->now());
    co_return ec;
}

void Device::Impl::stage(Peer& peer, PacketBuffer packet) {
    std::lock_guard lock(peer.stageMutex);
    // When the queue is full the oldest packet gives way, so the newest traffic is what waits for
    // the session.
    if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
    peer.staged.push_back(std::move(packet));
}

Device::Impl::Readied Device::Impl::readyPacket(const Snapshot& snap, const PeerKeys& pk,
                                                PacketBuffer& packet, OutboundJob& job) {
    Peer& peer = *pk.peer;
    // Tested before a counter is drawn, so packets for a peer without an endpoint don't use up the
    // keypair's messages.
    if (!peer.endpoint.load()) {
        logNoEndpoint(peer);
        return Readied::dropped;
    }
    const TimePoint now = clock_->now();
    Keypair* kp = pk.current.get();
    std::uint64_t counter = 0;
    // The atomic increment gives concurrent callers different counters. The counter is the
    // cipher's nonce, so a value must not be used twice under one key; a gap left by a packet
    // dropped later does no harm.
    if (usable(kp, now)) counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
    // The packet has not been moved yet, so on waiting the caller still owns it and can stage it.
    if (!usable(kp, now) || counter >= kRejectAfterMessages) return Readied::waiting;
    const std::size_t length = packet.size();
    // Rounds up to a multiple of 16 but not past the MTU: 60 becomes 64, while 1410 with an MTU of
    // 1420 becomes 1420, not 1424. A packet longer than the MTU stays as it is.
    std::size_t padded = (length + 15) & ~std::size_t{15};
    if (length <= snap.mtu) {
        padded = std::min<std::size_t>(padded, snap.mtu);
    } else {
        padded = length;
    }
    // Sealing writes the header in front of the window and the tag behind it, so both must fit in
    // the block. The zero fill below depends on this test too.
    if (BufferAccess::offset(packet) < noise::kDataHeaderSize ||
        BufferAccess::offset(packet) + padded + kTagSize > kBlockStorage) {
        return Readied::dropped;  // not a buffer of ours with room for the header and tag
    }
    std::memset(packet.data() + length, 0, padded - length);
    // The window now covers the padded text, without header or tag. The unpadded size lives on in
    // job.length, where afterSend looks for zero.
    BufferAccess::setWindow(packet, BufferAccess::offset(packet), padded);
    job.packet = std::move(packet);
    job.snap = &snap;
    job.keys = &pk;
    job.keypair = kp;
    job.counter = counter;
    job.length = length;
    job.now = now;
    job.sendLeft = job.rekey = false;
    return Readied::ready;
}

asio::awaitable<void> Device::Impl::waitForSession(Peer& peer, PacketBuffer packet) {
    // Staged before the handshake starts, so that a flush on its completion finds the packet.
    stage(peer, std::move(packet));
    co_await initiate(peer, false);
}

bool Device::Impl::seal(OutboundJob& job) {
    return noise::sealData(job.packet.data() - noise::kDataHeaderSize, job.packet.size(),
                           job.keypair->remoteIndex, job.counter, job.keypair->sealer);
}

std::span<const std::uint8_t> OutboundJob::datagram() const {
    // Spans bytes on both sides of the packet's window: 64 padded bytes give 16 + 64 + 16 = 96.
    // The contents are complete once seal has run.
    return {packet.data() - noise::kDataHeaderSize, noise::kDataHeaderSize + packet.size() + kTagSize};
}

void Device::Impl::afterSend(OutboundJob& job, const std::error_code& ec) {
    Peer& peer = *job.keys->peer;
    // Keeps the time of the first unanswered packet; later ones don't move it, or steady sending
    // would put off the timer that starts a new handshake. Keepalives expect no reply and are left
    // out.
    if (!ec && job.length > 0 && peer.firstUnansweredData.load(std::memory_order_relaxed) == kNever) {
        storeCoarse(peer.firstUnansweredData, job.now);
    }
    const Keypair& kp = *job.keypair;
    // Limited to the initiator so that both ends don't start a handshake at once over the same
    // keypair. The age or the counter can trigger it.
    job.rekey =
        kp.initiator && (job.now - kp.created >= kRekeyAfterTime || job.counter >= kRekeyAfterMessages);
}

bool Device::Impl::trySendSealed(OutboundJob& job, HeldSnapshots& held) {
    Peer& peer = *job.keys->peer;
    const auto datagram = job.datagram();
    // The batch holds the connection's sender while it sends (a dropped connection waits for that).
    if (held.senderOf != job.snap) {
        held.sender = job.snap->sender.lock();
        held.senderOf = job.snap;
    }
    std::error_code ec;
    if (!held.sender) {
        ec = std::make_error_code(std::errc::not_connected);
    } else if (auto ep = peer.endpoint.load()) {
        ec = held.sender->trySend(datagram, *ep);
    } else {
        logNoEndpoint(peer);
        ec = std::make_error_code(std::errc::destination_address_required);
    }
    // Would-block is the one error that gets a second try. The job then skips sendDone and
    // afterSend here, since sendSealed runs both, and the bytes are counted once. Other errors are
    // logged and the packet is given up.
    job.sendLeft = ec == std::errc::operation_would_block;
    if (!job.sendLeft) {
        sendDone(peer, datagram.size(), ec, job.now);
        afterSend(job, ec);
    }
    return !job.sendLeft && !job.rekey;
}

asio::awaitable<void> Device::Impl::sendSealed(OutboundJob job) {
    if (job.sendLeft) {
        // The datagram is a view into job.packet, which stays valid across the wait because this
        // coroutine owns the job.
        auto sending = sendTo(*job.snap, *job.keys->peer, job.datagram());
        const std::error_code ec = co_await std::move(sending);
        afterSend(job, ec);
    }
    if (job.rekey) co_await initiate(*job.keys->peer, false);
}

asio::awaitable<void> Device::Impl::sendPacket(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                               PacketBuffer packet) {
    OutboundJob job;
    switch (readyPacket(*snap, pk, packet, job)) {
        case Readied::ready:
            // Sends sendSealed straight to the awaited send, as nothing was tried before. pk
            // points into snap, which the parameter holds throughout.
            job.sendLeft = true;
            if (seal(job)) co_await sendSealed(std::move(job));
            break;
        case Readied::waiting:
            co_await waitForSession(*pk.peer, std::move(packet));
            break;
        case Readied::dropped:
            break;
    }
}

asio::awaitable<void> Device::Impl::sendKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk) {
    // A keepalive is an empty packet, so the message is just header and tag. Without a usable
    // session it is staged like other packets and starts a handshake.
    co_await sendPacket(snap, pk, ctlPool_.take());
}

asio::awaitable<void> Device::Impl::flushStaged(Peer& peer, bool keepaliveIfEmpty) {
    std::deque<PacketBuffer> packets;
    {
        std::lock_guard lock(peer.stageMutex);
        // Empties the queue under the lock and sends after it, so the mutex is not held across a
        // wait. Packets that sendPacket stages again land in the emptied queue, not in this loop.
        packets.swap(peer.staged);
    }
    auto snap = snapshot();
    auto it = snap->byKey.find(peer.publicKey);
    // The packets taken above are dropped if the peer is no longer in the snapshot.
    if (it == snap->byKey.end()) co_return;
    const PeerKeys& pk = snap->peers[it->second];
    if (packets.empty() && keepaliveIfEmpty) {
        co_await sendKeepalive(snap, pk);
        co_return;
    }
    for (auto& p : packets) co_await sendPacket(snap, pk, std::move(p));
}

asio::awaitable<Device::Impl::OutboundLanes::Read> Device::Impl::readOutbound(OutboundLanes::Batch& batch) {
    BufferPool& pool = outPools_[batch.lane];
    for (;;) {
        // The first packet of a batch is waited for; the others are taken while there are any.
        PacketBuffer packet;
        if (batch.reads == 0) {
            packet = co_await packets_->readPacket(pool);
        } else {
            packet = packets_->tryReadPacket(pool);
            if (!packet) co_return OutboundLanes::Read::batch;
        }
        // Counts packets that lead to no job too, so the wait above applies to the first read and
        // not to the first usable packet.
        ++batch.reads;
        if (packet.size() > 0) {
            const Snapshot& snap = *latest(batch.held);
            const auto header = readIpHeader({packet.data(), packet.size()});
            // A packet without a readable header gets no peer and is dropped silently; an unrouted
            // destination is logged.
            const std::uint32_t* peer = header ? snap.routes.lookup(header->destination) : nullptr;
            if (header && !peer)
                log(LogLevel::trace, kDeviceLogTarget, "no peer for the packet's destination");
            if (peer) {
                const PeerKeys& pk = snap.peers[*peer];
                switch (readyPacket(snap, pk, packet, batch.next())) {
                    case Readied::ready:
                        // The slot from batch.next() is counted only here; the other outcomes
                        // leave it out of the batch.
                        ++batch.size;
                        break;
                    case Readied::waiting: {
                        auto waiting = waitForSession(*pk.peer, std::move(packet));
                        co_await std::move(waiting);
                        break;
                    }
                    case Readied::dropped:
                        break;
                }
            }
        }
        if (batch.full()) co_return OutboundLanes::Read::batch;
    }
}

asio::awaitable<void> Device::Impl::outboundLoop(std::shared_ptr<Impl> self) {
    Impl* impl = self.get();
    auto running = self->outbound_.run(
        self->ex_, [impl](OutboundLanes::Batch& batch) { return impl->readOutbound(batch); },
        [](OutboundJob& job) { return seal(job); },
        [impl](OutboundJob& job, HeldSnapshots& held) { return impl->trySendSealed(job, held); },
        [impl](OutboundJob job) { return impl->sendSealed(std::move(job)); });
    co_await std::move(running);
}

}  // namespace tulvo::wireguard
