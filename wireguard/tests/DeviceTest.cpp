// Two devices of ours in one process on virtual time, joined by an in-memory network.
#include "memory_network.hpp"
#include "noise.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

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
         std::array<std::uint8_t, 4> host, std::uint16_t port, std::uint32_t underLoad,
         const std::function<void(DeviceOptions&)>& adjust = {})
        : key(SecretKey::generate()),
          udp(std::make_shared<MemoryUdpFactory>(net, host)),
          packets(std::make_shared<MemoryPacketIo>()),
          log(std::make_shared<CapturingLog>()) {
        DeviceOptions options;
        options.clock = clock;
        options.underLoadHandshakesPerSecond = underLoad;
        if (adjust) adjust(options);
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

// Devices on one io_context that the test drives, on virtual time.
class VirtualTime : public ::testing::Test {
  protected:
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

    asio::io_context io;
    std::shared_ptr<ManualClock> clock;
};

class TwoDevices : public VirtualTime {
  protected:
    void SetUp() override { build(1000); }

    void build(std::uint32_t underLoadB, const std::function<void(DeviceOptions&)>& adjustA = {}) {
        clock = std::make_shared<ManualClock>();
        clock->setSettle([this] { settle(); });
        a = std::make_unique<Side>(io, net, clock, kHostA, 51000, 1000, adjustA);
        b = std::make_unique<Side>(io, net, clock, kHostB, 52000, underLoadB);
    }

    void TearDown() override {
        if (a) run(a->device->stop());
        if (b) run(b->device->stop());
        settle();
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

    MemoryNetwork net;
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

// Packets of varying sizes, numbered in their first four payload bytes.
std::vector<std::uint8_t> numbered(std::uint32_t n) {
    auto p = ipv4Packet(kTunA, kTunB, 4 + (n * 37) % 1300);
    for (int i = 0; i < 4; ++i) p[20 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return p;
}

std::vector<std::uint32_t> numbersOf(const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::uint32_t> out;
    for (auto& p : packets) {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= std::uint32_t{p.at(20 + static_cast<std::size_t>(i))} << (8 * i);
        out.push_back(n);
    }
    return out;
}

// More packets than a direction's queue holds, while A cannot send and then B cannot deliver: they
// wait where they are rather than being dropped, and leave in the order they were read. Forged
// messages among them are dropped without holding up the ones behind.
TEST_F(TwoDevices, ABurstKeepsItsOrderThroughFullQueuesAndPastForgedMessages) {
    configure(true);
    aToB();
    settle();
    ASSERT_EQ(b->packets->delivered.size(), 1u);
    b->packets->delivered.clear();
    std::size_t dataSeen = 0;
    std::vector<std::uint32_t> expected;
    net.filter = [&](Datagram& d) {
        if (d.type() == 4 && d.bytes.size() > 32 && dataSeen++ % 7 == 3) d.bytes[20] ^= 1;
        return true;
    };
    constexpr std::uint32_t kTotal = 3 * 256 + 41;
    for (std::uint32_t n = 0; n < kTotal; ++n) {
        if (n % 7 != 3) expected.push_back(n);
    }

    net.holdSends = true;
    b->packets->holdDeliveries = true;
    for (std::uint32_t n = 0; n < kTotal; ++n) a->packets->send(numbered(n));
    settle();
    ASSERT_EQ(net.sendsHeld, 1);
    EXPECT_GT(a->packets->waiting(), 0u);  // not read while A's queue is full
    net.releaseSends();
    settle();
    EXPECT_EQ(dataSeen, std::size_t{kTotal});
    ASSERT_EQ(b->packets->deliveriesHeld, 1);
    auto socketB = net.sockets.at(SocketAddress::v4(kHostB, 52000).toString()).lock();
    ASSERT_TRUE(socketB);
    EXPECT_GT(socketB->queue.size(), 0u);  // not received while B's queue is full
    b->packets->releaseDeliveries();
    settle();
    EXPECT_EQ(numbersOf(b->packets->delivered), expected);
}

// Suspend ends the inbound packets that wait, stop the outbound ones: none leaves once the call has
// returned, and a resumed device carries traffic again.
TEST_F(TwoDevices, SuspendAndStopEndWhatTheQueuesHold) {
    configure(true);
    aToB();
    settle();
    b->packets->holdDeliveries = true;
    for (std::uint32_t n = 0; n < 300; ++n) a->packets->send(numbered(n));
    settle();
    ASSERT_EQ(b->packets->deliveriesHeld, 1);
    const std::size_t delivered = b->packets->delivered.size();
    run(b->device->suspend());
    b->packets->releaseDeliveries();
    settle();
    EXPECT_EQ(b->packets->delivered.size(), delivered);
    ASSERT_TRUE(run(b->device->resume()).ok());
    a->packets->send(numbered(1000));
    settle();
    ASSERT_EQ(b->packets->delivered.size(), delivered + 1);
    EXPECT_EQ(numbersOf(b->packets->delivered).back(), 1000u);

    const auto fromA = [&] {
        std::size_t n = 0;
        for (auto& d : net.log) n += d.from == SocketAddress::v4(kHostA, 51000);
        return n;
    };
    net.holdSends = true;
    for (std::uint32_t n = 0; n < 300; ++n) a->packets->send(numbered(n));
    settle();
    ASSERT_EQ(net.sendsHeld, 1);
    const std::size_t sent = fromA();
    run(a->device->stop());
    net.releaseSends();
    settle();
    clock->advance(30s);
    EXPECT_EQ(fromA(), sent);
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
    EXPECT_EQ(failed.error().code(), DeviceErrorCode::bind);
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
    EXPECT_EQ(r.error().code(), DeviceErrorCode::bind);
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

// A socket shared by both halves of a binding, as a real one is: its port stays taken while either half
// lives. Sends can be held to keep one in progress.
class SharedSocketUdp final : public UdpTransportFactory {
  public:
    SharedSocketUdp(MemoryNetwork& net, std::array<std::uint8_t, 4> host) : inner_(net, host) {}

    asio::awaitable<UdpBindResult> bind(std::uint16_t port) override {
        UdpBindResult r;
        if (port != 0 && !leases_[port].expired()) {
            r.error = std::make_error_code(std::errc::address_in_use);
            co_return r;
        }
        r = co_await inner_.bind(port);
        if (r.error) co_return r;
        auto lease = std::make_shared<int>(0);
        leases_[r.binding.localPort] = lease;
        r.binding.sender = std::make_shared<Sender>(*this, std::move(r.binding.sender), lease);
        r.binding.receiver = std::make_shared<Receiver>(std::move(r.binding.receiver), lease);
        co_return r;
    }

    void releaseSends() {
        holdSends = false;
        released_.notify();
    }

    bool holdSends = false;
    int sendsHeld = 0;

  private:
    struct Sender final : UdpSender {
        Sender(SharedSocketUdp& socket, std::shared_ptr<UdpSender> sender, std::shared_ptr<int> held)
            : owner(socket), inner(std::move(sender)), lease(std::move(held)) {}
        asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram,
                                              const SocketAddress& to) override {
            ++owner.sendsHeld;
            while (owner.holdSends) co_await owner.released_.wait();
            --owner.sendsHeld;
            co_return co_await inner->send(datagram, to);
        }
        SharedSocketUdp& owner;
        std::shared_ptr<UdpSender> inner;
        std::shared_ptr<int> lease;
    };
    struct Receiver final : UdpReceiver {
        Receiver(std::shared_ptr<UdpReceiver> receiver, std::shared_ptr<int> held)
            : inner(std::move(receiver)), lease(std::move(held)) {}
        asio::awaitable<std::error_code> receive(PacketBuffer& buffer, SocketAddress& source) override {
            co_return co_await inner->receive(buffer, source);
        }
        std::shared_ptr<UdpReceiver> inner;
        std::shared_ptr<int> lease;
    };

    MemoryUdpFactory inner_;
    std::map<std::uint16_t, std::weak_ptr<int>> leases_;
    tulvo::async::Notify released_;
};

// One device whose peer never answers, over sockets whose port both halves hold.
class DroppedConnection : public VirtualTime {
  protected:
    void SetUp() override {
        clock = std::make_shared<ManualClock>();
        clock->setSettle([this] { settle(); });
    }
    void TearDown() override {
        if (device) run(device->stop());
        settle();
    }

    void startDevice() {
        if (device) run(device->stop());
        udp = std::make_shared<SharedSocketUdp>(net, kHostA);
        packets = std::make_shared<MemoryPacketIo>();
        DeviceOptions options;
        options.clock = clock;
        device =
            Device::create(io.get_executor(), SecretKey::generate(), 51000, udp, packets, nullptr, options);
        PeerConfig peer;
        peer.publicKey = SecretKey::generate().publicKey();
        peer.endpoint = SocketAddress::v4(kHostB, 52000);
        peer.allowedIps = {IpNetwork::v4(kTunB, 32)};
        device->addPeer(peer);
        ASSERT_TRUE(run(device->start()).ok());
    }

    MemoryNetwork net;
    std::shared_ptr<SharedSocketUdp> udp;
    std::shared_ptr<MemoryPacketIo> packets;
    std::shared_ptr<Device> device;
};

// Tasks that wait (the timers between ticks, the outbound path for its next packet) must not keep the
// socket of a dropped connection open, or the port could not be bound again.
TEST_F(DroppedConnection, ItsPortIsFreeAtOnce) {
    struct Case {
        const char* name;
        bool outboundTraffic;  // the outbound path has used the connection before it is dropped
        bool viaListenPort;    // dropped by moving to another port and back, else by suspend and resume
    };
    const Case cases[] = {
        {"idle, suspend and resume", false, false},
        {"after outbound traffic, suspend and resume", true, false},
        {"idle, to another port and back", false, true},
        {"after outbound traffic, to another port and back", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startDevice();
        if (c.outboundTraffic) {
            const auto initiations = net.count(1);
            packets->send(ipv4Packet(kTunA, kTunB, 100));
            settle();
            ASSERT_EQ(net.count(1), initiations + 1);
        }
        clock->advance(200ms);  // the timers have looked at the connection and wait again
        if (c.viaListenPort) {
            auto moved = run(device->setListenPort(51001));
            ASSERT_TRUE(moved.ok()) << moved.error().text();
            auto back = run(device->setListenPort(51000));
            EXPECT_TRUE(back.ok()) << back.error().text();
        } else {
            run(device->suspend());
            EXPECT_FALSE(device->hasActiveConnection());
            auto resumed = run(device->resume());
            EXPECT_TRUE(resumed.ok()) << resumed.error().text();
        }
        EXPECT_TRUE(device->hasActiveConnection());
        EXPECT_EQ(device->listenPort(), 51000);
    }
}

// A send still in progress holds the connection: the drop ends only when that send has returned.
TEST_F(DroppedConnection, ASendInProgressIsAwaited) {
    startDevice();
    udp->holdSends = true;
    packets->send(ipv4Packet(kTunA, kTunB, 100));
    settle();
    ASSERT_EQ(udp->sendsHeld, 1);
    auto suspending = tulvo::async::spawn(io.get_executor(), device->suspend());
    settle();
    EXPECT_FALSE(suspending.finished());
    EXPECT_FALSE(device->hasActiveConnection());  // nothing new starts on it meanwhile
    udp->releaseSends();
    settle();
    EXPECT_TRUE(suspending.finished());
    EXPECT_EQ(net.count(1), 1u);  // the held send went out before the socket was released
    auto resumed = run(device->resume());
    EXPECT_TRUE(resumed.ok()) << resumed.error().text();
}

// The time source of one device whose next sleep can be made to fail (only the timers sleep on it).
class FaultyClock final : public tulvo::async::Clock {
  public:
    explicit FaultyClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
    time_point now() const override { return inner_->now(); }
    std::chrono::system_clock::time_point wallNow() const override { return inner_->wallNow(); }
    asio::awaitable<void> sleepUntil(time_point deadline) override {
        if (failNextSleep) std::rethrow_exception(std::exchange(failNextSleep, nullptr));
        co_await inner_->sleepUntil(deadline);
    }
    std::exception_ptr failNextSleep;

  private:
    std::shared_ptr<ManualClock> inner_;
};

// An exception that ends one of the device's tasks reaches the host's callback, and opening the connection
// again (as a host's rebuild does with suspend and resume) brings the task back.
TEST_F(TwoDevices, AFailedTaskIsReportedAndReturnsWithTheConnection) {
    struct Case {
        const char* name;
        std::function<void()> fail;      // makes the task throw "injected fault"
        std::function<void()> showGone;  // shows that the task no longer runs
    };
    std::shared_ptr<FaultyClock> faultyClock;
    const auto fault = [] { return std::make_exception_ptr(std::runtime_error("injected fault")); };
    const auto keepalivesFromA = [this] {
        std::size_t n = 0;
        for (auto& d : net.log)
            n += d.type() == 4 && d.bytes.size() == 32 && d.from.addressBytes()[3] == kHostA[3];
        return n;
    };
    const Case cases[] = {
        {"outbound",
         [&] {
             a->packets->failNextRead(fault());
             settle();
         },
         [&] {
             const auto delivered = b->packets->delivered.size();
             aToB(200);
             settle();
             EXPECT_EQ(b->packets->delivered.size(), delivered);
             EXPECT_EQ(a->packets->waiting(), 1u);
         }},
        {"inbound",
         [&] {
             auto socket = net.sockets.at(SocketAddress::v4(kHostA, 51000).toString()).lock();
             socket->fault = fault();
             socket->ready.notify();
             settle();
         },
         [&] {
             const auto delivered = a->packets->delivered.size();
             bToA(200);
             settle();
             EXPECT_EQ(a->packets->delivered.size(), delivered);
         }},
        {"timers",
         [&] {
             faultyClock->failNextSleep = fault();
             clock->advance(1s);
         },
         [&] {
             const auto keepalives = keepalivesFromA();
             clock->advance(3s);
             EXPECT_EQ(keepalivesFromA(), keepalives);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        net = MemoryNetwork();
        std::vector<std::string> failures;
        build(1000, [&](DeviceOptions& options) {
            faultyClock = std::make_shared<FaultyClock>(clock);
            options.clock = faultyClock;
            options.onTaskFailure = [&](std::exception_ptr e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    failures.emplace_back(x.what());
                }
            };
        });
        configure(/*bKnowsA=*/true, /*keepaliveA=*/1);
        aToB();
        bToA();
        settle();
        ASSERT_EQ(b->packets->delivered.size(), 1u);
        ASSERT_EQ(a->packets->delivered.size(), 1u);

        c.fail();
        EXPECT_EQ(failures, std::vector<std::string>{"injected fault"});
        c.showGone();

        run(a->device->suspend());
        ASSERT_TRUE(run(a->device->resume()).ok());
        aToB(300);
        bToA(300);
        settle();
        ASSERT_FALSE(b->packets->delivered.empty());
        EXPECT_EQ(b->packets->delivered.back().size(), 320u);
        ASSERT_FALSE(a->packets->delivered.empty());
        EXPECT_EQ(a->packets->delivered.back().size(), 320u);
        const auto keepalives = keepalivesFromA();
        clock->advance(3s);
        EXPECT_GE(keepalivesFromA(), keepalives + 2);

        // Tasks the device ends itself are not failures.
        run(a->device->suspend());
        run(a->device->stop());
        EXPECT_EQ(failures.size(), 1u);
    }
}

}  // namespace
