// Two devices of ours in one process on virtual time, joined by an in-memory network.
#include "memory_network.hpp"
#include "noise.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

using namespace tulvo::wireguard;
using namespace tulvo::wireguard::testing;
using namespace std::chrono_literals;
using tulvo::async::ManualClock;

namespace {

struct CapturingLog final : LogSink {
    bool enabled(LogLevel, std::string_view) const override { return true; }
    void log(const LogEvent& e) override {
        std::lock_guard lock(mutex);
        events.emplace_back(std::string(e.target), std::string(e.message));
    }
    bool has(std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex);
        for (auto& [t, m] : events) {
            if (t == target && m == message) return true;
        }
        return false;
    }
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
};

struct Side {
    Side(asio::io_context& io, MemoryNetwork& net, std::shared_ptr<ManualClock> clock,
         std::array<std::uint8_t, 4> host, std::uint16_t port, std::uint32_t underLoad)
        : key(SecretKey::generate()),
          udp(std::make_shared<MemoryUdpFactory>(net, host)),
          packets(std::make_shared<MemoryPacketIo>()),
          log(std::make_shared<CapturingLog>()) {
        DeviceOptions options;
        options.clock = clock;
        options.underLoadHandshakesPerSecond = underLoad;
        device = Device::create(io.get_executor(), key, port, udp, packets, log, options);
    }
    SecretKey key;
    std::shared_ptr<MemoryUdpFactory> udp;
    std::shared_ptr<MemoryPacketIo> packets;
    std::shared_ptr<CapturingLog> log;
    std::shared_ptr<Device> device;
};

const std::array<std::uint8_t, 4> kHostA{10, 99, 0, 1}, kHostB{10, 99, 0, 2};
const std::array<std::uint8_t, 4> kTunA{10, 0, 0, 1}, kTunB{10, 0, 0, 2};

class TwoDevices : public ::testing::Test {
  protected:
    void SetUp() override { build(1000); }

    void build(std::uint32_t underLoadB) {
        clock = std::make_shared<ManualClock>();
        clock->setSettle([this] { settle(); });
        a = std::make_unique<Side>(io, net, clock, kHostA, 51000, 1000);
        b = std::make_unique<Side>(io, net, clock, kHostB, 52000, underLoadB);
    }

    void TearDown() override {
        if (a) run(a->device->stop());
        if (b) run(b->device->stop());
        settle();
    }

    void settle() {
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
        }
    }

    template <class T>
    T run(asio::awaitable<T> op) {
        auto task = tulvo::async::spawn(io.get_executor(), std::move(op));
        settle();
        EXPECT_TRUE(task.finished());
        return task.result();
    }

    // A knows B at its endpoint; B learns A's endpoint from the handshake unless `bKnowsA`.
    void configure(bool bKnowsA = false, std::optional<std::uint16_t> keepaliveA = {}) {
        PeerConfig pb;
        pb.publicKey = b->key.publicKey();
        pb.endpoint = SocketAddress::v4(kHostB, 52000);
        pb.allowedIps = {IpNetwork::v4(kTunB, 32)};
        pb.persistentKeepalive = keepaliveA;
        a->device->addPeer(pb);
        PeerConfig pa;
        pa.publicKey = a->key.publicKey();
        if (bKnowsA) pa.endpoint = SocketAddress::v4(kHostA, 51000);
        pa.allowedIps = {IpNetwork::v4(kTunA, 32)};
        b->device->addPeer(pa);
        ASSERT_TRUE(run(b->device->start()).ok());
        ASSERT_TRUE(run(a->device->start()).ok());
    }

    void aToB(std::size_t payload = 100) { a->packets->send(ipv4Packet(kTunA, kTunB, payload)); }
    void bToA(std::size_t payload = 100) { b->packets->send(ipv4Packet(kTunB, kTunA, payload)); }

    PeerInfo peerOf(Side& s) { return s.device->peers().at(0); }

    // Receiver indices of data messages sent by `from`.
    std::set<std::uint32_t> dataIndicesFrom(std::array<std::uint8_t, 4> host) {
        std::set<std::uint32_t> out;
        for (auto& d : net.log) {
            if (d.type() == 4 && std::equal(host.begin(), host.end(), d.from.addressBytes().begin())) {
                out.insert(noise::readLe32(d.bytes.data() + 4));
            }
        }
        return out;
    }

    asio::io_context io;
    MemoryNetwork net;
    std::shared_ptr<ManualClock> clock;
    std::unique_ptr<Side> a, b;
};

