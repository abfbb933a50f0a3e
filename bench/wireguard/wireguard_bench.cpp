// Data path and handshake speed of our WireGuard device, and the two ChaCha20-Poly1305s side by side.
//
//   DataCipher               : seal + open of one transport message on libcrypto (the data path's
//                              AEAD), by packet size
//   LibsodiumAead            : the same with libsodium (the handshake's AEAD), by packet size
//   DevicePath/1420          : one 1420-byte IP packet through two devices on one thread: read,
//                              route, pad, encrypt, send, receive, replay check, decrypt, source
//                              check, deliver
//   Handshake                : a full initiation/response exchange (both sides' work)
#include "data_cipher.hpp"
#include "noise.hpp"

#include "platform/async/notify.hpp"
#include "platform/async/task.hpp"
#include "wireguard/device.hpp"

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <asio/io_context.hpp>

#include <cstring>
#include <deque>

using namespace tulvo::wireguard;

namespace {

// DevicePath builds its test packet with this length and BenchPackets::writePacket compares
// against it, so a delivered packet of another size is left out of the count.
constexpr std::size_t kPacket = 1420;

// Seals and opens in place in one buffer with room for the tag behind the payload, which is why
// open gets the whole buffer's length and seal just the payload's. Opening restores the plaintext,
// so the next round starts from the same bytes.
void DataCipherAead(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    Bytes32 key{1};
    DataCipher sealer(key, DataCipher::Mode::seal), opener(key, DataCipher::Mode::open);
    std::vector<std::uint8_t> buf(size + kTagSize, 0x5a);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // Both calls take the same counter, since a message opens only under the nonce it was
        // sealed with. The counter then moves on, so no nonce repeats under this key.
        if (!sealer.seal(buf.data(), size, counter) || !opener.open(buf.data(), buf.size(), counter)) {
            state.SkipWithError("decrypt failed");
        }
        ++counter;
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    // The payload counts once a round although it is processed twice, so the reported rate is that
    // of a seal and open pair.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(DataCipherAead)->Name("DataCipher")->Arg(64)->Arg(kPacket);

void LibsodiumAead(benchmark::State& state) {
    // Done ahead of the loop, so that setting up libsodium is not part of the measured time.
    ensureSodium();
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> buf(size + 16, 0x5a);
    std::uint8_t key[32] = {1}, nonce[12] = {};
    std::uint8_t tag[16];
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // The 12-byte nonce is four zero bytes followed by the 64-bit counter in the machine's own
        // byte order, which on a little-endian host is WireGuard's layout.
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), tag, nullptr, buf.data(), size,
                                                           nullptr, 0, nullptr, nonce, key);
        if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(buf.data(), nullptr, buf.data(), size, tag,
                                                               nullptr, 0, nonce, key) != 0) {
            state.SkipWithError("decrypt failed");
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(LibsodiumAead)->Arg(64)->Arg(kPacket);

// A lossless in-process wire with preallocated slots.
struct Wire {
    // One datagram with its sender's address. BenchSender copies the datagram in whole, so it has
    // to fit in bytes.
    struct Slot {
        std::array<std::uint8_t, 4200> bytes;
        std::size_t size;
        SocketAddress from;
    };
    // The sender does not look for a full ring. That nothing is overwritten rests on DevicePath
    // having far fewer datagrams under way than there are slots: a batch of 256 packets against
    // 4096.
    std::vector<Slot> ring = std::vector<Slot>(4096);
    // Running counts of datagrams taken and put, reduced modulo the ring size at access: the
    // datagram numbered 4097 goes to slot 1. Equal counts mean an empty wire.
    std::size_t head = 0, tail = 0;
    tulvo::async::Notify ready;
};

// Puts datagrams on the wire it was built with and ignores the destination argument, so the wiring
// in DevicePath alone decides who receives them.
struct BenchSender final : UdpSender {
    BenchSender(Wire& to, SocketAddress self) : to_(to), self_(self) {}
    asio::awaitable<std::error_code> send(std::span<const std::uint8_t> d, const SocketAddress&) override {
        // The tail moves before the slot is filled. With both devices on one thread and no
        // suspension until the copy is done, the receiver cannot see a half-written slot.
        auto& slot = to_.ring[to_.tail++ % to_.ring.size()];
        std::memcpy(slot.bytes.data(), d.data(), d.size());
        slot.size = d.size();
        slot.from = self_;
        to_.ready.notify();
        co_return std::error_code{};
    }
    Wire& to_;
    SocketAddress self_;
};

struct BenchReceiver final : UdpReceiver {
    explicit BenchReceiver(Wire& in) : in_(in) {}
    // Checks the counts again after a wakeup, because one notification may stand for several
    // datagrams or for one already taken. The bytes are copied out, which frees the slot for
    // reuse.
    asio::awaitable<std::error_code> receive(PacketBuffer& b, SocketAddress& source) override {
        while (in_.head == in_.tail) co_await in_.ready.wait();
        auto& slot = in_.ring[in_.head++ % in_.ring.size()];
        std::memcpy(b.data(), slot.bytes.data(), slot.size);
        b.resize(slot.size);
        source = slot.from;
        co_return std::error_code{};
    }
    Wire& in_;
};

// Hands a device its two ends of the wires. The requested port is ignored and the fixed one
// reported; the wires are held by reference and must outlive the sockets made here.
struct BenchUdp final : UdpTransportFactory {
    BenchUdp(Wire& in, Wire& out, SocketAddress self, std::uint16_t port)
        : in_(in), out_(out), self_(self), port_(port) {}
    asio::awaitable<UdpBindResult> bind(std::uint16_t) override {
        UdpBindResult r;
        r.binding = {std::make_shared<BenchSender>(out_, self_), std::make_shared<BenchReceiver>(in_), port_};
        co_return r;
    }
    Wire &in_, &out_;
    SocketAddress self_;
    std::uint16_t port_;
};

// Stands in for the tunnel interface: it serves `pending` copies of one packet to the device and
// counts what the device delivers. One notification is enough for a whole batch, as readPacket
// waits only while nothing is pending.
struct BenchPackets final : PacketIo {
    asio::awaitable<PacketBuffer> readPacket(BufferPool& pool) override {
        while (pending == 0) co_await ready.wait();
        --pending;
        PacketBuffer b = pool.take();
        std::memcpy(b.data(), packet.data(), packet.size());
        b.resize(packet.size());
        co_return b;
    }
    asio::awaitable<void> writePacket(PacketBuffer p) override {
        delivered += p.size() == kPacket;
        co_return;
    }
    std::vector<std::uint8_t> packet;
    std::size_t pending = 0, delivered = 0;
    tulvo::async::Notify ready;
};

// Runs two devices on one io_context driven by hand, with packets going from a to b. Wires and
// context are declared before the devices, so they are destroyed after them.
void DevicePath(benchmark::State& state) {
    asio::io_context io;
    Wire toA, toB;
    auto addrA = SocketAddress::v4({10, 9, 0, 1}, 1), addrB = SocketAddress::v4({10, 9, 0, 2}, 2);
    auto pa = std::make_shared<BenchPackets>(), pb = std::make_shared<BenchPackets>();
    auto ka = SecretKey::generate(), kb = SecretKey::generate();
    // The two wires are crossed: what a sends into toB is what b receives, and the other way
    // round.
    auto a =
        Device::create(io.get_executor(), ka, 1, std::make_shared<BenchUdp>(toA, toB, addrA, 1), pa, nullptr);
    auto b =
        Device::create(io.get_executor(), kb, 2, std::make_shared<BenchUdp>(toB, toA, addrB, 2), pb, nullptr);
    PeerConfig toPeerB{kb.publicKey(), std::nullopt, addrB, {IpNetwork::v4({10, 0, 0, 2}, 32)}, std::nullopt};
    PeerConfig toPeerA{ka.publicKey(), std::nullopt, addrA, {IpNetwork::v4({10, 0, 0, 1}, 32)}, std::nullopt};
    a->addPeer(toPeerB);
    b->addPeer(toPeerA);
    // Runs one operation to its end by polling. The restart is needed because an io_context that
    // has run out of work stays stopped, and reading the result assumes that a single poll
    // finishes the operation.
    auto run = [&](asio::awaitable<DeviceResult> op) {
        auto t = tulvo::async::spawn(io.get_executor(), std::move(op));
        io.restart();
        io.poll();
        return t.result();
    };
    if (!run(a->start()).ok() || !run(b->start()).ok()) state.SkipWithError("start failed");
    std::vector<std::uint8_t> ip(kPacket, 0xab);
    // A minimal IPv4 header: 0x45 is version 4 with five 32-bit words, and bytes 2 and 3 hold the
    // total length, 1420 = 0x058C, high byte first. Source and destination follow at offsets 12
    // and 16.
    ip[0] = 0x45;
    ip[2] = kPacket >> 8;
    ip[3] = kPacket & 0xff;
    const std::uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    std::memcpy(&ip[12], src, 4);
    std::memcpy(&ip[16], dst, 4);
    pa->packet = ip;
    // Warm up: the handshake.
    pa->pending = 1;
    pa->ready.notify();
    // The first packet makes the devices shake hands, which keeps that cost out of the timed loop.
    // The bound of 20 rounds ends the wait even if nothing arrives.
    for (int i = 0; i < 20 && pb->delivered == 0; ++i) {
        io.restart();
        io.poll();
    }
    constexpr std::size_t kBatch = 256;
    for (auto _ : state) {
        std::size_t want = pb->delivered + kBatch;
        pa->pending += kBatch;
        pa->ready.notify();
        // Runs one handler at a time, so the loop ends as soon as the last packet of the batch is
        // delivered.
        while (pb->delivered < want) {
            io.restart();
            io.run_one();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kPacket);
    // Both stops are run to completion here, while the context and wires they use still exist.
    tulvo::async::spawn(io.get_executor(), a->stop());
    tulvo::async::spawn(io.get_executor(), b->stop());
    io.restart();
    io.poll();
}
BENCHMARK(DevicePath)->Unit(benchmark::kMicrosecond);

// Plays initiator i and responder r in turn on one thread. Making both ephemeral keys is part of
// the measured time; the long-term identities are made once beforehand.
void Handshake(benchmark::State& state) {
    auto i = noise::Identity::fromPrivate(dhGenerate()), r = noise::Identity::fromPrivate(dhGenerate());
    Bytes32 psk{};
    // rSeen is the responder as the initiator knows it, iSeen the reverse. Each message's first
    // MAC is written with the receiver's key from this view and checked with the receiver's own.
    auto rSeen = noise::PeerStatics::make(i, r.publicKey, psk),
         iSeen = noise::PeerStatics::make(r, i.publicKey, psk);
    Tai64n ts{};
    for (auto _ : state) {
        std::uint8_t init[noise::kInitiationSize], resp[noise::kResponseSize];
        noise::InitiatorState st;
        noise::createInitiation(init, st, i, rSeen, dhGenerate(), ts, 1);
        noise::writeMac1(init, sizeof init, rSeen.mac1Key);
        noise::ConsumedInitiation ci;
        // The order matters: the MAC check comes first, then the step that fills ci from the
        // static key, then the timestamp step that continues from ci. A failure skips the rest.
        bool ok = noise::checkMac1(init, sizeof init, r.mac1Key) &&
                  noise::consumeInitiationStatic(init, ci, r) &&
                  noise::consumeInitiationTimestamp(init, ci, iSeen);
        noise::TransportKeys rk, ik;
        ok = ok && noise::createResponse(resp, rk, ci, iSeen, dhGenerate(), 2);
        noise::writeMac1(resp, sizeof resp, iSeen.mac1Key);
        // Needs st from createInitiation of the same round, as the response answers that one
        // initiation.
        ok = ok && noise::checkMac1(resp, sizeof resp, i.mac1Key) &&
             noise::consumeResponse(resp, ik, st, i, rSeen);
        if (!ok) state.SkipWithError("handshake failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Handshake);

}  // namespace

BENCHMARK_MAIN();
