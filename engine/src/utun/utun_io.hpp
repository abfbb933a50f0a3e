// The packet path on the TUN descriptor: outbound packets read for the WireGuard device, inbound packets
// written back, and the report when the device has gone away.
//
// The device is opened without IFF_NO_PI, so each frame carries a 4-byte struct tun_pi before the IP packet:
// flags, then the ethertype (0x0800 for IPv4, 0x86DD for IPv6) in network byte order.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/engine_status.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/readiness.hpp"
#include "wireguard/transport.hpp"

namespace tulvo::engine {

// Lets the first failure through at once, then at most one per 30 seconds, counting the ones held back.
class FailureLogLimiter {
  public:
    explicit FailureLogLimiter(async::Clock::time_point start) : start_(start) {}
    // Whether this failure is logged; `suppressed` then holds the number held back since the last one logged.
    bool admit(async::Clock::time_point now, uint64_t& suppressed);
    void reset() {
        next_log_ms_.store(0);
        suppressed_.store(0);
    }

  private:
    async::Clock::time_point start_;
    std::atomic<uint64_t> next_log_ms_{0};
    std::atomic<uint64_t> suppressed_{0};
};

// The frame header for an IP packet by its version nibble; false for anything but 4 and 6.
bool tun_header_for(const uint8_t* packet, size_t size, uint8_t header[4]);
// Whether a frame read from the device (header and payload) carries a well-formed packet.
bool well_formed_frame(const uint8_t header[4], const uint8_t* payload, size_t size);

class UtunIo final : public wireguard::PacketIo {
  public:
    // Takes ownership of `fd` (the engine's non-blocking, close-on-exec duplicate) and registers it for
    // readiness; throws std::system_error when that fails (the caller then closes `fd`).
    UtunIo(asio::any_io_executor executor, int fd, std::shared_ptr<EngineStatus> status,
           std::shared_ptr<async::Clock> clock);
    ~UtunIo() override;

    // utun_read_loop: the next well-formed outbound packet.
    asio::awaitable<wireguard::PacketBuffer> readPacket(wireguard::BufferPool& pool) override;
    // The next well-formed packet the device holds already; empty when it has none or a read fails
    // (readPacket() then reports the failure).
    wireguard::PacketBuffer tryReadPacket(wireguard::BufferPool& pool) override;
    // utun_write_packet: one inbound packet; dropped when it cannot be written.
    asio::awaitable<void> writePacket(wireguard::PacketBuffer packet) override;
    // The same when the device takes it now; false when it would have to wait.
    bool tryWritePacket(wireguard::PacketBuffer& packet) override;

  private:
    enum class Read { packet, malformed, failed };
    // One readv into `buffer`: a well-formed packet (the buffer sized to it), a malformed frame (logged and
    // dropped), or a failure with errno set (a read of 0 bytes fails with errno 0).
    Read read_frame(wireguard::PacketBuffer& buffer);
    enum class Write { done, would_block };
    // One writev of the packet: written, or dropped (a packet of no IP version, a failure, logged at most
    // once per 30 seconds), or would block.
    Write write_frame(const wireguard::PacketBuffer& packet);
    // Marks the device gone, logs it once, and never completes (until cancelled).
    asio::awaitable<void> report_utun_closed(const std::string& reason);

    asio::any_io_executor executor_;
    int fd_;
    // The run time watches the descriptor only while a side waits for it: packets that arrive while the
    // read side is busy wake no worker thread.
    std::unique_ptr<async::DescriptorReadiness> readable_, writable_;
    std::shared_ptr<EngineStatus> status_;
    std::shared_ptr<async::Clock> clock_;
    FailureLogLimiter read_limiter_;
    FailureLogLimiter write_limiter_;
    std::atomic<bool> read_failing_{false};
    bool closed_ = false;            // read side only
    bool read_would_block_ = false;  // read side only: a tryReadPacket() found nothing since readPacket()
    unsigned reads_since_yield_ = 0;
    async::Notify never_;  // what the closed read side waits on
};

}  // namespace tulvo::engine
