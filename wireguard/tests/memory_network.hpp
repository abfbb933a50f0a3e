// An in-memory UDP network and packet I/O for devices of ours in one process, on one io_context
// that the test drives (with a ManualClock whose settle step polls it).
#pragma once

#include "wireguard/device.hpp"

#include "platform/async/notify.hpp"

#include <asio/io_context.hpp>

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace tulvo::wireguard::testing {

struct Datagram {
    SocketAddress from, to;
    std::vector<std::uint8_t> bytes;
    std::uint8_t type() const { return bytes.empty() ? 0 : bytes[0]; }
};

class MemoryNetwork;

struct MemorySocket {
    SocketAddress local;
    std::deque<Datagram> queue;
    async::Notify ready;
    bool open = true;
    std::exception_ptr fault;  // thrown by the next receive (notify `ready` to wake a waiting one)
};

class MemoryNetwork {
  public:
    // Decides what happens to each datagram: return false to drop it. May change it.
    std::function<bool(Datagram&)> filter;
    std::vector<Datagram> log;  // every datagram sent, before the filter
    // While set, every send waits (counted in sendsHeld) until releaseSends().
    bool holdSends = false;
    int sendsHeld = 0;
    std::shared_ptr<async::Notify> sendsReleased = std::make_shared<async::Notify>();
    void releaseSends() {
        holdSends = false;
        sendsReleased->notify();
    }

    void deliver(Datagram d) {
        log.push_back(d);
        if (filter && !filter(d)) return;
        inject(std::move(d));
    }
    // Puts a datagram on the wire as if sent (no filter, not logged).
    void inject(Datagram d) {
        auto it = sockets.find(d.to.toString());
        if (it == sockets.end()) return;
        auto s = it->second.lock();
        if (!s || !s->open) return;
        s->queue.push_back(std::move(d));
        s->ready.notify();
    }
    std::size_t count(std::uint8_t type) const {
        std::size_t n = 0;
        for (auto& d : log) n += d.type() == type;
        return n;
    }

    std::map<std::string, std::weak_ptr<MemorySocket>> sockets;
};

class MemorySender final : public UdpSender {
  public:
    MemorySender(MemoryNetwork& net, std::shared_ptr<MemorySocket> s) : net_(net), socket_(std::move(s)) {}
    asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram,
                                          const SocketAddress& to) override {
        if (net_.holdSends) {
            const auto released = net_.sendsReleased;
            ++net_.sendsHeld;
            while (net_.holdSends) co_await released->wait();
            --net_.sendsHeld;
            released->notify();  // the next held send
        }
        net_.deliver({socket_->local, to, {datagram.begin(), datagram.end()}});
        co_return std::error_code{};
    }
    std::error_code trySend(std::span<const std::uint8_t> datagram, const SocketAddress& to) override {
        if (net_.holdSends) return std::make_error_code(std::errc::operation_would_block);
        net_.deliver({socket_->local, to, {datagram.begin(), datagram.end()}});
        return {};
    }

  private:
    MemoryNetwork& net_;
    std::shared_ptr<MemorySocket> socket_;
};

class MemoryReceiver final : public UdpReceiver {
  public:
    explicit MemoryReceiver(std::shared_ptr<MemorySocket> s) : socket_(std::move(s)) {}
    ~MemoryReceiver() override { socket_->open = false; }
    asio::awaitable<std::error_code> receive(PacketBuffer& buffer, SocketAddress& source) override {
        for (;;) {
            if (socket_->fault) std::rethrow_exception(std::exchange(socket_->fault, nullptr));
            if (!socket_->queue.empty()) break;
            co_await socket_->ready.wait();
        }
        take(buffer, source);
        co_return std::error_code{};
    }
    std::error_code tryReceive(PacketBuffer& buffer, SocketAddress& source) override {
        if (socket_->fault || socket_->queue.empty())
            return std::make_error_code(std::errc::operation_would_block);
        take(buffer, source);
        return {};
    }

  private:
    void take(PacketBuffer& buffer, SocketAddress& source) {
        auto d = std::move(socket_->queue.front());
        socket_->queue.pop_front();
        std::size_t n = std::min(d.bytes.size(), buffer.capacity());
        std::copy_n(d.bytes.begin(), n, buffer.data());
        buffer.resize(n);
        source = d.from;
    }

