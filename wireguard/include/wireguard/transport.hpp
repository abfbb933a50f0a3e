// What the device needs from its host: UDP sockets (opened through a factory whenever the device
// brings its connection up) and the IP packets of the tunnel interface.
#pragma once

#include "wireguard/address.hpp"
#include "wireguard/buffer.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>

namespace tulvo::wireguard {

// The sending half of one opened UDP socket. The device calls send() from several tasks at once
// (the outbound data path, handshake replies on the inbound path, its timers).
class UdpSender {
  public:
    virtual ~UdpSender() = default;
    // Sends one datagram; waits while the socket cannot take it. Returns the system error, if any.
    virtual asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram,
                                                  const SocketAddress& destination) = 0;
    // Sends one datagram when the socket takes it now, without waiting: as send(), or
    // operation_would_block (nothing sent; send() then waits). The default always says so.
    virtual std::error_code trySend(std::span<const std::uint8_t> datagram,
                                    const SocketAddress& destination) {
        (void)datagram;
        (void)destination;
        return std::make_error_code(std::errc::operation_would_block);
    }
};

// The receiving half. The device calls receive() and tryReceive() one call at a time (from either
// of the inbound path's workers).
class UdpReceiver {
  public:
    virtual ~UdpReceiver() = default;
    // Waits for one datagram, places it at buffer.data() (a longer one is cut to
    // buffer.capacity()), resizes the buffer to it and sets `source`. An error ends the device's
    // receiving on this socket until the next bind. Must end with operation_aborted (returned or
    // thrown) when the waiting coroutine is cancelled: the device cancels it on suspend and stop.
    virtual asio::awaitable<std::error_code> receive(PacketBuffer& buffer, SocketAddress& source) = 0;
    // Takes a datagram that is there already, without waiting, as receive() does; otherwise
    // operation_would_block, also when the receiver cannot tell or the attempt failed (receive() then
    // waits, or reports the failure). The device tries this before it waits, so that it may first
    // pass on what it holds. The default always says operation_would_block.
    virtual std::error_code tryReceive(PacketBuffer& buffer, SocketAddress& source) {
        (void)buffer;
        (void)source;
        return std::make_error_code(std::errc::operation_would_block);
    }
};

// One opened socket. The device releases both halves when it drops the connection.
struct UdpBinding {
    std::shared_ptr<UdpSender> sender;
    std::shared_ptr<UdpReceiver> receiver;
    std::uint16_t localPort = 0;  // the socket's actual local port; the device adopts it
};

struct UdpBindResult {
    std::error_code error;  // set on failure
    UdpBinding binding;     // valid on success
};

// Opens the device's UDP socket. Called by Device::start(), resume() and setListenPort(), never
// twice at the same time.
class UdpTransportFactory {
  public:
    virtual ~UdpTransportFactory() = default;
    // Opens a socket on `port` (0: the system chooses).
    virtual asio::awaitable<UdpBindResult> bind(std::uint16_t port) = 0;
};

// The tunnel interface's packets.
class PacketIo {
  public:
    virtual ~PacketIo() = default;
    // Completes with the next outbound IP packet, read into a buffer taken from `pool`. It does not
    // fail (it retries or waits for ever); it must end with operation_aborted when cancelled. Called
    // one call at a time (from either of the outbound path's workers), as tryReadPacket() is.
    virtual asio::awaitable<PacketBuffer> readPacket(BufferPool& pool) = 0;
    // The next outbound packet when one is there already, without waiting; otherwise an empty buffer
    // (no block), also when the I/O cannot tell or the read failed (readPacket() then waits, or deals
    // with the failure). The default has none.
    virtual PacketBuffer tryReadPacket(BufferPool& pool) {
        (void)pool;
        return {};
    }
    // Delivers one decrypted inbound IP packet; called one call at a time (from either of the
    // inbound path's workers), in the order the packets were received. Always completes; a packet
    // that cannot be delivered is dropped.
    virtual asio::awaitable<void> writePacket(PacketBuffer packet) = 0;
    // Delivers the packet when the interface takes it now, without waiting: true when it is done
    // with it (written or dropped), false when writePacket() must wait for it (the packet is left
    // as it was). Called as writePacket() is. The default always leaves it to writePacket().
    virtual bool tryWritePacket(PacketBuffer& packet) {
        (void)packet;
        return false;
    }
};

}  // namespace tulvo::wireguard