TEST_F(TwoDevices, HandshakeFromEitherSideCarriesDataBothWays) {
    for (bool aStarts : {true, false}) {
        SCOPED_TRACE(aStarts ? "A initiates" : "B initiates");
        TearDown();
        net = MemoryNetwork();
        build(1000);
        configure(/*bKnowsA=*/true);
        if (aStarts) {
            aToB();
        } else {
            bToA();
        }
        settle();
        Side& first = aStarts ? *a : *b;
        Side& second = aStarts ? *b : *a;
        ASSERT_EQ(second.packets->delivered.size(), 1u);
        EXPECT_EQ(second.packets->delivered[0],
                  aStarts ? ipv4Packet(kTunA, kTunB, 100) : ipv4Packet(kTunB, kTunA, 100));
        (aStarts ? bToA() : aToB());
        settle();
        ASSERT_EQ(first.packets->delivered.size(), 1u);
        EXPECT_EQ(net.count(1), 1u);
        EXPECT_EQ(net.count(2), 1u);
        for (Side* s : {a.get(), b.get()}) {
            auto info = peerOf(*s);
            EXPECT_TRUE(info.hasSession());
            EXPECT_FALSE(info.handshakePending);
            EXPECT_GT(info.rxBytes, 0u);
            EXPECT_GT(info.txBytes, 0u);
        }
        clock->advance(7s);
        EXPECT_EQ(peerOf(*a).timeSinceLastHandshake, std::chrono::nanoseconds(7s));
    }
}

TEST_F(TwoDevices, PaddingIsAMultipleOf16ButNotPastTheMtu) {
    configure(true);
    a->device->setMtu(1420);
    for (std::size_t payload : {0u, 1u, 13u, 1395u, 1400u}) aToB(payload);
    settle();
    std::vector<std::size_t> sizes;
    for (auto& d : net.log) {
        if (d.type() == 4 && d.bytes.size() > 32) sizes.push_back(d.bytes.size() - 32);
    }
    // 20, 21, 33, 1415 and 1420 bytes of IP packet: padded to 32, 32, 48, 1420 (not 1424), 1420.
    EXPECT_EQ(sizes, (std::vector<std::size_t>{32, 32, 48, 1420, 1420}));
    EXPECT_EQ(b->packets->delivered.size(), 5u);
    EXPECT_EQ(b->packets->delivered[3].size(), 1415u);  // the padding is cut off again
}

TEST_F(TwoDevices, RekeysAfterRekeyAfterTimeWithoutLosingTraffic) {
    configure(true);
    aToB();
    settle();
    ASSERT_EQ(net.count(1), 1u);
    for (int i = 0; i < 13; ++i) {  // traffic every 10 s for 130 s
        clock->advance(10s);
        aToB();
        bToA();
        settle();
    }
    EXPECT_GE(net.count(1), 2u);  // a second handshake after 120 s
    EXPECT_EQ(b->packets->delivered.size(), 14u);
    EXPECT_EQ(a->packets->delivered.size(), 13u);
    EXPECT_GE(dataIndicesFrom(kHostA).size(), 2u);  // data moved to the new session
    EXPECT_LT(peerOf(*a).timeSinceLastHandshake.value(), std::chrono::nanoseconds(20s));
}

