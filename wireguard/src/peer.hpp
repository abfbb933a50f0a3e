// Internal state of the device: peers, keypairs, the published snapshot the data path reads.
#pragma once

#include "allowed_ips.hpp"
#include "noise.hpp"
#include "replay.hpp"
#include "wireguard/device.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"

#include <atomic>
#include <climits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tulvo::wireguard {

using TimePoint = async::Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr std::uint64_t kRekeyAfterMessages = std::uint64_t{1} << 60;
inline constexpr std::uint64_t kRejectAfterMessages =
    ~std::uint64_t{0} - (std::uint64_t{1} << 13);  // 2^64-2^13-1
inline constexpr auto kRekeyAfterTime = seconds(120);
inline constexpr auto kRejectAfterTime = seconds(180);
inline constexpr auto kRekeyAttemptTime = seconds(90);
inline constexpr auto kRekeyTimeout = seconds(5);
inline constexpr auto kRekeyJitterMax = milliseconds(333);
inline constexpr auto kKeepaliveTimeout = seconds(10);
inline constexpr auto kCookieRefreshTime = seconds(120);
inline constexpr auto kInitiationFloodInterval = milliseconds(20);
inline constexpr std::size_t kMaxStagedPackets = 128;

// Times as nanoseconds of the device clock; kNever for "not yet".
inline constexpr std::int64_t kNever = INT64_MIN;
inline std::int64_t ticks(TimePoint t) {
    return t.time_since_epoch().count();
}
inline TimePoint fromTicks(std::int64_t v) {
    return TimePoint(async::Clock::duration(v));
}

// Stores a time at millisecond granularity, writing only when it changed (keeps the cache line
// of a counter that the other direction reads quiet).
inline void storeCoarse(std::atomic<std::int64_t>& slot, TimePoint now) {
    std::int64_t v = ticks(now);
    v -= v % 1'000'000;
    if (slot.load(std::memory_order_relaxed) != v) slot.store(v, std::memory_order_relaxed);
}

// Random receiver indices, unique among those in use.
class IndexRegistry {
  public:
    std::uint32_t allocate() {
        std::lock_guard lock(mutex_);
        for (;;) {
            std::uint32_t v;
            randomBytes(reinterpret_cast<std::uint8_t*>(&v), sizeof v);
            if (used_.insert(v).second) return v;
        }
    }
    void release(std::uint32_t index) {
        std::lock_guard lock(mutex_);
        used_.erase(index);
    }

  private:
    std::mutex mutex_;
    std::unordered_set<std::uint32_t> used_;
};

// One session's keys, held only inside its two ciphers (wiped when the keypair goes).
struct Keypair {
    Keypair(const noise::TransportKeys& keys, std::uint32_t local, std::uint32_t remote, bool isInitiator,
            TimePoint at, std::shared_ptr<IndexRegistry> reg)
        : sealer(keys.send, DataCipher::Mode::seal),
          opener(keys.receive, DataCipher::Mode::open),
          localIndex(local),
          remoteIndex(remote),
          initiator(isInitiator),
          created(at),
          registry(std::move(reg)) {}
    ~Keypair() { registry->release(localIndex); }
    DataCipher sealer, opener;
    std::uint32_t localIndex, remoteIndex;
    bool initiator;
    TimePoint created;
    std::shared_ptr<IndexRegistry> registry;
    alignas(64) std::atomic<std::uint64_t> sendCounter{0};  // outbound side
    std::atomic<bool> rekeyRequested{false};
    alignas(64) ReplayWindow replay;  // delivery only, one message at a time (DataLanes)
};

// A peer's endpoint, read without a lock (sequence lock; writers serialise on `writeMutex`).
class EndpointCell {
  public:
    std::optional<SocketAddress> load() const {
        std::uint64_t words[4];
        for (;;) {
            std::uint32_t s1 = seq_.load(std::memory_order_acquire);
            if (s1 & 1) continue;
            for (int i = 0; i < 4; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == s1) break;
        }
        SocketAddress a;
        std::memcpy(&a, words, sizeof a);
        if (!a.isValid()) return std::nullopt;
        return a;
    }
    void store(const std::optional<SocketAddress>& address) {
        std::uint64_t words[4] = {};
        SocketAddress a = address.value_or(SocketAddress());
        std::memcpy(words, &a, sizeof a);
        std::lock_guard lock(writeMutex);
        std::uint32_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < 4; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        seq_.store(s + 2, std::memory_order_release);
    }
    // Roaming: stores only when different.
    void update(const SocketAddress& address) {
        auto cur = load();
        if (!cur || !(*cur == address)) store(address);
    }
    std::mutex writeMutex;

  private:
    static_assert(sizeof(SocketAddress) <= 32 && std::is_trivially_copyable_v<SocketAddress>);
    std::atomic<std::uint32_t> seq_{0};
    std::atomic<std::uint64_t> words_[4] = {};
};

struct Peer {
    explicit Peer(const PublicKey& key) : publicKey(key) {}

    const PublicKey publicKey;
    std::vector<IpNetwork> allowedIps;  // under the device's state mutex
    std::atomic<std::uint16_t> persistentKeepalive{0};
    EndpointCell endpoint;

    // Handshake state.
    std::mutex mutex;
    std::shared_ptr<const noise::Identity> identity;
    noise::PeerStatics statics;
    bool hasPresharedKey = false;
    std::optional<noise::InitiatorState> initiation;
    bool attempting = false;
    TimePoint attemptStarted{}, nextRetryAt{};
    std::int64_t lastInitiationSent = kNever;
    Tai64n lastTimestampSent{};
    Tai64n latestTimestamp{};
    std::int64_t lastInitiationConsumed = kNever;
    Bytes16 cookie{};
    std::int64_t cookieReceived = kNever;
    Bytes16 lastMac1{};
    bool hasLastMac1 = false;

    // Keypairs; leaf lock.
    std::mutex keysMutex;
    std::shared_ptr<Keypair> current, previous, next;
    std::optional<std::uint32_t> pendingIndex;

    // Packets waiting for a session; leaf lock.
    std::mutex stageMutex;
    std::deque<PacketBuffer> staged;

    // Inbound side.
    alignas(64) std::atomic<std::int64_t> lastReceived{kNever};
    std::atomic<std::int64_t> lastDataReceived{kNever};
    std::atomic<std::uint64_t> rxBytes{0};
    // Outbound side.
    alignas(64) std::atomic<std::int64_t> lastSent{kNever};
    std::atomic<std::int64_t> firstUnansweredData{kNever};
    std::atomic<std::uint64_t> txBytes{0};
    alignas(64) std::atomic<std::int64_t> lastHandshake{kNever};
    std::atomic<bool> removed{false};
    async::Broadcast handshakeDone;
};

struct PeerKeys {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> current, previous, next;
};

// An immutable view of the configuration and keypairs, swapped on every change; the data path
// reads it without a lock.
struct Snapshot {
    std::uint64_t generation = 0;
    std::vector<PeerKeys> peers;
    AllowedIps<std::uint32_t> routes;  // -> index into peers
    std::unordered_map<PublicKey, std::uint32_t, PublicKeyHash> byKey;
    struct IndexEntry {
        std::uint32_t peer;
        Keypair* keypair;  // null: a pending handshake
    };
    std::unordered_map<std::uint32_t, IndexEntry> indices;
    // Not an owner: a task that waits with an old snapshot must not keep a dropped connection's
    // socket alive. A send locks it for its own duration only.
    std::weak_ptr<UdpSender> sender;
    std::shared_ptr<const noise::Identity> identity;
    std::uint16_t mtu = 1420;
};

}  // namespace tulvo::wireguard
