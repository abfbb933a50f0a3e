/*
 * Runs the time-driven work for the peers: dropping old keys, retrying or abandoning handshakes,
 * and sending keepalives. timerLoop takes a fresh snapshot, gives each peer a turn through
 * tickPeer, and sleeps until pass.next. The steps share one TimerPass, with a single reading of
 * the clock, and report deadlines still ahead through dueAt. The peer times they compare are
 * written by the send and receive paths.
 */
#include "device_impl.hpp"

#include <algorithm>

namespace tulvo::wireguard {

using namespace detail;

asio::awaitable<void> Device::Impl::timerLoop(std::shared_ptr<Impl> self) {
    std::shared_ptr<const Snapshot> snap;
    for (;;) {
        self->refresh(snap);
        const TimePoint now = self->clock_->now();
        // The wake-up time starts one second ahead, so the loop looks again even if no peer
        // reports a deadline.
        TimerPass pass{now, now + seconds(1)};
        for (auto& pk : snap->peers) co_await self->tickPeer(snap, pk, pass);
        co_await self->clock_->sleepUntil(pass.next);
    }
}

asio::awaitable<void> Device::Impl::tickPeer(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                             TimerPass& pass) {
    expireKeys(pk, pass);
    co_await retryHandshake(pk, pass);
    // Read once the retry has gone out, as one view for the timers below.
    const Peer& peer = *pk.peer;
    const PeerTimes times{peer.lastSent.load(std::memory_order_relaxed),
                          peer.lastReceived.load(std::memory_order_relaxed),
                          peer.lastDataReceived.load(std::memory_order_relaxed)};
    co_await passiveKeepalive(snap, pk, times, pass);
    co_await handshakeForUnansweredData(pk, times, pass);
    co_await persistentKeepalive(snap, pk, pass);
}

void Device::Impl::expireKeys(const PeerKeys& pk, TimerPass& pass) {
    Peer& peer = *pk.peer;
    std::int64_t lastHandshake = peer.lastHandshake.load(std::memory_order_relaxed);
    // Without a completed handshake there is no time to count from, and without keys there is
    // nothing to drop.
    if (lastHandshake == kNever || !(pk.current || pk.previous || pk.next)) return;
    TimePoint due = fromTicks(lastHandshake) + 3 * kRejectAfterTime;
    if (pass.now >= due) {
        dropKeys(peer);
        log(LogLevel::debug, kTimersLogTarget, "keys zeroed after 3 x REJECT_AFTER_TIME without a handshake");
    } else {
        pass.dueAt(due);
    }
}

asio::awaitable<void> Device::Impl::retryHandshake(const PeerKeys& pk, TimerPass& pass) {
    Peer& peer = *pk.peer;
    bool retry = false, gaveUp = false;
    {
        std::lock_guard lock(peer.mutex);
        if (peer.attempting) {
            if (pass.now >= peer.nextRetryAt) {
                if (pass.now - peer.attemptStarted >= kRekeyAttemptTime) {
                    peer.attempting = false;
                    // The index is read from the initiation, so it must be released before the
                    // reset. Clearing attempting ends the retries.
                    if (peer.initiation) registry_->release(peer.initiation->localIndex);
                    peer.initiation.reset();
                    // Taken while peer.mutex is held; code that needs both must lock in this order
                    // or risk a deadlock.
                    std::lock_guard keys(peer.keysMutex);
                    peer.pendingIndex.reset();
                    gaveUp = true;
                } else {
                    retry = true;
                }
            } else {
                pass.dueAt(peer.nextRetryAt);
            }
        }
    }
    // Done after peer.mutex is released. The staged packets were waiting for this handshake, so
    // they are discarded.
    if (gaveUp) {
        {
            std::lock_guard lock(peer.stageMutex);
            peer.staged.clear();
        }
        publish();
        auto key = keyText(peer.publicKey);
        log(LogLevel::info, kTimersLogTarget,
            "handshake did not complete after REKEY_ATTEMPT_TIME; giving up",
            LogField{"peer", std::string_view(key)});
    }
    // Awaited outside the lock, so that a suspended coroutine doesn't hold the mutex.
    if (retry) co_await initiate(peer, true);
}

asio::awaitable<void> Device::Impl::passiveKeepalive(std::shared_ptr<const Snapshot> snap, const PeerKeys& pk,
                                                     const PeerTimes& times, TimerPass& pass) {
    // Something sent since the last data already told the peer that we are alive. With a 10-second
    // timeout, data received at 100 and a last send at 90 make a keepalive due at 110; a send at
    // 105 cancels it. The usable test stops this keepalive from starting a handshake.
    if (times.lastDataReceived == kNever || times.lastDataReceived <= times.lastSent ||
        !usable(pk.current.get(), pass.now))
        co_return;
    TimePoint due = fromTicks(times.lastDataReceived) + kKeepaliveTimeout;
    if (pass.now >= due) {
        co_await sendKeepalive(snap, pk);
    } else {
        pass.dueAt(due);
    }
}

asio::awaitable<void> Device::Impl::handshakeForUnansweredData(const PeerKeys& pk, const PeerTimes& times,
                                                               TimerPass& pass) {
    Peer& peer = *pk.peer;
    std::int64_t unanswered = peer.firstUnansweredData.load(std::memory_order_relaxed);
    if (unanswered == kNever) co_return;
    if (times.lastReceived != kNever && times.lastReceived >= unanswered) {
        // Clears the mark only if it still holds the value read above, so a newer one set by a
        // concurrent send survives.
        peer.firstUnansweredData.compare_exchange_strong(unanswered, kNever);
        co_return;
    }
    TimePoint due = fromTicks(unanswered) + kKeepaliveTimeout + kRekeyTimeout;
    if (pass.now >= due) {
        // Cleared before the handshake so that this deadline fires once; the next data sent sets a
        // new mark.
        peer.firstUnansweredData.compare_exchange_strong(unanswered, kNever);
        log(LogLevel::debug, kTimersLogTarget, "no reply to sent data; starting a new handshake");
        co_await initiate(peer, false);
    } else {
        pass.dueAt(due);
    }
}

asio::awaitable<void> Device::Impl::persistentKeepalive(std::shared_ptr<const Snapshot> snap,
                                                        const PeerKeys& pk, TimerPass& pass) {
    Peer& peer = *pk.peer;
    const unsigned interval = peer.persistentKeepalive.load(std::memory_order_relaxed);
    if (interval == 0 || snap->sender.expired() || !peer.endpoint.load()) co_return;
    // Read again instead of taken from PeerTimes, because the steps before may just have sent
    // something. With an interval of 25, a send at 100 makes the next one due at 125; a peer never
    // sent to is due at once.
    const std::int64_t sent = peer.lastSent.load(std::memory_order_relaxed);
    TimePoint due = sent == kNever ? pass.now : fromTicks(sent) + seconds(interval);
    if (pass.now >= due) {
        co_await sendKeepalive(snap, pk);
        pass.dueAt(pass.now + seconds(interval));
    } else {
        pass.dueAt(due);
    }
}

}  // namespace tulvo::wireguard