TEST_F(TwoDevices, RetriesEveryRekeyTimeoutAndGivesUpAfterRekeyAttemptTime) {
    configure();
    net.filter = [](Datagram& d) { return d.type() != 1; };  // B never hears an initiation
    aToB();
    settle();
    EXPECT_EQ(net.count(1), 1u);
    EXPECT_TRUE(peerOf(*a).handshakePending);
    clock->advance(5s);
    EXPECT_EQ(net.count(1), 1u);  // not before REKEY_TIMEOUT (+ jitter)
    clock->advance(400ms);
    EXPECT_EQ(net.count(1), 2u);
    clock->advance(100s);
    // Initiations 5 to 5.333 s apart until 90 s have passed: 17 or 18 in all, then silence.
    std::size_t total = net.count(1);
    EXPECT_GE(total, 17u);
    EXPECT_LE(total, 19u);
    EXPECT_FALSE(peerOf(*a).handshakePending);
    clock->advance(60s);
    EXPECT_EQ(net.count(1), total);
    // New data starts a new series; the packets queued before were dropped.
    net.filter = nullptr;
    aToB(7);
    settle();
    EXPECT_EQ(net.count(1), total + 1);
    ASSERT_EQ(b->packets->delivered.size(), 1u);
    EXPECT_EQ(b->packets->delivered[0].size(), 27u);
}

TEST_F(TwoDevices, PassiveAndPersistentKeepalives) {
    configure(false, /*keepaliveA=*/25);
    settle();  // the persistent keepalive brings the session up at once
    EXPECT_EQ(net.count(1), 1u);
    ASSERT_TRUE(peerOf(*b).hasSession());
    auto keepalivesFrom = [&](std::array<std::uint8_t, 4> host) {
        std::size_t n = 0;
        for (auto& d : net.log) {
            n += d.type() == 4 && d.bytes.size() == 32 &&
                 std::equal(host.begin(), host.end(), d.from.addressBytes().begin());
        }
        return n;
    };
    // Passive: B got data and sent nothing back; 10 s later it sends a keepalive.
    clock->advance(1s);
    aToB();
    settle();
    auto before = keepalivesFrom(kHostB);
    clock->advance(9s);
    EXPECT_EQ(keepalivesFrom(kHostB), before);
    clock->advance(1100ms);
    EXPECT_EQ(keepalivesFrom(kHostB), before + 1);
    // Persistent: A, idle, sends one every 25 s.
    auto fromA = keepalivesFrom(kHostA);
    clock->advance(100s);
    auto sent = keepalivesFrom(kHostA) - fromA;
    EXPECT_GE(sent, 3u);
    EXPECT_LE(sent, 5u);
}

TEST_F(TwoDevices, ReplayedReorderedAndTooOldPackets) {
    configure(true);
    aToB();
    settle();
    ASSERT_EQ(b->packets->delivered.size(), 1u);
    std::vector<Datagram> held;
    net.filter = [&](Datagram& d) {
        if (d.type() != 4) return true;
        held.push_back(d);
        return false;
    };
    for (int i = 0; i < 3; ++i) aToB(10 + i);
    settle();
    ASSERT_EQ(held.size(), 3u);
    net.inject(held[2]);
    net.inject(held[0]);
    net.inject(held[0]);  // replay
    net.inject(held[1]);
    net.inject(held[2]);  // replay
    settle();
    ASSERT_EQ(b->packets->delivered.size(), 4u);
    EXPECT_EQ(b->packets->delivered[1].size(), 32u);  // order of arrival: 12, 10, 11
    EXPECT_EQ(b->packets->delivered[2].size(), 30u);
    EXPECT_EQ(b->packets->delivered[3].size(), 31u);
    // A counter far behind the newest is refused even though it was never seen.
    held.clear();
    for (int i = 0; i < 9000; ++i) aToB(0);
    settle();
    net.inject(held.back());
    net.inject(held.front());
    settle();
    EXPECT_EQ(b->packets->delivered.size(), 5u);
}

