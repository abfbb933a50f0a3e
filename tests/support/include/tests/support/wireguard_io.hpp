// Test-only transports for the WireGuard device: a plain UDP socket factory and a TUN packet I/O,
// each optionally created inside a network namespace.
#pragma once

#include "tests/support/netns.hpp"
#include "wireguard/transport.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace tulvo::testsupport {

// Opens one dual-stack IPv6 UDP socket per bind ([::]:port, IPv4 peers through mapped addresses).
class PlainUdpTransport final : public wireguard::UdpTransportFactory {
  public:
    // `ns` may be null (the test's own namespace); it must outlive the transport.
    PlainUdpTransport(asio::any_io_executor executor, const NetNamespace* ns = nullptr);
    asio::awaitable<wireguard::UdpBindResult> bind(std::uint16_t port) override;
    int binds() const { return binds_.load(); }

  private:
    asio::any_io_executor executor_;
    const NetNamespace* ns_;
    std::atomic<int> binds_{0};
};

// A TUN device (IFF_TUN | IFF_NO_PI) with a unique name; reads outbound packets and writes
// inbound ones.
class TunPacketIo final : public wireguard::PacketIo {
  public:
    TunPacketIo(asio::any_io_executor executor, const NetNamespace* ns = nullptr);
    ~TunPacketIo() override;
    const std::string& name() const { return name_; }
    asio::awaitable<wireguard::PacketBuffer> readPacket(wireguard::BufferPool& pool) override;
    asio::awaitable<void> writePacket(wireguard::PacketBuffer packet) override;

  private:
    struct Fd;
    std::shared_ptr<Fd> fd_;
    std::string name_;
};

}  // namespace tulvo::testsupport
