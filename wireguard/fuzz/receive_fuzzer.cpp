// Feeds arbitrary datagrams to the receive path of a device that has a live session. Inputs
// pick an authentic captured message (initiation, response, data, keepalive) and mutate,
// truncate or extend it, or are taken raw. Nothing may crash, and no datagram that differs from
// an authentic one may deliver a packet.
#include "memory_network.hpp"

#include "platform/async/clock.hpp"
#include "platform/async/task.hpp"

#include <cstdlib>
#include <cstring>

using namespace tulvo::wireguard;
using namespace tulvo::wireguard::testing;

namespace {

struct NullLog final : LogSink {
    bool enabled(LogLevel, std::string_view) const override { return false; }
    void log(const LogEvent&) override {}
};

struct World {
    asio::io_context io;
    MemoryNetwork net;
    std::shared_ptr<tulvo::async::ManualClock> clock = std::make_shared<tulvo::async::ManualClock>();
    std::shared_ptr<MemoryPacketIo> packetsA = std::make_shared<MemoryPacketIo>();
    std::shared_ptr<MemoryPacketIo> packetsB = std::make_shared<MemoryPacketIo>();
    std::shared_ptr<Device> a, b;
    std::vector<Datagram> templates;
    SocketAddress addressA = SocketAddress::v4({10, 99, 0, 1}, 51000);
    SocketAddress addressB = SocketAddress::v4({10, 99, 0, 2}, 52000);

    void settle() {
        for (int i = 0; i < 4; ++i) {
            io.restart();
            io.poll();
        }
    }

    World() {
        clock->setSettle([this] { settle(); });
        auto ka = SecretKey::generate(), kb = SecretKey::generate();
        DeviceOptions options;
        options.clock = clock;
        options.underLoadHandshakesPerSecond = 1u << 30;
        auto log = std::make_shared<NullLog>();
        a = Device::create(io.get_executor(), ka, 51000,
                           std::make_shared<MemoryUdpFactory>(net, std::array<std::uint8_t, 4>{10, 99, 0, 1}),
                           packetsA, log, options);
        b = Device::create(io.get_executor(), kb, 52000,
                           std::make_shared<MemoryUdpFactory>(net, std::array<std::uint8_t, 4>{10, 99, 0, 2}),
                           packetsB, log, options);
        PeerConfig pb;
        pb.publicKey = kb.publicKey();
        pb.endpoint = addressB;
        pb.allowedIps = {IpNetwork::v4({10, 0, 0, 2}, 32)};
        a->addPeer(pb);
        PeerConfig pa;
        pa.publicKey = ka.publicKey();
        pa.allowedIps = {IpNetwork::v4({10, 0, 0, 1}, 32)};
        b->addPeer(pa);
        auto start = [&](std::shared_ptr<Device> d) {
            tulvo::async::spawn(io.get_executor(), [](std::shared_ptr<Device> dev) -> asio::awaitable<void> {
                (void)co_await dev->start();
            }(d));
            settle();
        };
        start(b);
        start(a);
        // Capture what A sends to B; B receives nothing of it until a fuzz input says so.
        net.filter = [this](Datagram& d) {
            if (d.to == addressB) {
                templates.push_back(d);
                return false;
            }
            return true;
        };
        packetsA->send(ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, 40));
        settle();
        // Deliver the initiation so B holds a session; A then gets the response and sends the data.
        if (!templates.empty()) net.inject(templates.front());
        settle();
        for (auto& d : net.log) {
            if (d.to == addressA) templates.push_back(d);  // B's response: not authentic for B
        }
        if (packetsB->delivered.size() != 0 || templates.size() < 3) std::abort();
    }
};

World& world() {
    static World* w = new World;  // kept for the process: devices own running coroutines
    return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    World& w = world();
    Datagram d;
    d.from = w.addressA;
    d.to = w.addressB;
    bool authentic = false;
    if (size >= 2 && data[0] < 0x80 && !w.templates.empty()) {
        const Datagram& t = w.templates[data[0] % w.templates.size()];
        d.bytes = t.bytes;
        const std::uint8_t op = data[1] % 4;
        const std::uint8_t* rest = data + 2;
        const std::size_t n = size - 2;
        if (op == 0) {  // xor a mutation in
            for (std::size_t i = 0; i < n && i < d.bytes.size(); ++i) d.bytes[i] ^= rest[i];
        } else if (op == 1) {  // truncate
            d.bytes.resize(n ? rest[0] % (d.bytes.size() + 1) : 0);
        } else if (op == 2) {  // extend
            d.bytes.insert(d.bytes.end(), rest, rest + n);
        } else if (n >= 4) {  // from another source
            d.from = SocketAddress::v4({rest[0], rest[1], rest[2], rest[3]}, 1);
        }
        authentic = d.from == t.from && d.bytes == t.bytes && t.to == w.addressB;
    } else {
        d.bytes.assign(data, data + size);
    }
    std::size_t before = w.packetsB->delivered.size();
    w.net.inject(d);
    w.settle();
    std::size_t delivered = w.packetsB->delivered.size() - before;
    if (delivered > 1 || (delivered == 1 && !authentic)) std::abort();
    return 0;
}