TEST_F(TwoDevices, WrongKeyAndForeignSourcesAreRefused) {
    // B expects some other key for its peer: A's initiation is ignored.
    PeerConfig pb;
    pb.publicKey = b->key.publicKey();
    pb.endpoint = SocketAddress::v4(kHostB, 52000);
    pb.allowedIps = {IpNetwork::v4(kTunB, 32)};
    a->device->addPeer(pb);
    PeerConfig stranger;
    stranger.publicKey = SecretKey::generate().publicKey();
    stranger.allowedIps = {IpNetwork::v4(kTunA, 32)};
    b->device->addPeer(stranger);
    ASSERT_TRUE(run(a->device->start()).ok());
    ASSERT_TRUE(run(b->device->start()).ok());
    aToB();
    settle();
    EXPECT_EQ(net.count(1), 1u);
    EXPECT_EQ(net.count(2), 0u);
    EXPECT_FALSE(peerOf(*a).hasSession());
    // With the right key, a packet whose inner source is not in A's allowed IPs is dropped.
    b->device->removePeer(stranger.publicKey);
    PeerConfig pa;
    pa.publicKey = a->key.publicKey();
    pa.allowedIps = {IpNetwork::v4(kTunA, 32)};
    b->device->addPeer(pa);
    clock->advance(6s);
    ASSERT_TRUE(peerOf(*a).hasSession());
    a->packets->send(ipv4Packet({10, 0, 0, 99}, kTunB, 5));
    aToB(6);
    settle();
    ASSERT_EQ(b->packets->delivered.size(), 2u);  // the queued packet and the 6-byte one
    for (auto& p : b->packets->delivered) EXPECT_TRUE(std::equal(kTunA.begin(), kTunA.end(), p.begin() + 12));
}

TEST_F(TwoDevices, CookieRepliesUnderLoad) {
    TearDown();
    net = MemoryNetwork();
    build(/*underLoadB=*/0);  // B is always under load
    configure();
    aToB();
    settle();
    EXPECT_EQ(net.count(3), 1u);  // a cookie reply instead of a response
    EXPECT_EQ(net.count(2), 0u);
    clock->advance(6s);  // the retry carries mac2 with the cookie
    EXPECT_EQ(net.count(2), 1u);
    ASSERT_EQ(b->packets->delivered.size(), 1u);
    std::vector<std::uint8_t> types;
    for (auto& d : net.log) types.push_back(d.type());
    EXPECT_EQ(std::vector<std::uint8_t>(types.begin(), types.begin() + 4),
              (std::vector<std::uint8_t>{1, 3, 1, 2}));
}

TEST_F(TwoDevices, EndpointFollowsTheLatestAuthenticatedSource) {
    configure();
    aToB();
    settle();
    EXPECT_EQ(peerOf(*b).endpoint->toString(), "10.99.0.1:51000");
    // A moves to another address: its rebind opens the socket there.
    run(a->device->suspend());
    a->udp->address = {10, 99, 0, 77};
    ASSERT_TRUE(run(a->device->resume()).ok());
    aToB();
    settle();
    EXPECT_EQ(peerOf(*b).endpoint->toString(), "10.99.0.77:51000");
    bToA();
    settle();
    EXPECT_EQ(a->packets->delivered.size(), 1u);  // B's reply reached the new address
    // A forged datagram from elsewhere changes nothing.
    net.inject({SocketAddress::v4({10, 99, 0, 66}, 1), SocketAddress::v4(kHostB, 52000),
                std::vector<std::uint8_t>(64, 4)});
    settle();
    EXPECT_EQ(peerOf(*b).endpoint->toString(), "10.99.0.77:51000");
}

