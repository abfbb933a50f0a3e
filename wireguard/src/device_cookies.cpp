/*
 * Limits the work that incoming handshakes can cause. Under load, admitHandshake() lets a message
 * through only if its mac2 matches the cookie for its source address and port, and otherwise
 * replies with that cookie. handleCookieReply() is the other side: it stores the cookie a peer
 * sent us.
 */
#include "device_impl.hpp"

namespace tulvo::wireguard {

using namespace detail;

// With a limit of 20, the 21st handshake in a window is the first to count as load. A new window
// opens with the first call a second or more after the last one opened.
bool Device::Impl::underLoad(TimePoint now) {
    if (now - loadWindowStart_ >= seconds(1)) {
        loadWindowStart_ = now;
        loadCount_ = 0;
    }
    return ++loadCount_ > options_.underLoadHandshakesPerSecond;
}

Bytes16 Device::Impl::cookieFor(const SocketAddress& source, TimePoint now) {
    // A new secret changes the cookies, so a mac2 built on an older one stops matching.
    if (!cookieSecretSet_ || now - cookieSecretAt_ >= kCookieRefreshTime) {
        randomBytes(cookieSecret_.data(), cookieSecret_.size());
        cookieSecretAt_ = now;
        cookieSecretSet_ = true;
    }
    return noise::makeCookie(cookieSecret_, source.addressBytes(), source.port());
}

asio::awaitable<bool> Device::Impl::admitHandshake(std::shared_ptr<const Snapshot> snap,
                                                   const std::uint8_t* msg, std::size_t size,
                                                   const SocketAddress& source) {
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
    log(LogLevel::debug, kHandshakeLogTarget, "under load: sending a cookie reply");
    co_await sender->send({reply, sizeof reply}, source);
    co_return false;
}

void Device::Impl::handleCookieReply(const Snapshot& snap, const std::uint8_t* msg) {
    auto entry = snap.indices.find(noise::readLe32(msg + 4));
    if (entry == snap.indices.end()) return;
    Peer& peer = *snap.peers[entry->second.peer].peer;
    std::lock_guard lock(peer.mutex);
    if (!peer.hasLastMac1) return;
    // Filled as a local, so a reply that cannot be consumed leaves the stored cookie untouched.
    Bytes16 cookie;
    if (!noise::consumeCookieReply(msg, cookie, peer.statics.cookieKey, peer.lastMac1.data())) return;
    peer.cookie = cookie;
    peer.cookieReceived = ticks(clock_->now());
    log(LogLevel::debug, kHandshakeLogTarget, "cookie received");
}

}  // namespace tulvo::wireguard