    std::shared_ptr<MemorySocket> socket_;
};

// Binds sockets at `address` (IPv4, 4 bytes) on the memory network; port 0 picks a free one.
class MemoryUdpFactory final : public UdpTransportFactory {
  public:
    MemoryUdpFactory(MemoryNetwork& net, std::array<std::uint8_t, 4> hostAddress)
        : net_(net), address(hostAddress) {}
    asio::awaitable<UdpBindResult> bind(std::uint16_t port) override {
        UdpBindResult r;
        ++binds;
        if (failNext) {
            r.error = failNext;
            failNext = {};
            co_return r;
        }
        if (port == 0) port = nextPort_++;
        auto local = SocketAddress::v4(address, port);
        auto& slot = net_.sockets[local.toString()];
        if (auto existing = slot.lock(); existing && existing->open) {
            r.error = std::make_error_code(std::errc::address_in_use);
            co_return r;
        }
        auto s = std::make_shared<MemorySocket>();
        s->local = local;
        slot = s;
        r.binding = {std::make_shared<MemorySender>(net_, s), std::make_shared<MemoryReceiver>(s), port};
        co_return r;
    }
    std::error_code failNext;
    int binds = 0;

  private:
    MemoryNetwork& net_;

  public:
    std::array<std::uint8_t, 4> address;

  private:
    std::uint16_t nextPort_ = 40000;
};

// The tunnel side: the test queues outbound packets; delivered inbound packets are recorded.
class MemoryPacketIo final : public PacketIo {
  public:
    asio::awaitable<PacketBuffer> readPacket(BufferPool& pool) override {
        for (;;) {
            if (fault_) std::rethrow_exception(std::exchange(fault_, nullptr));
            if (!outbound_.empty()) break;
            co_await ready_.wait();
        }
        co_return take(pool);
    }
    PacketBuffer tryReadPacket(BufferPool& pool) override {
        if (fault_ || outbound_.empty()) return {};
        return take(pool);
    }
    asio::awaitable<void> writePacket(PacketBuffer packet) override {
        if (holdDeliveries) {
            ++deliveriesHeld;
            while (holdDeliveries) co_await deliveriesReleased_.wait();
            --deliveriesHeld;
            deliveriesReleased_.notify();  // the next held delivery
        }
        delivered.emplace_back(packet.data(), packet.data() + packet.size());
    }
    bool tryWritePacket(PacketBuffer& packet) override {
        if (holdDeliveries) return false;
        delivered.emplace_back(packet.data(), packet.data() + packet.size());
        return true;
    }
    // While set, every delivery waits (counted in deliveriesHeld) until releaseDeliveries().
    bool holdDeliveries = false;
    int deliveriesHeld = 0;
    void releaseDeliveries() {
        holdDeliveries = false;
        deliveriesReleased_.notify();
    }
    void send(std::vector<std::uint8_t> packet) {
        outbound_.push_back(std::move(packet));
        ready_.notify();
    }
    // The next read throws `fault` (a waiting read at once).
    void failNextRead(std::exception_ptr fault) {
        fault_ = std::move(fault);
        ready_.notify();
    }
    std::size_t waiting() const { return outbound_.size(); }
    std::vector<std::vector<std::uint8_t>> delivered;

  private:
    PacketBuffer take(BufferPool& pool) {
        auto bytes = std::move(outbound_.front());
        outbound_.pop_front();
        PacketBuffer b = pool.take();
        std::copy(bytes.begin(), bytes.end(), b.data());
        b.resize(bytes.size());
        return b;
    }

    std::deque<std::vector<std::uint8_t>> outbound_;
    async::Notify ready_, deliveriesReleased_;
    std::exception_ptr fault_;
};

// An IPv4 packet (protocol 253, for experiments) from src to dst with `payload` bytes.
inline std::vector<std::uint8_t> ipv4Packet(std::array<std::uint8_t, 4> src, std::array<std::uint8_t, 4> dst,
                                            std::size_t payload, std::uint8_t fill = 0xAB) {
    std::vector<std::uint8_t> p(20 + payload, fill);
    p[0] = 0x45;
    p[1] = 0;
    p[2] = static_cast<std::uint8_t>(p.size() >> 8);
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 253;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    return p;
}

}  // namespace tulvo::wireguard::testing