TEST_F(TwoDevices, LifecycleAndErrors) {
    configure();
    const auto bKey = b->key.publicKey();
    EXPECT_EQ(run(a->device->startHandshake(SecretKey::generate().publicKey())).error().text(),
              "no such peer");
    // startHandshake completes once the handshake has.
    EXPECT_TRUE(run(a->device->startHandshake(bKey)).ok());
    EXPECT_TRUE(peerOf(*a).hasSession());
    // B has no endpoint for A until A speaks, so its handshake start fails plainly.
    PeerConfig extra;
    extra.publicKey = SecretKey::generate().publicKey();
    b->device->addPeer(extra);
    EXPECT_EQ(run(b->device->startHandshake(extra.publicKey)).error().text(), "the peer has no endpoint");
    bToA();  // routed to A, fine; a packet to the endpoint-less peer logs the event
    extra.allowedIps = {IpNetwork::v4({10, 0, 0, 50}, 32)};
    b->device->addPeer(extra);
    b->packets->send(ipv4Packet(kTunB, {10, 0, 0, 50}, 1));
    settle();
    EXPECT_TRUE(b->log->has(kDeviceLogTarget, kNoEndpointMessage));

    // Suspend drops the socket; resume binds the same port again.
    run(a->device->suspend());
    EXPECT_FALSE(a->device->hasActiveConnection());
    EXPECT_EQ(run(a->device->startHandshake(bKey)).error().text(), "no active connection");
    EXPECT_TRUE(run(a->device->resume()).ok());
    EXPECT_EQ(a->device->listenPort(), 51000);
    // A failed resume reports the bind error and leaves the device without a socket.
    run(a->device->suspend());
    a->udp->failNext = std::make_error_code(std::errc::address_in_use);
    auto failed = run(a->device->resume());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code(), DeviceErrorCode::Bind);
    EXPECT_EQ(failed.error().text(),
              "failed to bind the UDP socket on port 51000: Address already in use (os error 98)");
    EXPECT_FALSE(a->device->isSuspended());
    // Port 0 lets the factory choose; the device adopts the port the socket got.
    EXPECT_TRUE(run(a->device->setListenPort(0)).ok());
    EXPECT_EQ(a->device->listenPort(), 40000);
    aToB();
    settle();
    EXPECT_EQ(b->packets->delivered.size(), 1u);
    // A start that cannot bind fails with that error.
    Side c(io, net, clock, kHostB, 52000, 1000);
    auto r = run(c.device->start());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code(), DeviceErrorCode::Bind);
    run(c.device->stop());
}

// A new private key drops every session; the handshake asked for right after must go out at once, even when
// the last initiation (under the old key) went out less than REKEY_TIMEOUT ago.
TEST_F(TwoDevices, ANewPrivateKeyHandshakesAtOnce) {
    configure(true);
    aToB();
    settle();
    ASSERT_TRUE(peerOf(*a).hasSession());
    ASSERT_EQ(net.count(1), 1u);
    clock->advance(1s);
    const SecretKey next = SecretKey::generate();
    a->device->setPrivateKey(next);
    EXPECT_FALSE(peerOf(*a).hasSession());
    b->device->removePeer(a->key.publicKey());
    PeerConfig pa;
    pa.publicKey = next.publicKey();
    pa.endpoint = SocketAddress::v4(kHostA, 51000);
    pa.allowedIps = {IpNetwork::v4(kTunA, 32)};
    b->device->addPeer(pa);
    EXPECT_TRUE(run(a->device->startHandshake(b->key.publicKey())).ok());
    EXPECT_EQ(net.count(1), 2u);
    EXPECT_TRUE(peerOf(*a).hasSession());
    aToB();
    settle();
    EXPECT_EQ(b->packets->delivered.size(), 2u);
}

TEST_F(TwoDevices, KeysAreDroppedAfterThreeRejectAfterTimes) {
    configure(true);
    aToB();
    settle();
    ASSERT_TRUE(peerOf(*a).hasSession());
    clock->advance(181s);
    EXPECT_FALSE(peerOf(*a).hasSession());  // expired: no current session
    clock->advance(540s);
    aToB();  // needs a fresh handshake: the old keys are gone
    auto before = net.count(1);
    settle();
    EXPECT_EQ(net.count(1), before + 1);
    EXPECT_EQ(b->packets->delivered.size(), 2u);
}

}  // namespace
