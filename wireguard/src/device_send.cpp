#include "device_impl.hpp"

#include <algorithm>
#include <deque>

namespace tulvo::wireguard {

using namespace detail;

void Device::Impl::logNoEndpoint(const Peer& peer) {
    if (log_ && log_->enabled(LogLevel::error, kDeviceLogTarget)) {
        auto key = keyText(peer.publicKey);
        log(LogLevel::error, kDeviceLogTarget, kNoEndpointMessage, LogField{"peer", std::string_view(key)});
    }
}

asio::awaitable<std::error_code> Device::Impl::sendTo(std::shared_ptr<const Snapshot> snap, Peer& peer,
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
        log(LogLevel::debug, kDeviceLogTarget, "send failed",
            LogField{"error", std::string_view(ec.message())});
    }
    co_return ec;
}

void Device::Impl::stage(Peer& peer, PacketBuffer packet) {
    std::lock_guard lock(peer.stageMutex);
    if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
    peer.staged.push_back(std::move(packet));
}

asio::awaitable<void> Device::Impl::sendPacket(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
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
    if (!noise::sealData(header, padded, kp->remoteIndex, counter, kp->sealer)) co_return;
    auto ec = co_await sendTo(snap, peer, {header, noise::kDataHeaderSize + padded + kTagSize});
    if (!ec && length > 0 && peer.firstUnansweredData.load(std::memory_order_relaxed) == kNever) {
        storeCoarse(peer.firstUnansweredData, now);
    }
    if (kp->initiator && (now - kp->created >= kRekeyAfterTime || counter >= kRekeyAfterMessages)) {
        co_await initiate(snap, peer, false);
    }
}

asio::awaitable<void> Device::Impl::sendKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk) {
    co_await sendPacket(snap, pk, ctlPool_.take());
}

asio::awaitable<void> Device::Impl::flushStaged(Peer& peer, bool keepaliveIfEmpty) {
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

asio::awaitable<void> Device::Impl::outboundLoop(std::shared_ptr<Impl> self) {
    std::shared_ptr<const Snapshot> snap;
    for (;;) {
        PacketBuffer packet = co_await self->packets_->readPacket(self->outPool_);
        if (packet.size() == 0) continue;
        self->refresh(snap);
        const auto header = readIpHeader({packet.data(), packet.size()});
        if (!header) continue;
        const std::uint32_t* peer = snap->routes.lookup(header->destination);
        if (!peer) {
            self->log(LogLevel::trace, kDeviceLogTarget, "no peer for the packet's destination");
            continue;
        }
        co_await self->sendPacket(snap, snap->peers[*peer], std::move(packet));
    }
}

}  // namespace tulvo::wireguard
